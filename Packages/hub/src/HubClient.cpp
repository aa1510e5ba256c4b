/*
 * Brings the files of a repository revision into a local folder and keeps a marker there of what
 * was verified. snapshot() turns the revision into a commit, reads the listing, sorts the selected
 * files into present and missing, has fetchFile() download the missing ones and writes the marker
 * last. fetchFile() writes to a partial file beside the target, resumes it after a cut, checks it
 * and only then renames it. When the server cannot be reached, completeLocalSnapshot() decides
 * from the marker and the file sizes whether the folder can be used as it is.
 */
#include "hub/HubClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "HttpClient.h"
#include "ProgressReporter.h"
#include "Sha256.h"
#include "SnapshotMarker.h"
#include "TreeListing.h"
#include "Url.h"
#include "hub/FilePattern.h"
#include "hub/HubError.h"
#include "hub/RepoPaths.h"

namespace hub {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigFile = "config.json";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

void checkRevision(const std::string& revision)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would be refused as control characters.
    const bool control = std::any_of(revision.begin(), revision.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // "." and ".." would be taken as dot segments of the request's path and name another
    // endpoint; no branch, tag or commit is called that.
    if (revision.empty() || revision.size() > 255 || control || revision == "." || revision == "..") {
        throw HubError(HubErrorKind::RefusedName, "refused revision \"" + revision.substr(0, 64) + "\"");
    }
}

void throwIfCancelled(const CancelToken* cancel)
{
    if (cancel && cancel->isCancelled())
        throw HubError(HubErrorKind::Cancelled, "download cancelled");
}

// Callers pass -1 as the fallback, which no real size equals, so a missing file differs from an
// empty one. A directory or an unreadable entry gives the fallback too.
int64_t fileSizeOr(const fs::path& file, int64_t fallback)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return fallback;
    const auto size = fs::file_size(file, ec);
    return ec ? fallback : static_cast<int64_t>(size);
}

// A name that none of the callers' patterns (*.json, *.safetensors, *.txt, *.model, ...) can
// match, tied to the content it will hold so that a changed file never resumes old bytes.
fs::path partialPathFor(const fs::path& target, const RemoteFile& file)
{
    std::string tag;
    // The first 16 letters and digits of the oid make the tag, so no separator gets into the file
    // name: target "model.bin" with oid "3f-9a" gives ".model.bin.3f9a.part".
    for (char c : file.oid) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            tag += c;
        if (tag.size() == 16)
            break;
    }
    if (tag.empty())
        tag = std::to_string(file.size);
    return target.parent_path() / ("." + target.filename().string() + "." + tag + ".part");
}

// Whether a listed path has the form of the partial of another listed file (".<name>.<tag>.part"
// beside <name>): that file's download would resume from it, or drop it as stale.
bool posesAsPartial(const std::string& path, const std::set<std::string>& listed)
{
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (path.size() <= start || path[start] != '.' || !path.ends_with(".part"))
        return false;
    const std::string parent = path.substr(0, start);
    // The name itself may contain dots, so each dot is tried as its end. For
    // "a/.model.bin.3f9a.part" the loop looks up "a/model" and then "a/model.bin"; if that one is
    // listed, the answer is true. Starting at start + 2 leaves at least one character for the
    // name.
    for (size_t dot = path.find('.', start + 2); dot != std::string::npos; dot = path.find('.', dot + 1)) {
        if (listed.count(parent + path.substr(start + 1, dot - start - 1)))
            return true;
    }
    return false;
}

int64_t contentRangeStart(const std::string& value)
{
    // "bytes <first>-<last>/<total>"
    if (value.rfind("bytes ", 0) != 0)
        return -1;
    char* end = nullptr;
    const long long first = std::strtoll(value.c_str() + 6, &end, 10);
    return end && *end == '-' ? first : -1;
}

