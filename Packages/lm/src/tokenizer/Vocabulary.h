/*
 * Maps token texts to ids through a hash map and ids back to texts through an array indexed by id.
 * A parallel presence flag tells an id that was never added from one whose text is empty, and add
 * keeps the three in step.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lm {

// Token text <-> id, both ways. Lookups by string_view without allocating.
class Vocabulary {
public:
    // False when the id is taken by another text or the text by another id.
    bool add(const std::string& token, std::int32_t id)
    {
        // Ids may arrive in any order: adding id 5 first makes six slots, with 0 to 4 absent.
        if (static_cast<std::size_t>(id) >= m_tokens.size())
            m_tokens.resize(static_cast<std::size_t>(id) + 1);
        if (m_present.size() < m_tokens.size())
            m_present.resize(m_tokens.size(), false);
        if (m_present[id])
            return false;
        if (!m_ids.emplace(token, id).second)
            return false;
        m_tokens[id] = token;
        m_present[id] = true;
        return true;
    }

    void reserve(std::size_t n)
    {
        m_ids.reserve(n);
        m_tokens.reserve(n);
    }

    std::optional<std::int32_t> find(std::string_view token) const
    {
        const auto it = m_ids.find(token);
        if (it == m_ids.end())
            return std::nullopt;
        return it->second;
    }

    // Null for an id out of range or never added. The pointer lasts only until an add grows the
    // array.
    const std::string* token(std::int32_t id) const
    {
        if (id < 0 || static_cast<std::size_t>(id) >= m_tokens.size() || !m_present[id])
            return nullptr;
        return &m_tokens[id];
    }

    // Counts id slots, gaps included.
    std::size_t size() const { return m_tokens.size(); }

private:
    // is_transparent, together with std::equal_to<>, lets find hash a string_view without building
    // a std::string.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> m_ids;
    std::vector<std::string> m_tokens;
    std::vector<bool> m_present;
};

} // namespace lm
