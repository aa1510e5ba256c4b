#pragma once

#include <stdexcept>
#include <string>

namespace hub {

// What went wrong, so that callers can tell a retry-worthy failure from a refused one.
enum class HubErrorKind {
    Network,          // no connection, time-out, dropped transfer, refused address
    HttpStatus,       // the server answered with an error status
    InvalidResponse,  // the server's answer could not be read (bad JSON, missing fields)
    SizeMismatch,     // a file's size differs from the listing
    ChecksumMismatch, // a file's sha256 differs from the listing's LFS oid
    Cancelled,        // the caller's cancel token was set
    RefusedName,      // a repository id or a listed path that must not become a path
    Disk,             // the file system refused a write, a rename or a folder
};

const char* toString(HubErrorKind kind);

class HubError : public std::runtime_error {
public:
    HubError(HubErrorKind kind, const std::string& message, int httpStatus = 0);

    HubErrorKind kind() const { return m_kind; }
    // The status of an HttpStatus error; 0 otherwise.
    int httpStatus() const { return m_httpStatus; }

private:
    HubErrorKind m_kind;
    int m_httpStatus;
};

} // namespace hub
