/*
 * Keeps a snapshot's record as one JSON file in the repository folder and reads it back. Saving
 * builds the whole text in memory, writes it to a temporary file, flushes that to disk and renames
 * it over the old marker; the order matters, since the rename must not expose unwritten data.
 * Loading returns nothing when a required field is missing, so a caller does not get a partly
 * filled marker.
 */
#include "SnapshotMarker.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "hub/HubError.h"

namespace hub {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<SnapshotMarker> SnapshotMarker::load(const fs::path& folder)
{
    std::ifstream in(folder / kFileName, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
    const json doc = json::parse(text.str(), nullptr, false);
    try {
        if (!doc.is_object() || doc.value("version", 0) != kVersion)
            return std::nullopt;
        SnapshotMarker marker;
        marker.revision = doc.at("revision").get<std::string>();
        marker.commit = doc.at("commit").get<std::string>();
        for (const auto& entry : doc.at("listing")) {
            RemoteFile file;
            file.path = entry.at("path").get<std::string>();
            file.size = entry.at("size").get<int64_t>();
            file.oid = entry.at("oid").get<std::string>();
            // Optional, because save leaves the key out when the hash is empty; the other fields
            // are read with at(), which throws when they are missing.
            file.sha256 = entry.value("sha256", "");
            marker.listing.push_back(std::move(file));
        }
        for (const auto& [path, entry] : doc.at("files").items()) {
            marker.verified[path] =
                Verified{entry.at("size").get<int64_t>(), entry.at("oid").get<std::string>()};
        }
        return marker;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

void SnapshotMarker::save(const fs::path& folder) const
{
    json listingJson = json::array();
    for (const auto& file : listing) {
        json entry = {{"path", file.path}, {"size", file.size}, {"oid", file.oid}};
        if (!file.sha256.empty())
            entry["sha256"] = file.sha256;
        listingJson.push_back(std::move(entry));
    }
    json files = json::object();
    for (const auto& [path, entry] : verified)
        files[path] = {{"size", entry.size}, {"oid", entry.oid}};
    const json doc = {{"version", kVersion},
                      {"revision", revision},
                      {"commit", commit},
                      {"listing", listingJson},
                      {"files", files}};

    const std::string text = doc.dump();
    const fs::path target = folder / kFileName;
    const fs::path temp = folder / (std::string(kFileName) + ".tmp");
    // Any failure leaves the old marker as it was and no half-written one beside it: a short
    // marker must never be taken for a record of a complete download.
    const auto fail = [&](const fs::path& file, int error, int fd) {
        // The error code arrives as an argument because close and remove may overwrite errno
        // before the message is built.
        if (fd >= 0)
            ::close(fd);
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw HubError(HubErrorKind::Disk, "cannot write " + file.string() + ": " + std::strerror(error));
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(temp, errno, -1);
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        // A signal interrupted the call before it wrote anything, so the same bytes are tried
        // again.
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so "no space" is reported in its place; without this
        // exit the loop could spin forever.
        if (wrote <= 0)
            fail(temp, wrote < 0 ? errno : ENOSPC, fd);
        done += static_cast<size_t>(wrote);
    }
    if (::fsync(fd) != 0)
        fail(temp, errno, fd);
    // Passes -1 on failure, because the descriptor must not be closed a second time.
    if (::close(fd) != 0)
        fail(temp, errno, -1);
    std::error_code ec;
    // Both names are in the same folder, so the rename replaces the old marker in one step.
    fs::rename(temp, target, ec);
    if (ec)
        fail(target, ec.value(), -1);
}

void SnapshotMarker::remove(const fs::path& folder)
{
    std::error_code ec;
    // A marker that does not exist leaves ec clear, so removing it twice is no error.
    fs::remove(folder / kFileName, ec);
    if (ec)
        throw HubError(HubErrorKind::Disk,
                       "cannot remove " + (folder / kFileName).string() + ": " + ec.message());
}

} // namespace hub