// The Hub splits long listings into pages joined by Link headers; they are followed only
// within the endpoint's origin.
std::vector<std::string> fetchListingPages(HttpClient& http, std::string url, const std::string& endpoint,
                                           const std::string& repoId)
{
    constexpr size_t kMaxPages = 1000;
    UrlParts origin;
    parseUrl(endpoint, origin);
    std::vector<std::string> pages;
    while (!url.empty()) {
        if (pages.size() == kMaxPages) {
            throw HubError(HubErrorKind::InvalidResponse, "file listing of " + repoId + " has more than " +
                                                              std::to_string(kMaxPages) + " pages");
        }
        ResponseHead head;
        pages.push_back(http.getText(url, "file listing of " + repoId, &head));
        const std::string link = nextPageLink(head.header("link"));
        if (link.empty())
            break;
        // The link may be relative to the page it came from; the origin is compared after
        // resolving it.
        const std::string next = resolveUrl(url, link);
        UrlParts parts;
        if (next.empty() || !parseUrl(next, parts) || !sameOrigin(parts, origin)) {
            throw HubError(HubErrorKind::InvalidResponse,
                           "file listing of " + repoId + " links to another site: " + link);
        }
        url = next;
    }
    return pages;
}

// Thrown by onHead in fetchFile() and caught there. It is not a HubError, so the handler that
// counts failed tries does not see it.
struct RestartWithoutRange {};

struct RetryPolicy {
    int attempts = 1;
    // The wait after the first failure; fetchFile() doubles it after further ones.
    std::chrono::milliseconds backoff{0};
};

// Whether another try of a file may go better: its transfer failed on the way, or the server
// failed for the moment. A refusal, a missing file or wrong bytes stay as they are.
bool worthRetrying(const HubError& error)
{
    // Tested by type, since a refused address or too many redirects is of kind Network as well but
    // would likely fail the same way again.
    if (dynamic_cast<const TransferError*>(&error))
        return true;
    return error.kind() == HubErrorKind::HttpStatus && error.httpStatus() >= 500;
}

// Waits before another try, ending early with a Cancelled error when the caller cancels.
void waitBeforeRetry(std::chrono::milliseconds delay, const CancelToken* cancel)
{
    const auto until = std::chrono::steady_clock::now() + delay;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        throwIfCancelled(cancel);
        // Sleeps in slices of at most 50 ms, so a cancel is noticed soon even during a long wait.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    throwIfCancelled(cancel);
}

// Rethrows the error being handled as the failure of `label`: a short text naming the file,
// without addresses or the transport's own wording.
[[noreturn]] void throwDownloadFailure(const std::string& label, const HubError& error)
{
    if (const auto* transfer = dynamic_cast<const TransferError*>(&error))
        throw TransferError("could not download " + label + ": " + transfer->reason(), transfer->reason());
    if (error.kind() == HubErrorKind::HttpStatus) {
        const int status = error.httpStatus();
        const std::string reason = status == 404                    ? " (not found)"
                                   : status == 401 || status == 403 ? " (not authorised)"
                                                                    : "";
        throw HubError(HubErrorKind::HttpStatus,
                       "could not download " + label + ": the server answered " + std::to_string(status) +
                           reason,
                       status);
    }
    // Works only while an exception is being handled, so call this from a catch block; other
    // kinds, such as Disk or Cancelled, pass unchanged.
    throw;
}

