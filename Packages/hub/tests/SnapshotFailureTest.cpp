/*
 * Makes snapshot downloads fail in a controlled way and checks both the reported error and what is
 * left on disk. A RepoScript tells the fake server which fault to play, and expectError compares
 * the kind and a part of the message. Cases that must be refused early also check that no request
 * was recorded or that the cache folder does not exist. Fixtures are mostly built anew per case,
 * so that leftovers of one fault cannot hide another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>

#include "TestRepos.h"
#include "hub/HubError.h"

namespace fs = std::filesystem;
using hub::HubError;
using hub::HubErrorKind;
using hubtest::HubFixture;
using hubtest::listFiles;

namespace {

const std::string kRepo = "org/tiny";

// Runs `action`, expecting a HubError of `kind` whose message contains `needle`.
void expectError(const std::function<void()>& action, HubErrorKind kind, const std::string& needle)
{
    // A different exception type is not caught here and goes on to gtest, which reports it as a
    // failure of the test.
    try {
        action();
        ADD_FAILURE() << "expected a " << hub::toString(kind) << " error";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        EXPECT_NE(std::string(error.what()).find(needle), std::string::npos) << error.what();
    }
}

TEST(SnapshotFailure, CancelFromTheProgressCallbackStopsBetweenBlocks)
{
    HubFixture hub;
    hub.addTextModel(kRepo, 4 << 20);
    fakehub::RepoScript slow;
    // Slows the transfer so that the cancel lands in the middle: 4 MiB in 32 KiB chunks is 128
    // chunks, and 2 ms for each makes about a quarter of a second.
    slow.slowChunkBytes = 32 * 1024;
    slow.slowChunkDelayMs = 2;
    hub.server().setScript(kRepo, slow);

    hub::CancelToken cancel;
    int64_t seenWhenCancelled = -1;
    const auto client = hub.clientReportingEveryBlock();
    expectError(
        [&] {
            client.snapshot(
                kRepo, "main", {"*.safetensors", "*.json"},
                [&](const hub::DownloadProgress& p) {
                    // Reports with 0 bytes are passed over so that data has really arrived, and
                    // the negative start value makes the cancel happen once.
                    if (p.completedBytes > 0 && seenWhenCancelled < 0) {
                        seenWhenCancelled = p.completedBytes;
                        cancel.cancel();
                    }
                },
                &cancel);
        },
        HubErrorKind::Cancelled, "cancelled");
    // Guards the checks below: a cancel before any byte arrived would leave nothing on disk to
    // look for.
    ASSERT_GT(seenWhenCancelled, 0);

    const fs::path folder = hub.cache() / kRepo;
    EXPECT_FALSE(fs::exists(folder / "model.safetensors")) << "no partial file under its final name";
    EXPECT_FALSE(fs::exists(folder / "config.json"));
    EXPECT_FALSE(client.completeLocalSnapshot(kRepo, "main", {"*.safetensors", "*.json"}));
    // Nothing left behind matches the patterns the callers list a folder with.
    for (const auto& path : listFiles(folder)) {
        // A partial of model.safetensors must therefore not end in ".safetensors", or a loader
        // listing the folder would pick it up.
        for (const char* ext : {".json", ".safetensors", ".txt", ".model"}) {
            EXPECT_FALSE(path.size() >= std::strlen(ext) && path.ends_with(ext)) << path;
        }
    }
}

TEST(SnapshotFailure, CancelFromAnotherThreadEndsADownloadWaitingForBytes)
{
    HubFixture hub;
    hub.addTextModel(kRepo, 4 << 20);

    hub::CancelToken cancel;
    std::promise<void> started;
    // The server stalls after some bytes: only the cancel can end this transfer.
    fakehub::RepoScript stalled;
    // The server goes silent after 256 KiB, so progress callbacks stop and the cancel has to be
    // noticed while waiting.
    stalled.stallAfter = 256 * 1024;
    hub.server().setScript(kRepo, stalled);
    std::atomic<bool> signalled{false};
    const auto client = hub.clientReportingEveryBlock();
    // Declared after the objects its lambda refers to, so it is destroyed first; the destructor of
    // a future from std::async waits for the thread, which keeps those references valid.
    auto download = std::async(std::launch::async, [&] {
        client.snapshot(
            kRepo, "main", {"*.safetensors"},
            [&](const hub::DownloadProgress& p) {
                // exchange returns the old value, so only the first report with bytes sets the
                // promise. Setting it twice would throw a future_error.
                if (p.completedBytes > 0 && !signalled.exchange(true))
                    started.set_value();
            },
            &cancel);
    });
    started.get_future().wait(); // bytes arrived, then the server went quiet
    cancel.cancel();
    try {
        // get() rethrows the exception of the download thread here, which brings the HubError to
        // the test.
        download.get();
        ADD_FAILURE() << "the download finished despite the cancel";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubErrorKind::Cancelled) << error.what();
    }
    EXPECT_FALSE(fs::exists(hub.cache() / kRepo / "model.safetensors"));
}

TEST(SnapshotFailure, CancelledBeforeTheStartSendsNothing)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    hub::CancelToken cancel;
    cancel.cancel();
    // The empty braces stand for no patterns and no progress callback; the token is already
    // cancelled when the call begins.
    expectError([&] { hub.client().snapshot(kRepo, "main", {}, {}, &cancel); }, HubErrorKind::Cancelled,
                "cancelled");
    EXPECT_TRUE(hub.server().requests().empty());
}

TEST(SnapshotFailure, WrongBytesAreNotKept)
{
    // Each fault edits a fresh script, so a case sets just the one field it is about.
    struct Case {
        const char* name;
        std::function<void(fakehub::RepoScript&)> fault;
        HubErrorKind kind;
        const char* needle;
    };
    // A corrupt body is caught by its hash, while 10 bytes too many or too few are caught by
    // comparing with the size in the listing, and each gives its own message.
    const Case cases[] = {
        {"corrupt", [](auto& s) { s.corruptBody = true; }, HubErrorKind::ChecksumMismatch, "sha256"},
        {"over-long", [](auto& s) { s.extraBytes = 10; }, HubErrorKind::SizeMismatch, "more than the listed"},
        {"short", [](auto& s) { s.missingBytes = 10; }, HubErrorKind::SizeMismatch, "the listing says"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture hub;
        hub.addTextModel(kRepo);
        fakehub::RepoScript script;
        c.fault(script);
        hub.server().setScript(kRepo, script);
        expectError([&] { hub.client().snapshot(kRepo, "main", {"*.safetensors"}); }, c.kind,
                    std::string(c.needle));
        const fs::path folder = hub.cache() / kRepo;
        // Bytes known to be wrong are of no use for resuming, so unlike after a dropped connection
        // the partial must go as well.
        EXPECT_EQ(listFiles(folder), std::vector<std::string>{}) << "neither the file nor its partial stays";
    }
}

TEST(SnapshotFailure, ErrorStatusesAreReportedWithTheirCode)
{
    struct Case {
        const char* name;
        std::function<void(fakehub::RepoScript&)> fault;
        const char* repo;
        int status;
        const char* needle;
    };
    // The first case changes nothing in the script and asks for a repository the server does not
    // have. The others fail one stage each: revision, listing, weights and config.json, and the
    // message must name what was asked for.
    const Case cases[] = {
        {"unknown repository", [](auto&) {}, "org/missing", 404, "not found"},
        {"revision 500", [](auto& s) { s.endpointStatus["revision"] = 500; }, "org/tiny", 500, "HTTP 500"},
        {"listing 403", [](auto& s) { s.endpointStatus["tree"] = 403; }, "org/tiny", 403,
         "file listing of org/tiny"},
        {"file 404", [](auto& s) { s.fileStatus["model.safetensors"] = 404; }, "org/tiny", 404,
         "org/tiny/model.safetensors"},
        {"file 500", [](auto& s) { s.fileStatus["config.json"] = 500; }, "org/tiny", 500,
         "org/tiny/config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture hub;
        hub.addTextModel(kRepo);
        fakehub::RepoScript script;
        c.fault(script);
        hub.server().setScript(kRepo, script);
        try {
            hub.client().snapshot(c.repo, "main", {"*.safetensors", "*.json"});
            ADD_FAILURE() << "expected an error";
        } catch (const HubError& error) {
            EXPECT_EQ(error.kind(), HubErrorKind::HttpStatus) << error.what();
            // The code is kept as a number as well, so callers can tell 404 from 500 without
            // reading the text.
            EXPECT_EQ(error.httpStatus(), c.status);
            EXPECT_NE(std::string(error.what()).find(c.needle), std::string::npos) << error.what();
        }
        // Holds for every stage: after an error the folder must not look like a finished model.
        EXPECT_FALSE(fs::exists(hub.cache() / c.repo / "config.json"));
    }
}

TEST(SnapshotFailure, UnreadableAnswersAreInvalidResponses)
{
    for (const char* endpoint : {"revision", "tree"}) {
        SCOPED_TRACE(endpoint);
        HubFixture hub;
        hub.addTextModel(kRepo);
        fakehub::RepoScript script;
        // The endpoint answers with JSON that cannot be read, once for the revision and once for
        // the listing.
        script.badJson.insert(endpoint);
        hub.server().setScript(kRepo, script);
        expectError([&] { hub.client().snapshot(kRepo, "main", {}); }, HubErrorKind::InvalidResponse, kRepo);
        // Both answers come before the file transfers, so an unreadable one must end the run
        // without a single download.
        EXPECT_TRUE(hub.downloads().empty());
    }
}

TEST(SnapshotFailure, HostileRepositoryIdsAreRefusedBeforeAnyRequestOrWrite)
{
    HubFixture hub;
    // Besides climbing paths and wrong segment counts, the list has a space and a line break,
    // which would otherwise end up in a request line.
    for (const char* id :
         {"../evil", "org/..", "org/../x", "/etc", "org", "org/name/more", "org/na me", "a/b\r\n"}) {
        SCOPED_TRACE(id);
        const auto client = hub.client();
        expectError([&] { client.snapshot(id, "main", {}); }, HubErrorKind::RefusedName,
                    "refused repository id");
        // localRepoFolder sends no request but turns an id into a path, so it has to apply the
        // same check.
        expectError([&] { client.localRepoFolder(id); }, HubErrorKind::RefusedName, "refused repository id");
    }
    // Checked after the loop, so it covers every id at once; the cache folder must not exist
    // either.
    EXPECT_TRUE(hub.server().requests().empty());
    EXPECT_FALSE(fs::exists(hub.cache()));
}

TEST(SnapshotFailure, RevisionsThatWouldNameAnotherEndpointAreRefusedBeforeAnyRequest)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    // As a path segment each leaves the revision out: ".." would ask for the model info instead.
    for (const char* revision : {"", ".", ".."}) {
        SCOPED_TRACE(revision);
        expectError([&] { hub.client().snapshot(kRepo, revision, {}); }, HubErrorKind::RefusedName,
                    "refused revision");
    }
    EXPECT_TRUE(hub.server().requests().empty());
    EXPECT_FALSE(fs::exists(hub.cache()));
}

TEST(SnapshotFailure, HostileListedPathsAreRefusedBeforeAnythingIsWritten)
{
    // Besides paths that lead out, the list has names the client uses for its own files: the
    // snapshot marker and a partial. The last name has 256 + 5 = 261 characters, above the 255
    // that RepoPathsTest accepts.
    const std::string paths[] = {"../escape.json", "/tmp/abs.json", "sub/../../up.json", "a//b.json",
                                 "./x.json", ".quorlin-snapshot",
                                 // the partial name of the listed extra/notes.txt
                                 "extra/.notes.txt.0123abcd.part",
                                 // over the file system's limit, with no folder yet that would report it
                                 "sub/" + std::string(256, 'n') + ".json"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        HubFixture hub;
        hub.addTextModel(kRepo);
        fakehub::RepoScript script;
        script.hostilePaths = {path};
        hub.server().setScript(kRepo, script);
        // The path itself is the expected text, so the error must name the entry that was refused.
        expectError([&] { hub.client().snapshot(kRepo, "main", {}); }, HubErrorKind::RefusedName, path);
        EXPECT_TRUE(hub.downloads().empty());
        // The cache folder itself is missing, so the whole listing was checked before the first
        // folder was made.
        EXPECT_FALSE(fs::exists(hub.cache())) << "nothing created";
    }
}

TEST(SnapshotFailure, ListedPathThroughALinkOutOfTheFolderIsRefused)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    const fs::path folder = hub.cache() / kRepo;
    fs::create_directories(folder);
    hubtest::TempDir outside;
    // "extra" is a folder name the listed extra/notes.txt goes through, so writing that file would
    // land in the outside folder.
    fs::create_directory_symlink(outside.path(), folder / "extra");
    expectError([&] { hub.client().snapshot(kRepo, "main", {}); }, HubErrorKind::RefusedName,
                "extra/notes.txt");
    // The error alone is not enough: nothing may have been written through the link before it was
    // raised.
    EXPECT_TRUE(listFiles(outside.path()).empty());
}

TEST(SnapshotFailure, RedirectsAreCappedAndMustStaySecure)
{
    struct Case {
        const char* name;
        std::string location;
        const char* needle;
        size_t requests; // revision + tree + the resolve hops
    };
    HubFixture hub;
    hub.addTextModel(kRepo);
    // Used as the redirect target of config.json, this address leads back to the redirect, which
    // makes an endless loop.
    const std::string self = hub.server().baseUrl() + "/" + kRepo + "/resolve/main/config.json";
    // The loop makes 6 resolve requests, the first one plus five redirects followed. The refused
    // targets make 1, as they are rejected before being contacted. The ftp case uses a loopback
    // host to show that the scheme alone is enough for a refusal.
    const Case cases[] = {
        {"loop", self, "too many redirects", 2 + 6},
        {"plain http elsewhere", "http://example.com/config.json", "refused address http://example.com",
         2 + 1},
        {"other scheme", "ftp://127.0.0.1/config.json", "refused address", 2 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakehub::RepoScript script;
        script.redirectLocation = c.location;
        hub.server().setScript(kRepo, script);
        // The fixture is shared by the cases, so the record is emptied to make the count belong to
        // this one.
        hub.server().clearRequests();
        expectError([&] { hub.client().snapshot(kRepo, "main", {"config.json"}); }, HubErrorKind::Network,
                    c.needle);
        EXPECT_EQ(hub.server().requests().size(), c.requests);
    }
}

TEST(SnapshotFailure, FileSystemRefusalsAreDiskErrors)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    // "org" is the owner part of kRepo, and with a plain file in its place no folder can be
    // created below it.
    hubtest::writeFile(hub.cache() / "org", "a file where the owner's folder should be");
    expectError([&] { hub.client().snapshot(kRepo, "main", {"*.json"}); }, HubErrorKind::Disk,
                "cannot create");

    fs::remove(hub.cache() / "org");
    // A folder with content stands where config.json should go, and a file cannot replace it. The
    // earlier obstacle is removed first, so the run gets as far as the files.
    fs::create_directories(hub.cache() / kRepo / "config.json" / "in-the-way");
    expectError([&] { hub.client().snapshot(kRepo, "main", {"*.json"}); }, HubErrorKind::Disk, "config.json");
}

TEST(SnapshotFailure, PlainHttpEndpointOffLoopbackIsRefused)
{
    hubtest::TempDir dir;
    hub::HubClientOptions options;
    options.downloadBase = dir.path();
    // Neither https nor a loopback address, so isAllowedUrl would say no.
    options.endpoint = "http://hub.example.com";
    expectError([&] { hub::HubClient(options).snapshot(kRepo, "main", {}); }, HubErrorKind::Network,
                "only https, or http on loopback");
}

} // namespace
