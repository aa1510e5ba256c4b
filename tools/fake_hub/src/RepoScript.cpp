/*
 * Builds a RepoScript from the JSON object that describes one repository's scripted behaviour.
 * Each known key goes through read(), which leaves the member's default in place when the key is
 * absent. Keys that are not listed here are ignored, while a value that cannot be converted raises
 * std::invalid_argument.
 */
#include "fake_hub/RepoScript.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace fakehub {

namespace {

template <typename T> void read(const nlohmann::json& object, const char* key, T& target)
{
    auto it = object.find(key);
    if (it == object.end())
        return;
    try {
        // The conversion finishes before the assignment, so a failed one leaves the target
        // unchanged. The library's exception is replaced by one that names the key, and callers
        // need to handle only std::invalid_argument.
        target = it->get<T>();
    } catch (const nlohmann::json::exception&) {
        throw std::invalid_argument(std::string("fake hub script: wrong type for \"") + key + "\"");
    }
}

} // namespace

RepoScript RepoScript::fromJson(const nlohmann::json& object)
{
    if (!object.is_object())
        throw std::invalid_argument("fake hub script: a repository entry must be an object");
    RepoScript script;
    read(object, "tags", script.tags);
    // The key and the member differ in name here: "status" fills endpointStatus.
    read(object, "status", script.endpointStatus);
    read(object, "fileStatus", script.fileStatus);
    read(object, "getFileStatus", script.getFileStatus);
    read(object, "fileStatusTimes", script.fileStatusTimes);
    read(object, "badJson", script.badJson);
    read(object, "hostilePaths", script.hostilePaths);
    read(object, "extraEntries", script.extraEntries);
    read(object, "truncateAfter", script.truncateAfter);
    read(object, "truncateTimes", script.truncateTimes);
    read(object, "extraBytes", script.extraBytes);
    read(object, "missingBytes", script.missingBytes);
    read(object, "corruptBody", script.corruptBody);
    read(object, "ignoreRange", script.ignoreRange);
    read(object, "omitContentLength", script.omitContentLength);
    read(object, "omitHeadContentLength", script.omitHeadContentLength);
    read(object, "stallAfter", script.stallAfter);
    read(object, "slowChunkBytes", script.slowChunkBytes);
    read(object, "slowChunkDelayMs", script.slowChunkDelayMs);
    read(object, "treePageSize", script.treePageSize);
    read(object, "redirectLocation", script.redirectLocation);
    return script;
}

} // namespace fakehub