// Downloads one file to its target. Between tries, the partial, the hash and the reported progress
// must cover the same bytes, from 0 up to the offset. Transport failures and cancels leave the
// partial for a later run; a wrong size or checksum deletes it.
void fetchFile(HttpClient& http, const std::string& url, const fs::path& target, const RemoteFile& file,
               const std::string& label, ProgressReporter& progress, const CancelToken* cancel,
               const RetryPolicy& retry)
{
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        throw HubError(HubErrorKind::Disk,
                       "cannot create " + target.parent_path().string() + ": " + ec.message());
    const fs::path partial = partialPathFor(target, file);
    // Partials of earlier contents of this file can never be resumed: drop them.
    const std::string stalePrefix = "." + target.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.path() != partial && name.rfind(stalePrefix, 0) == 0 && name.ends_with(".part")) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }

    int64_t offset = fileSizeOr(partial, -1);
    if (offset > file.size) {
        fs::remove(partial, ec);
        offset = -1;
    }
    Sha256 hash;
    const bool checkHash = !file.sha256.empty();
    // Feeds the bytes already on disk, so the digest at the end covers the whole file and not just
    // the new part.
    if (offset > 0 && checkHash)
        hash.updateFromFile(partial, offset);
    if (offset > 0)
        progress.add(offset);

    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(partial, ignored);
    };

    // A partial that already holds every byte needs no request, only the checks below.
    int failures = 0;
    bool restarted = false;
    // -1 means no partial yet and enters the loop even for a listed size of 0, so that an empty
    // file is created too.
    while (offset < file.size || offset < 0) {
        const int64_t resumeFrom = std::max<int64_t>(offset, 0);
        FILE* out = std::fopen(partial.c_str(), resumeFrom > 0 ? "ab" : "wb");
        if (!out)
            throw HubError(HubErrorKind::Disk,
                           "cannot write " + partial.string() + ": " + std::strerror(errno));
        int64_t written = resumeFrom;

        BodyReceiver receiver;
        receiver.onHead = [&](const ResponseHead& head) {
            // A server may answer a Range with a different one; appending that would put bytes in
            // the wrong place.
            if (head.status == 206 && resumeFrom > 0) {
                const int64_t start = contentRangeStart(head.header("content-range"));
                if (start != resumeFrom) {
                    throw HubError(HubErrorKind::Network,
                                   "cannot resume " + label + ": asked for bytes from " +
                                       std::to_string(resumeFrom) + ", got " + head.header("content-range"));
                }
                return;
            }
            if (head.status == 200) {
                if (resumeFrom > 0) {
                    // The server ignored the Range: the body starts at byte 0.
                    if (std::fflush(out) != 0 || ::ftruncate(fileno(out), 0) != 0) {
                        throw HubError(HubErrorKind::Disk,
                                       "cannot truncate " + partial.string() + ": " + std::strerror(errno));
                    }
                    // Takes back the resumed bytes: with 600 of 1000 on disk, progress drops by
                    // 600, and counting and hashing start again from 0. The file is open in append
                    // mode, so the next write lands at the new end without a seek.
                    progress.add(-written);
                    written = 0;
                    hash.reset();
                }
                return;
            }
            // 416 says that the range cannot be served; the file is then fetched from the start.
            // This happens once only, so a later 416 leads to an error.
            if (head.status == 416 && resumeFrom > 0 && !restarted)
                throw RestartWithoutRange{};
            throw HubError(HubErrorKind::HttpStatus, label + ": HTTP " + std::to_string(head.status),
                           head.status);
        };
        receiver.onData = [&](const char* data, size_t size) {
            // Tested before writing, so the partial does not grow past the listed size.
            if (written + static_cast<int64_t>(size) > file.size) {
                throw HubError(HubErrorKind::SizeMismatch, label + ": the server sent more than the listed " +
                                                               std::to_string(file.size) + " bytes");
            }
            if (std::fwrite(data, 1, size, out) != size) {
                throw HubError(HubErrorKind::Disk,
                               "cannot write " + partial.string() + ": " + std::strerror(errno));
            }
            written += static_cast<int64_t>(size);
            if (checkHash)
                hash.update(data, size);
            progress.add(static_cast<int64_t>(size));
            if (cancel && cancel->isCancelled())
                throw HubError(HubErrorKind::Cancelled, "download of " + label + " cancelled");
        };

        std::vector<std::string> headers;
        if (resumeFrom > 0)
            headers.push_back("Range: bytes=" + std::to_string(resumeFrom) + "-");
        try {
            const ResponseHead head = http.get(url, headers, receiver);
            // A body ended by closing the connection cannot tell a cut from its end: short of the
            // listed size, it was cut. One that came with its length and fell short is the wrong file.
            if (written < file.size && head.header("content-length").empty())
                throw TransferError("the connection was cut", "the connection was cut");
        } catch (const RestartWithoutRange&) {
            std::fclose(out);
            progress.add(-written);
            discard();
            hash.reset();
            // Back to "no partial": the next round sends no Range. This does not count as a failed
            // try.
            offset = -1;
            restarted = true;
            continue;
        } catch (const HubError& error) {
            // fclose() writes out what stdio still buffers; if that fails, written counts bytes
            // that are not on disk, and resuming from it would leave a gap.
            const bool kept = std::fclose(out) == 0;
            if (error.kind() == HubErrorKind::SizeMismatch)
                discard();
            // Failures are added up over the whole file, not reset when bytes arrive: with 3
            // attempts, the third failure ends the download.
            if (!worthRetrying(error) || ++failures >= retry.attempts)
                throwDownloadFailure(label, error);
            if (!kept) {
                throw HubError(HubErrorKind::Disk,
                               "cannot write " + partial.string() + ": " + std::strerror(errno));
            }
            // What arrived stays in the partial: the next try asks for the rest.
            offset = written;
            // Waits backoff times 1, 2, 4 and so on; the cap of 16 keeps the shift within int.
            waitBeforeRetry(retry.backoff * (1 << std::min(failures - 1, 16)), cancel);
            continue;
        } catch (...) {
            std::fclose(out);
            throw;
        }
        // On disk before it is renamed: a crash must not leave a short file under the final name.
        const bool synced = std::fflush(out) == 0 && ::fsync(fileno(out)) == 0;
        // fclose() stands first so that the file is closed even when the sync failed.
        if (std::fclose(out) != 0 || !synced) {
            throw HubError(HubErrorKind::Disk,
                           "cannot write " + partial.string() + ": " + std::strerror(errno));
        }
        offset = written;
        break;
    }

    const int64_t got = fileSizeOr(partial, -1);
    // Measured on disk, not taken from written; for files listed without a sha256 this is the last
    // check.
    if (got != file.size) {
        discard();
        throw HubError(HubErrorKind::SizeMismatch, label + ": got " + std::to_string(got) +
                                                       " bytes, the listing says " +
                                                       std::to_string(file.size));
    }
    if (checkHash) {
        const std::string digest = hash.hexDigest();
        if (digest != file.sha256) {
            discard();
            throw HubError(HubErrorKind::ChecksumMismatch,
                           label + ": sha256 " + digest + " differs from the listed " + file.sha256);
        }
    }
    // Replaces an older target in one step, so a reader sees either the old file or the complete
    // new one.
    fs::rename(partial, target, ec);
    if (ec)
        throw HubError(HubErrorKind::Disk, "cannot place " + target.string() + ": " + ec.message());
}

} // namespace

