#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

struct evp_md_ctx_st;

namespace hub {

// Streaming sha256 (OpenSSL's libcrypto); hex digest in lower case.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void reset();
    void update(const void* data, size_t size);
    std::string hexDigest();

    // Digest of a whole file; throws HubError(Disk) when it cannot be read.
    static std::string ofFile(const std::filesystem::path& file);
    // Feeds the first `bytes` bytes of a file; throws HubError(Disk).
    void updateFromFile(const std::filesystem::path& file, int64_t bytes);

private:
    evp_md_ctx_st* m_ctx;
};

} // namespace hub
