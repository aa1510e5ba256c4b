#pragma once

#include <stdexcept>
#include <string>

namespace lm::vision {

// An image that cannot be read or given to a model: undecodable, too large, too small.
class ImageError : public std::runtime_error {
public:
    explicit ImageError(const std::string& what) : std::runtime_error("[image] " + what) {}
};

} // namespace lm::vision