HubClient::HubClient(fs::path downloadBase)
    : HubClient([&] {
          HubClientOptions options;
          options.downloadBase = std::move(downloadBase);
          return options;
      }())
{
}

HubClient::HubClient(HubClientOptions options) : m_options(std::move(options))
{
    m_endpoint = m_options.endpoint;
    if (m_endpoint.empty())
        m_endpoint = environment("HF_ENDPOINT");
    if (m_endpoint.empty())
        m_endpoint = kDefaultEndpoint;
    while (m_endpoint.size() > 1 && m_endpoint.back() == '/')
        m_endpoint.pop_back();
    // A token set in the options, even an empty one, keeps HF_TOKEN out; HttpClient sends no
    // header for an empty token.
    if (!m_options.token) {
        const std::string token = environment("HF_TOKEN");
        if (!token.empty())
            m_options.token = token;
    }
    if (!m_options.clock)
        m_options.clock = [] { return std::chrono::steady_clock::now(); };
}

fs::path HubClient::localRepoFolder(const std::string& repoId) const
{
    // Must come first: the split below counts on a "/" with a usable part on both sides.
    // "owner/name" becomes downloadBase/owner/name.
    checkRepoId(repoId);
    const size_t slash = repoId.find('/');
    return m_options.downloadBase / repoId.substr(0, slash) / repoId.substr(slash + 1);
}

