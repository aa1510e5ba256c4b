#pragma once

#include "JsonFields.h"

#include <memory>
#include <string>
#include <vector>

namespace lm {

// Turns token texts back into text, step by step over the whole list.
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual void decode(std::vector<std::string>& tokens) const = 0;
};

std::unique_ptr<Decoder> makeDecoder(const json_fields::Json& j, const std::string& path);

} // namespace lm
