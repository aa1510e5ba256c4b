/*
 * Builds a snapshot of one repository folder: its files with their git and LFS hashes, its
 * directories and a commit id derived from the contents. Each load walks the folder again, but a
 * file is read only when its size or modification time differs from the cached entry. One mutex
 * guards both the hash cache and the LFS threshold, so a threshold change waits for a running
 * load.
 */
#include "RepoStore.h"

#include <algorithm>
#include <array>
#include <fstream>

#include <openssl/evp.h>

namespace fakehub {

namespace fs = std::filesystem;

namespace {

// Writes the high half of each byte first, so 0x3f becomes "3f" and a 20-byte SHA-1 gives 40
// characters.
std::string hex(const unsigned char* data, unsigned length)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Owns one OpenSSL digest context and frees it on destruction. Data may arrive through update() in
// pieces of any size; finish() ends the calculation and is meant to be called once, after the last
// piece.
class Digest {
public:
    explicit Digest(const EVP_MD* md) : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, md, nullptr); }
    ~Digest() { EVP_MD_CTX_free(m_ctx); }
    void update(const void* data, size_t size) { EVP_DigestUpdate(m_ctx, data, size); }
    std::string finish()
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(m_ctx, out, &length);
        return hex(out, length);
    }

private:
    EVP_MD_CTX* m_ctx;
};

bool isLfsType(const std::string& path)
{
    static const std::array<const char*, 9> extensions = {".safetensors", ".bin",  ".gguf", ".model",  ".pt",
                                                          ".pth",         ".onnx", ".npz",  ".msgpack"};
    return std::any_of(extensions.begin(), extensions.end(), [&](const char* ext) {
        std::string e(ext);
        // The size check comes first because the subtraction is unsigned and would wrap for a path
        // shorter than the extension. The match is case-sensitive.
        return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    });
}

} // namespace

// The returned pointer refers into files, so it lasts only as long as this snapshot and its
// unchanged vector. Null means no file has exactly this path.
const RepoFile* RepoSnapshot::find(const std::string& path) const
{
    for (const auto& file : files) {
        if (file.path == path)
            return &file;
    }
    return nullptr;
}

RepoStore::RepoStore(fs::path root) : m_root(std::move(root)) {}

void RepoStore::setLfsThreshold(int64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_lfsThreshold = bytes;
}

bool RepoStore::isSafeRepoPart(const std::string& part)
{
    // "." and ".." consist of allowed characters but would name another folder, so they need their
    // own test. Slashes fail the character test below, which keeps a part to a single path
    // component.
    if (part.empty() || part == "." || part == "..")
        return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

fs::path RepoStore::fileLocation(const std::string& repoId, const std::string& path) const
{
    return m_root / repoId / path;
}

std::optional<RepoSnapshot> RepoStore::load(const std::string& owner, const std::string& name)
{
    if (!isSafeRepoPart(owner) || !isSafeRepoPart(name))
        return std::nullopt;
    const fs::path folder = m_root / owner / name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return std::nullopt;

    RepoSnapshot snapshot;
    snapshot.id = owner + "/" + name;
    std::lock_guard lock(m_mutex);
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        if (it->is_directory()) {
            snapshot.directories.push_back(relative);
            continue;
        }
        if (!it->is_regular_file())
            continue;
        RepoFile file;
        file.path = relative;
        file.size = static_cast<int64_t>(it->file_size());
        const auto mtime = it->last_write_time();
        const std::string key = it->path().string();
        auto cached = m_hashes.find(key);
        // Worked out on every load and not cached, so a new threshold takes effect without hashing
        // the file again. A listed extension counts as LFS at any size.
        const bool lfs = isLfsType(relative) || file.size >= m_lfsThreshold;
        if (cached == m_hashes.end() || cached->second.size != file.size || cached->second.mtime != mtime) {
            Digest sha1(EVP_sha1());
            Digest sha256(EVP_sha256());
            // Git hashes a blob as "blob <size>", a NUL byte and then the content. The NUL is
            // added as a char because it would end a string literal early. The SHA-256 covers the
            // content alone.
            const std::string header = "blob " + std::to_string(file.size) + '\0';
            sha1.update(header.data(), header.size());
            std::ifstream in(it->path(), std::ios::binary);
            std::vector<char> buffer(1 << 16);
            while (in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                // The last read is usually short, so only the bytes received are hashed: a
                // 70000-byte file gives 65536 and then 4464.
                const auto got = static_cast<size_t>(in.gcount());
                sha1.update(buffer.data(), got);
                sha256.update(buffer.data(), got);
            }
            // Both hashes are stored even for a file that is not LFS now, ready for a later
            // threshold change.
            cached =
                m_hashes.insert_or_assign(key, CachedHash{file.size, mtime, sha1.finish(), sha256.finish()})
                    .first;
        }
        file.gitOid = cached->second.gitOid;
        file.lfs = lfs;
        if (lfs)
            file.sha256 = cached->second.sha256;
        snapshot.files.push_back(std::move(file));
    }
    // Directory iteration has no fixed order. Sorting makes the commit id below depend only on
    // paths and contents, so an unchanged folder keeps its id.
    std::sort(snapshot.files.begin(), snapshot.files.end(),
              [](const RepoFile& a, const RepoFile& b) { return a.path < b.path; });
    std::sort(snapshot.directories.begin(), snapshot.directories.end());

    Digest commit(EVP_sha1());
    for (const auto& file : snapshot.files) {
        const std::string line = file.path + " " + file.gitOid + "\n";
        commit.update(line.data(), line.size());
    }
    snapshot.commit = commit.finish();
    return snapshot;
}

} // namespace fakehub
