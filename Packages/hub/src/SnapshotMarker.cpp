#include "SnapshotMarker.h"

#include <fstream>
#include <sstream>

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

    const fs::path target = folder / kFileName;
    const fs::path temp = folder / (std::string(kFileName) + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << doc.dump();
        out.flush();
        if (!out)
            throw HubError(HubErrorKind::Disk, "cannot write " + temp.string());
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec)
        throw HubError(HubErrorKind::Disk, "cannot write " + target.string() + ": " + ec.message());
}

void SnapshotMarker::remove(const fs::path& folder)
{
    std::error_code ec;
    fs::remove(folder / kFileName, ec);
    if (ec)
        throw HubError(HubErrorKind::Disk,
                       "cannot remove " + (folder / kFileName).string() + ": " + ec.message());
}

} // namespace hub
