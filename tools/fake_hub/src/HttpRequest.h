#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fake_hub/FakeHub.h"

namespace fakehub {

// Parses the head of one request ("METHOD target HTTP/1.x" and header lines, without the
// blank line). Returns nothing when it is malformed.
std::optional<RecordedRequest> parseRequestHead(const std::string& head);

std::string percentDecode(const std::string& text);

// Splits a decoded-later path into its segments, each percent-decoded on its own so that an
// encoded "/" stays inside its segment.
std::vector<std::string> pathSegments(const std::string& rawPath);

} // namespace fakehub
