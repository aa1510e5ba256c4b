#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fakehub {

// What one repository of the fake Hub says about itself and which faults it shows.
// Every field defaults to "behave like the real Hub".
struct RepoScript {
    // Tags returned by the model info.
    std::vector<std::string> tags;

    // Status code forced for an endpoint: "info", "revision", "tree", "raw", "resolve".
    std::map<std::string, int> endpointStatus;
    // Status code forced for raw and resolve requests of one file path.
    std::map<std::string, int> fileStatus;
    // Status code forced for GET requests (not HEAD) of one file path.
    std::map<std::string, int> getFileStatus;
    // How many requests get a forced file status before the fault stops (-1: all of them).
    int fileStatusTimes = -1;
    // Endpoints ("info", "revision", "tree") that answer 200 with a body that is not JSON.
    std::set<std::string> badJson;
    // Extra file entries in the listing, with these paths, as a hostile server would send them.
    std::vector<std::string> hostilePaths;
    // Entries appended to the listing as they stand, each the JSON text of one entry (entries
    // without a path or size, negative or huge sizes, duplicates).
    std::vector<std::string> extraEntries;

    // File bodies: the connection is closed after this many body bytes although the
    // Content-Length promised the whole file (-1: never).
    int64_t truncateAfter = -1;
    // How many responses are truncated before the fault stops (-1: all of them).
    int truncateTimes = -1;
    // Bytes appended to every file body (Content-Length matches the longer body).
    int64_t extraBytes = 0;
    // Bytes dropped from the end of every file body (Content-Length matches the shorter body).
    int64_t missingBytes = 0;
    // One byte of every file body is changed; the size stays.
    bool corruptBody = false;
    // Range headers are ignored: always 200 with the whole body.
    bool ignoreRange = false;
    // File bodies are sent without Content-Length, ended by closing the connection.
    bool omitContentLength = false;
    // HEAD answers of file downloads come without Content-Length; GET answers keep it.
    bool omitHeadContentLength = false;
    // After this many body bytes the server sends nothing more until the client hangs up or the
    // server stops (-1: never). Lets a test cancel a transfer that is waiting for bytes.
    int64_t stallAfter = -1;
    // Slow bodies: sent in pieces of this many bytes with a pause after each (0: at once).
    int64_t slowChunkBytes = 0;
    int slowChunkDelayMs = 0;
    // Tree listings split into pages of this many entries joined by Link headers (0: one page).
    int treePageSize = 0;
    // Every resolve request is redirected to this location (redirect loops, other hosts).
    std::string redirectLocation;

    // Reads the members above from a JSON object with the same names
    // ("status" for endpointStatus). Throws std::invalid_argument on a wrong type.
    static RepoScript fromJson(const nlohmann::json& object);
};

} // namespace fakehub
