#pragma once

#include "JsonFields.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

// Turns one pre-token into ids, and maps between ids and token texts.
class TokenModel {
public:
    virtual ~TokenModel() = default;
    virtual void tokenize(std::string_view piece, std::vector<std::int32_t>& out) const = 0;
    virtual std::optional<std::int32_t> tokenToId(std::string_view token) const = 0;
    // Null for an id the vocabulary lacks.
    virtual const std::string* idToToken(std::int32_t id) const = 0;
    // One past the largest id.
    virtual std::size_t size() const = 0;
};

std::unique_ptr<TokenModel> makeTokenModel(const json_fields::Json& j, const std::string& path);

} // namespace lm
