/*
 * Checks which download failures are tried again, from which byte, and what is reported when
 * trying does not help. Each table case sets one fault in the fake hub's script, runs a snapshot
 * against a fresh fixture and then reads the server's request log. Two counts are kept apart:
 * resolve requests show the number of tries, and the redirected requests show the Range header
 * with which the bytes were asked for. A last test covers a server that stays connected but sends
 * almost nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "TestRepos.h"
#include "hub/HubError.h"

namespace fs = std::filesystem;
using hub::HubError;
using hub::HubErrorKind;
using hubtest::HubFixture;
using hubtest::readFile;

namespace {

const std::string kRepo = "org/tiny";
constexpr int64_t kCut = 64 * 1024;

// The Range headers of the requests for the weights file, in order ("" for none).
std::vector<std::string> weightsRanges(HubFixture& hub)
{
    // The log holds requests for other files as well. Searching backwards from position 0 makes
    // the first condition a prefix test.
    std::vector<std::string> ranges;
    for (const auto& request : hub.server().requests()) {
        // Resolve requests of an LFS file are redirected: the bytes come from the second hop.
        if (request.path.rfind("/_lfs/", 0) == 0 && request.path.ends_with("/model.safetensors"))
            ranges.push_back(request.header("range"));
    }
    return ranges;
}

TEST(SnapshotRetry, TransientFailuresAreTriedAgainFromTheBytesThatArrived)
{
    struct Case {
        const char* name;
        std::function<void(fakehub::RepoScript&)> fault;
        long tries;                      // resolve requests for the file
        std::vector<std::string> ranges; // of the redirected requests that carry the bytes
    };
    // The cut applies to each response, so every broken try adds another 65536 bytes. The first
    // retry asks for "bytes=65536-" and, after a second cut, the next asks for "bytes=131072-".
    const std::string from = "bytes=" + std::to_string(kCut) + "-";
    const std::string fromTwice = "bytes=" + std::to_string(2 * kCut) + "-";
    const Case cases[] = {
        {"cut once",
         [](auto& s) {
             s.truncateAfter = kCut;
             s.truncateTimes = 1;
         },
         2,
         {"", from}},
        {"cut twice",
         [](auto& s) {
             s.truncateAfter = kCut;
             s.truncateTimes = 2;
         },
         3,
         {"", from, fromTwice}},
        // Without a Content-Length the cut looks like a clean end to the transport.
        {"cut once without a length",
         [](auto& s) {
             s.omitContentLength = true;
             s.truncateAfter = kCut;
             s.truncateTimes = 1;
         },
         2,
         {"", from}},
        {"500 once",
         [](auto& s) {
             // A 500 in place of the redirect means that no bytes were sent. There are two resolve
             // requests but one redirected request, and that one has no range.
             s.fileStatus["model.safetensors"] = 500;
             s.fileStatusTimes = 1;
         },
         2,
         {""}}, // the 500 comes before the redirect
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case starts with an empty cache and an empty request log, so
        // neither partial files nor counts carry over.
        HubFixture hub;
        hub.addTextModel(kRepo);
        fakehub::RepoScript script;
        c.fault(script);
        hub.server().setScript(kRepo, script);
        const fs::path folder = hub.client().snapshot(kRepo, "main", {"*.safetensors", "*.json"});
        EXPECT_EQ(readFile(folder / "model.safetensors"),
                  readFile(hub.repoFolder(kRepo) / "model.safetensors"));
        const auto downloads = hub.downloads();
        EXPECT_EQ(std::count(downloads.begin(), downloads.end(), "model.safetensors"), c.tries);
        EXPECT_EQ(weightsRanges(hub), c.ranges);
        // This is a second client object, so the finished state has to be found in the cache
        // folder and not in the memory of the first client.
        EXPECT_TRUE(hub.client().completeLocalSnapshot(kRepo, "main", {"*.safetensors", "*.json"}));
    }
}

TEST(SnapshotRetry, AFileThatKeepsFailingGivesAShortErrorNamingIt)
{
    struct Case {
        const char* name;
        std::function<void(fakehub::RepoScript&)> fault;
        HubErrorKind kind;
        // Left empty where the kind of error alone is checked.
        std::string message;
        long tries; // requests for the file
    };
    // The faults set no number of times, so they last for all tries. The count of 3 is the
    // client's own default, as the fixture's options leave downloadAttempts alone.
    const Case cases[] = {
        {"always 500", [](auto& s) { s.fileStatus["model.safetensors"] = 500; }, HubErrorKind::HttpStatus,
         "[hub] could not download org/tiny/model.safetensors: the server answered 500", 3},
        {"always cut", [](auto& s) { s.truncateAfter = kCut; }, HubErrorKind::Network,
         "[hub] could not download org/tiny/model.safetensors: the connection was cut", 3},
        {"always cut without a length",
         [](auto& s) {
             s.omitContentLength = true;
             s.truncateAfter = kCut;
         },
         HubErrorKind::Network, "[hub] could not download org/tiny/model.safetensors: the connection was cut",
         3},
        // Neither a missing file nor wrong bytes get better with another try.
        {"404", [](auto& s) { s.fileStatus["model.safetensors"] = 404; }, HubErrorKind::HttpStatus,
         "[hub] could not download org/tiny/model.safetensors: the server answered 404 (not found)", 1},
        {"corrupt", [](auto& s) { s.corruptBody = true; }, HubErrorKind::ChecksumMismatch, "", 1},
        {"short with its length", [](auto& s) { s.missingBytes = 10; }, HubErrorKind::SizeMismatch, "", 1},
        {"over-long without a length",
         [](auto& s) {
             // Without an announced length the ten extra bytes contradict no header, yet the
             // result must still be a size mismatch and not a cut connection.
             s.omitContentLength = true;
             s.extraBytes = 10;
         },
         HubErrorKind::SizeMismatch, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture hub;
        hub.addTextModel(kRepo);
        fakehub::RepoScript script;
        c.fault(script);
        hub.server().setScript(kRepo, script);
        try {
            // Just the weights are asked for, because faults such as corruptBody name no file and
            // could otherwise strike a JSON file first.
            hub.client().snapshot(kRepo, "main", {"*.safetensors"});
            ADD_FAILURE() << "expected an error";
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
            // The message names the repository and file but must not carry the server's URL.
            EXPECT_EQ(std::string(error.what()).find("http://"), std::string::npos) << error.what();
        }
        const auto downloads = hub.downloads();
        EXPECT_EQ(std::count(downloads.begin(), downloads.end(), "model.safetensors"), c.tries);
        // Nothing may stand under the final name after a failure, or it could be taken for a
        // finished download.
        EXPECT_FALSE(fs::exists(hub.cache() / kRepo / "model.safetensors"));
    }
}

TEST(SnapshotRetry, ATricklingServerFailsAsStalled)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    fakehub::RepoScript trickle;
    // One byte every 200 ms is five bytes a second, far below the 1024 demanded. The 42 bytes of
    // config.json would need about eight seconds, so the one-second limit strikes long before the
    // end.
    trickle.slowChunkBytes = 1;
    trickle.slowChunkDelayMs = 200;
    hub.server().setScript(kRepo, trickle);
    hub::HubClientOptions options = hub.options();
    options.lowSpeedBytesPerSecond = 1024;
    options.lowSpeedTime = std::chrono::seconds(1);
    options.downloadAttempts = 1;
    try {
        hub::HubClient(options).snapshot(kRepo, "main", {"config.json"});
        ADD_FAILURE() << "a download at five bytes a second finished";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubErrorKind::Network) << error.what();
        EXPECT_EQ(std::string(error.what()),
                  "[hub] could not download org/tiny/config.json: the server stopped sending data");
    }
    EXPECT_FALSE(fs::exists(hub.cache() / kRepo / "config.json"));
}

} // namespace
