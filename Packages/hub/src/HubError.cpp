/*
 * Gives each error kind a fixed text name and builds the exception, whose what() text starts with
 * "[hub] ".
 */
#include "hub/HubError.h"

namespace hub {

const char* toString(HubErrorKind kind)
{
    switch (kind) {
    case HubErrorKind::Network:
        return "network";
    case HubErrorKind::HttpStatus:
        return "http-status";
    case HubErrorKind::InvalidResponse:
        return "invalid-response";
    case HubErrorKind::SizeMismatch:
        return "size-mismatch";
    case HubErrorKind::ChecksumMismatch:
        return "checksum-mismatch";
    case HubErrorKind::Cancelled:
        return "cancelled";
    case HubErrorKind::RefusedName:
        return "refused-name";
    case HubErrorKind::Disk:
        return "disk";
    }
    // Reached only by a value outside the listed cases. As there is no default label, compilers
    // can warn when a new kind gets no case.
    return "unknown";
}

HubError::HubError(HubErrorKind kind, const std::string& message, int httpStatus)
    : std::runtime_error("[hub] " + message), m_kind(kind), m_httpStatus(httpStatus)
{
}

} // namespace hub
