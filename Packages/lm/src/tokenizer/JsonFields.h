#pragma once

// Reading tokenizer files member by member, so that a malformed file fails with an
// error naming the member ("tokenizer.json: model.merges[3]: ...") instead of a bare
// type error from the JSON library.

#include "lm/tokenizer/TokenizerError.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace lm::json_fields {

using Json = nlohmann::json;

[[noreturn]] inline void fail(const std::string& path, const std::string& what)
{
    throw TokenizerError(path + ": " + what);
}

inline std::string join(const std::string& path, const std::string& key)
{
    return path + "." + key;
}

inline std::string index(const std::string& path, std::size_t i)
{
    return path + "[" + std::to_string(i) + "]";
}

inline const Json& object(const Json& j, const std::string& path)
{
    if (!j.is_object())
        fail(path, "expected an object");
    return j;
}

inline const Json& array(const Json& j, const std::string& path)
{
    if (!j.is_array())
        fail(path, "expected an array");
    return j;
}

inline const Json& member(const Json& obj, const std::string& key, const std::string& path)
{
    const auto it = obj.find(key);
    if (it == obj.end())
        fail(join(path, key), "missing");
    return *it;
}

inline bool has(const Json& obj, const std::string& key)
{
    const auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
}

inline std::string string(const Json& j, const std::string& path)
{
    if (!j.is_string())
        fail(path, "expected a string");
    return j.get<std::string>();
}

inline std::string stringMember(const Json& obj, const std::string& key, const std::string& path)
{
    return string(member(obj, key, path), join(path, key));
}

inline std::string stringOr(const Json& obj, const std::string& key, const std::string& fallback,
                            const std::string& path)
{
    return has(obj, key) ? string(obj.at(key), join(path, key)) : fallback;
}

inline bool boolOr(const Json& obj, const std::string& key, bool fallback, const std::string& path)
{
    if (!has(obj, key))
        return fallback;
    const Json& j = obj.at(key);
    if (!j.is_boolean())
        fail(join(path, key), "expected true or false");
    return j.get<bool>();
}

inline std::int64_t integer(const Json& j, const std::string& path)
{
    if (!j.is_number_integer())
        fail(path, "expected an integer");
    return j.get<std::int64_t>();
}

// Real vocabularies stay far below this (the largest have about 260 000 tokens); tables
// are sized by the largest id, so a hostile id must not make them huge.
constexpr std::int64_t kMaxTokenId = (1 << 24) - 1;

inline std::int32_t tokenId(const Json& j, const std::string& path)
{
    const std::int64_t v = integer(j, path);
    if (v < 0 || v > kMaxTokenId)
        fail(path, "token id " + std::to_string(v) + " is out of range");
    return static_cast<std::int32_t>(v);
}

inline std::int64_t integerOr(const Json& obj, const std::string& key, std::int64_t fallback,
                              const std::string& path)
{
    return has(obj, key) ? integer(obj.at(key), join(path, key)) : fallback;
}

inline double number(const Json& j, const std::string& path)
{
    if (!j.is_number())
        fail(path, "expected a number");
    return j.get<double>();
}

inline std::string typeOf(const Json& j, const std::string& path)
{
    // Steps are built recursively; a path this long means Sequences nested past reason.
    if (path.size() > 2000)
        fail(path.substr(0, 100) + "...", "nested too deeply");
    return stringMember(object(j, path), "type", path);
}

} // namespace lm::json_fields
