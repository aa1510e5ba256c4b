#pragma once

#include "JsonFields.h"

#include <memory>
#include <string>
#include <string_view>

namespace lm {

// Rewrites the text of one section before it is split into pre-tokens.
class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual std::string normalize(std::string_view text) const = 0;
};

// Null when the member is null; throws TokenizerError for an unknown or malformed one.
std::unique_ptr<Normalizer> makeNormalizer(const json_fields::Json& j, const std::string& path);

} // namespace lm
