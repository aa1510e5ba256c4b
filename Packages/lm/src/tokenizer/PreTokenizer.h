#pragma once

#include "JsonFields.h"

#include <memory>
#include <string>
#include <vector>

namespace lm {

// Splits the normalized text of one section into the pieces the model encodes one by one.
class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    // Replaces every piece by its sub-pieces. firstSection: the section starts the text.
    virtual void split(std::vector<std::string>& pieces, bool firstSection) const = 0;
};

std::unique_ptr<PreTokenizer> makePreTokenizer(const json_fields::Json& j, const std::string& path);

} // namespace lm
