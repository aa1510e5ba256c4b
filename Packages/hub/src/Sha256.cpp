/*
 * Computes a SHA-256 digest over data fed in pieces. The object owns an OpenSSL context with the
 * running state, and file contents go through the same update call as memory, so a digest can
 * begin with bytes on disk and go on with later data.
 */
#include "Sha256.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <openssl/evp.h>

#include "hub/HubError.h"

namespace hub {

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new())
{
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_ctx);
}

void Sha256::reset()
{
    EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr);
}

void Sha256::update(const void* data, size_t size)
{
    EVP_DigestUpdate(m_ctx, data, size);
}

std::string Sha256::hexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(m_ctx, digest, &length);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xa7 gives 'a', then '7'.
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    // A finalised context must be initialised again before more data, so the object is ready for a
    // new message on return.
    reset();
    return out;
}

void Sha256::updateFromFile(const std::filesystem::path& file, int64_t bytes)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw HubError(HubErrorKind::Disk, "cannot read " + file.string() + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 16);
    while (bytes > 0) {
        // Never asks for more than is left, so a longer file adds just its beginning: 100000 bytes
        // are requested as 65536 and then 34464.
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<int64_t>(bytes, buffer.size())));
        const auto got = in.gcount();
        // The file ended or failed early; pieces already hashed stay in the state until reset.
        if (got <= 0)
            throw HubError(HubErrorKind::Disk, "cannot read " + file.string());
        update(buffer.data(), static_cast<size_t>(got));
        bytes -= got;
    }
}

std::string Sha256::ofFile(const std::filesystem::path& file)
{
    Sha256 hash;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec)
        throw HubError(HubErrorKind::Disk, "cannot read " + file.string() + ": " + ec.message());
    hash.updateFromFile(file, static_cast<int64_t>(size));
    return hash.hexDigest();
}

} // namespace hub
