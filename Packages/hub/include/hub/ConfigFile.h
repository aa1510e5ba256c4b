#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace hub {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A JSON file of a snapshot (config.json, tokenizer_config.json, scheduler configs...), read
// with a size bound, with typed look-ups whose errors name the file and the key.
class ConfigFile {
public:
    static constexpr size_t kDefaultMaxBytes = size_t{256} << 20;

    // Throws ConfigError when the file is missing, larger than `maxBytes` or not a JSON object.
    static ConfigFile load(const std::filesystem::path& file, size_t maxBytes = kDefaultMaxBytes);
    // `name` stands for the file in error messages.
    static ConfigFile parse(std::string_view text, std::string name);

    const std::string& name() const { return m_name; }
    const nlohmann::json& root() const { return m_root; }

    // The member at a key path ({"quantization", "bits"}), or nullptr when any step is missing
    // or null.
    const nlohmann::json* find(const std::vector<std::string>& keyPath) const;
    bool contains(const std::vector<std::string>& keyPath) const { return find(keyPath) != nullptr; }

    // The value at a key path, `fallback` when absent or null; ConfigError when present with
    // another type (an integer type accepts only integers that fit).
    template <typename T> T value(const std::vector<std::string>& keyPath, T fallback) const
    {
        const nlohmann::json* found = find(keyPath);
        return found ? convert<T>(*found, keyPath) : fallback;
    }
    // The same, but an absent value is a ConfigError.
    template <typename T> T required(const std::vector<std::string>& keyPath) const
    {
        const nlohmann::json* found = find(keyPath);
        if (!found)
            throw ConfigError(m_name + ": missing \"" + join(keyPath) + "\"");
        return convert<T>(*found, keyPath);
    }

private:
    ConfigFile(nlohmann::json root, std::string name) : m_root(std::move(root)), m_name(std::move(name)) {}

    static std::string join(const std::vector<std::string>& keyPath);

    template <typename T>
    T convert(const nlohmann::json& value, const std::vector<std::string>& keyPath) const
    {
        const auto wrong = [&](const char* expected) {
            return ConfigError(m_name + ": \"" + join(keyPath) + "\" should be " + expected);
        };
        if constexpr (std::is_same_v<T, bool>) {
            if (!value.is_boolean())
                throw wrong("true or false");
            return value.get<bool>();
        } else if constexpr (std::is_integral_v<T>) {
            if (!value.is_number_integer())
                throw wrong("an integer");
            if (value.is_number_unsigned()) {
                const auto v = value.get<uint64_t>();
                if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    throw wrong("a smaller integer");
                return static_cast<T>(v);
            }
            const auto v = value.get<int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0)
                    throw wrong("a non-negative integer");
                if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                    throw wrong("a smaller integer");
                }
            } else {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
                    throw wrong("a smaller integer");
                }
            }
            return static_cast<T>(v);
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!value.is_number())
                throw wrong("a number");
            return value.get<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!value.is_string())
                throw wrong("a string");
            return value.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (!value.is_array())
                throw wrong("a list of strings");
            std::vector<std::string> out;
            for (const auto& item : value) {
                if (!item.is_string())
                    throw wrong("a list of strings");
                out.push_back(item.get<std::string>());
            }
            return out;
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
            if (!value.is_array())
                throw wrong("a list of integers");
            std::vector<int64_t> out;
            for (const auto& item : value) {
                if (!item.is_number_integer())
                    throw wrong("a list of integers");
                out.push_back(item.get<int64_t>());
            }
            return out;
        } else {
            static_assert(sizeof(T) == 0, "unsupported configuration value type");
        }
    }

    nlohmann::json m_root;
    std::string m_name;
};

} // namespace hub
