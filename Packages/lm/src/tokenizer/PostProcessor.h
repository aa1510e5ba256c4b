#pragma once

#include "JsonFields.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lm {

// Puts the model's framing tokens (BOS, EOS, CLS/SEP) around the ids of one text.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual void apply(std::vector<std::int32_t>& ids) const = 0;
};

std::unique_ptr<PostProcessor> makePostProcessor(const json_fields::Json& j, const std::string& path);

} // namespace lm
