#pragma once

#include <stdexcept>
#include <string>

namespace lm {

// A model folder we cannot run: a bad or missing config member, a missing or misshapen
// tensor, an architecture we do not know. The message names the problem.
class ModelError : public std::runtime_error {
public:
    explicit ModelError(const std::string& message) : std::runtime_error("[lm] " + message) {}
};

} // namespace lm