// Answers from the disk alone: gives the folder only if each listed file that matches the patterns
// was verified for this listing and still has its size. Contents are not hashed again.
std::optional<fs::path> HubClient::completeLocalSnapshot(const std::string& repoId,
                                                         const std::string& revision,
                                                         const std::vector<std::string>& patterns) const
{
    const fs::path folder = localRepoFolder(repoId);
    const auto marker = SnapshotMarker::load(folder);
    if (!marker || (marker->revision != revision && marker->commit != revision))
        return std::nullopt;
    // The marker keeps the full listing, so patterns other than those of the earlier run can be
    // judged too.
    for (const auto& file : marker->listing) {
        if (!matchesAnyPattern(patterns, file.path))
            continue;
        const auto verified = marker->verified.find(file.path);
        if (verified == marker->verified.end() || verified->second.oid != file.oid ||
            verified->second.size != file.size) {
            return std::nullopt;
        }
        try {
            // A path from the marker is checked like a listed one; a refused path makes the
            // snapshot incomplete instead of raising an error.
            if (fileSizeOr(checkedRepoFilePath(folder, file.path), -1) != file.size)
                return std::nullopt;
        } catch (const HubError&) {
            return std::nullopt;
        }
    }
    return folder;
}

// Returns the folder once the selected files are present and verified. If a download throws, the
// marker is gone but finished files and partials stay; the next run keeps finished files whose
// listed sha256 still matches.
fs::path HubClient::snapshot(const std::string& repoId, const std::string& revision,
                             const std::vector<std::string>& patterns, const ProgressHandler& progress,
                             const CancelToken* cancel) const
{
    checkRepoId(repoId);
    checkRevision(revision);
    const fs::path folder = localRepoFolder(repoId);
    throwIfCancelled(cancel);

    HttpClient http(m_endpoint, m_options.token, cancel,
                    LowSpeedLimit{m_options.lowSpeedBytesPerSecond, m_options.lowSpeedTime});
    const std::string api = m_endpoint + "/api/models/" + repoId;
    std::string commit;
    std::vector<RemoteFile> listing;
    try {
        // The revision is resolved once and only the commit is used for the listing and the files,
        // so a branch that moves during the download cannot mix files of two states.
        const std::string infoText = http.getText(api + "/revision/" + percentEncode(revision, false),
                                                  "revision " + revision + " of " + repoId);
        const auto info = nlohmann::json::parse(infoText, nullptr, false);
        const auto sha = info.is_object() ? info.find("sha") : info.end();
        // The commit becomes part of later addresses, so only 1 to 128 letters and digits are
        // accepted. get_ref() gives both iterators from one string, where two get() calls would
        // give two copies.
        if (!info.is_object() || sha == info.end() || !sha->is_string() || sha->get<std::string>().empty() ||
            sha->get<std::string>().size() > 128 ||
            !std::all_of(sha->get_ref<const std::string&>().begin(), sha->get_ref<const std::string&>().end(),
                         [](unsigned char c) { return std::isalnum(c); })) {
            throw HubError(HubErrorKind::InvalidResponse,
                           "revision " + revision + " of " + repoId + ": no valid commit in the answer");
        }
        commit = sha->get<std::string>();
        listing = parseTreeListing(
            fetchListingPages(http, api + "/tree/" + percentEncode(commit, false) + "?recursive=true",
                              m_endpoint, repoId),
            repoId, folder);
    } catch (const HubError& error) {
        // Only an unreachable or failing server allows the local copy; a 404 or a refusal is an
        // answer and goes to the caller.
        const bool unreachable = error.kind() == HubErrorKind::Network ||
                                 (error.kind() == HubErrorKind::HttpStatus && error.httpStatus() >= 500);
        if (unreachable) {
            if (auto local = completeLocalSnapshot(repoId, revision, patterns))
                return *local;
        }
        throw;
    }

    std::set<std::string> listed;
    for (const auto& file : listing)
        listed.insert(file.path);
    for (const auto& file : listing) {
        // A repository file must never pose as the client's own record of completeness, nor as
        // the partial of another file.
        if (file.path.rfind(SnapshotMarker::kFileName, 0) == 0) {
            throw HubError(HubErrorKind::RefusedName,
                           "refused file path \"" + file.path + "\": reserved name");
        }
        if (posesAsPartial(file.path, listed)) {
            throw HubError(HubErrorKind::RefusedName,
                           "refused file path \"" + file.path + "\": another file's partial name");
        }
    }
    // Holds pointers into listing, which must not change while selected and missing are in use.
    std::vector<const RemoteFile*> selected;
    for (const auto& file : listing) {
        if (matchesAnyPattern(patterns, file.path))
            selected.push_back(&file);
    }

    // What an earlier run verified and is still current stays; the rest is checked or fetched.
    std::map<std::string, SnapshotMarker::Verified> verified;
    if (const auto marker = SnapshotMarker::load(folder)) {
        // Also covers files the patterns leave out, so what another run fetched stays recorded in
        // the new marker.
        for (const auto& file : listing) {
            const auto old = marker->verified.find(file.path);
            if (old != marker->verified.end() && old->second.oid == file.oid &&
                old->second.size == file.size && fileSizeOr(folder / file.path, -1) == file.size) {
                verified[file.path] = old->second;
            }
        }
    }
    int64_t total = 0;
    int64_t present = 0;
    std::vector<const RemoteFile*> missing;
    for (const RemoteFile* file : selected) {
        throwIfCancelled(cancel);
        total += file->size;
        const fs::path target = folder / file->path;
        // Accepts a file without a record by its hash, as after a run that was broken off. The
        // cheap tests come first, since hashing reads the whole file. Without a listed sha256 it
        // is downloaded again.
        if (!verified.count(file->path) && !file->sha256.empty() && fileSizeOr(target, -1) == file->size &&
            Sha256::ofFile(target) == file->sha256) {
            verified[file->path] = {file->size, file->oid};
        }
        if (verified.count(file->path)) {
            present += file->size;
        } else {
            missing.push_back(file);
        }
    }

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw HubError(HubErrorKind::Disk, "cannot create " + folder.string() + ": " + ec.message());
    if (!missing.empty()) {
        // Until the marker is written again, this folder does not count as complete.
        SnapshotMarker::remove(folder);
        // config.json is placed last, so that a folder holding it holds a finished download.
        const auto config = std::find_if(selected.begin(), selected.end(),
                                         [](const RemoteFile* f) { return f->path == kConfigFile; });
        if (config != selected.end()) {
            // config.json is already there while other files are missing: it is removed and
            // fetched again at the end. With present at 400 and a config.json of 10 bytes, present
            // becomes 390.
            if (std::find(missing.begin(), missing.end(), *config) == missing.end()) {
                fs::remove(folder / kConfigFile, ec);
                verified.erase(kConfigFile);
                present -= (*config)->size;
                missing.push_back(*config);
            }
            std::stable_partition(missing.begin(), missing.end(),
                                  [](const RemoteFile* f) { return f->path != kConfigFile; });
        }
    }

    ProgressReporter reporter(progress, m_options.clock, kProgressInterval);
    reporter.setTotal(total);
    reporter.add(present);
    for (const RemoteFile* file : missing) {
        throwIfCancelled(cancel);
        const std::string url = m_endpoint + "/" + repoId + "/resolve/" + percentEncode(commit, false) + "/" +
                                percentEncode(file->path, true);
        fetchFile(http, url, folder / file->path, *file, repoId + "/" + file->path, reporter, cancel,
                  RetryPolicy{std::max(m_options.downloadAttempts, 1), m_options.retryBackoff});
        // Recorded only after fetchFile() returned, so the file is checked and in place.
        verified[file->path] = {file->size, file->oid};
    }

    // Written also when nothing was downloaded, so the new revision, commit and listing replace
    // the old record.
    SnapshotMarker marker;
    marker.revision = revision;
    marker.commit = commit;
    marker.listing = listing;
    marker.verified = std::move(verified);
    marker.save(folder);
    return folder;
}

} // namespace hub
