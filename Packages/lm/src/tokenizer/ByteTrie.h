#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lm {

// A trie over byte strings; each node may hold a value (or -1). Edges are keyed
// by (node << 8 | byte), node 0 is the root.
class ByteTrie {
public:
    // Stores `value` at the end of `key`, creating the nodes on the way.
    void insert(std::string_view key, std::int32_t value)
    {
        std::int32_t node = 0;
        for (const char c : key) {
            const auto [it, created] = m_edges.try_emplace(edge(node, static_cast<unsigned char>(c)),
                                                           static_cast<std::int32_t>(m_values.size()));
            if (created)
                m_values.push_back(-1);
            node = it->second;
        }
        m_values[static_cast<std::size_t>(node)] = value;
    }

    // The node reached from `node` by `byte`, or -1.
    std::int32_t child(std::int32_t node, unsigned char byte) const
    {
        const auto it = m_edges.find(edge(node, byte));
        return it == m_edges.end() ? -1 : it->second;
    }

    // The value stored at `node`, or -1.
    std::int32_t value(std::int32_t node) const { return m_values[static_cast<std::size_t>(node)]; }

private:
    static std::uint64_t edge(std::int32_t node, unsigned char byte)
    {
        return (static_cast<std::uint64_t>(node) << 8) | byte;
    }

    std::unordered_map<std::uint64_t, std::int32_t> m_edges;
    std::vector<std::int32_t> m_values{-1}; // the root
};

} // namespace lm
