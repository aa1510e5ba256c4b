#pragma once

#include <stdexcept>
#include <string>

namespace lm {

// Thrown for a tokenizer file that cannot be used; the message names the bad part.
class TokenizerError : public std::runtime_error {
public:
    explicit TokenizerError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace lm
