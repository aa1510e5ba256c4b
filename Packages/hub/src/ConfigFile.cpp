/*
 * Reads a JSON object from a file or a text and finds values in it by a list of keys: load() reads
 * the bytes and hands them to parse(), which keeps the root for find().
 */
#include "hub/ConfigFile.h"

#include <fstream>

namespace hub {

namespace fs = std::filesystem;

ConfigFile ConfigFile::load(const fs::path& file, size_t maxBytes)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec)
        throw ConfigError(file.string() + ": cannot read (" + ec.message() + ")");
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > maxBytes) {
        throw ConfigError(file.string() + ": " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(maxBytes) + " allowed");
    }
    std::ifstream in(file, std::ios::binary);
    std::string text(size, '\0');
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
        throw ConfigError(file.string() + ": cannot read");
    }
    return parse(text, file.string());
}

ConfigFile ConfigFile::parse(std::string_view text, std::string name)
{
    // With exceptions switched off, bad JSON comes back as a discarded value.
    nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded())
        throw ConfigError(name + ": not valid JSON");
    if (!root.is_object())
        throw ConfigError(name + ": not a JSON object");
    return ConfigFile(std::move(root), std::move(name));
}

const nlohmann::json* ConfigFile::find(const std::vector<std::string>& keyPath) const
{
    const nlohmann::json* node = &m_root;
    for (const auto& key : keyPath) {
        if (!node->is_object())
            return nullptr;
        const auto it = node->find(key);
        if (it == node->end())
            return nullptr;
        node = &*it;
    }
    // A JSON null counts as absent, and an empty key path gives the root.
    return node->is_null() ? nullptr : node;
}

std::string ConfigFile::join(const std::vector<std::string>& keyPath)
{
    std::string out;
    // {"a", "b"} gives "a.b".
    for (const auto& key : keyPath)
        out += (out.empty() ? "" : ".") + key;
    return out;
}

} // namespace hub
