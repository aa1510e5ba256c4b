/*
 * Checks when a snapshot already in the cache may stand in for the hub. Most tests download from
 * the fake hub first, then stop it, script an error or damage the folder, and ask again. A
 * complete copy has to be returned when the hub is unreachable or answers 503, while an incomplete
 * copy, another revision or a 404 has to give an error. The order matters: the first download
 * needs a working server, and the damage must come before the second request.
 */
#include <gtest/gtest.h>

#include "TestRepos.h"
#include "hub/HubError.h"

namespace fs = std::filesystem;
using hubtest::HubFixture;

namespace {

const std::string kRepo = "mlx-community/tiny-4bit";
const std::vector<std::string> kTextFiles = {"*.safetensors", "*.json"};

TEST(SnapshotOffline, CompleteSnapshotIsReturnedWhenTheHubIsUnreachable)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    const auto client = hub.client();
    const fs::path folder = client.snapshot(kRepo, "main", kTextFiles);
    hub.server().stop();

    EXPECT_EQ(client.snapshot(kRepo, "main", kTextFiles), folder);
    EXPECT_EQ(client.completeLocalSnapshot(kRepo, "main", kTextFiles), folder);
    // A subset of what was fetched is complete too.
    EXPECT_EQ(client.snapshot(kRepo, "main", {"config.json"}), folder);
}

TEST(SnapshotOffline, ServerErrorsAlsoFallBackToTheCompleteSnapshot)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    const auto client = hub.client();
    const fs::path folder = client.snapshot(kRepo, "main", kTextFiles);
    fakehub::RepoScript failing;
    // The server still runs and answers here, unlike in the test above. A 503 says nothing about
    // whether the repository exists, so the local copy may be used.
    failing.endpointStatus["revision"] = 503;
    hub.server().setScript(kRepo, failing);
    EXPECT_EQ(client.snapshot(kRepo, "main", kTextFiles), folder);
}

TEST(SnapshotOffline, RepositoryWithoutTopLevelConfigResolves)
{
    HubFixture hub;
    hub.addImageModel("org/image-model");
    const auto client = hub.client();
    const fs::path folder = client.snapshot("org/image-model", "main", {});
    hub.server().stop();
    EXPECT_EQ(client.snapshot("org/image-model", "main", {}), folder);
}

TEST(SnapshotOffline, IncompleteSnapshotsDoNotResolve)
{
    struct Case {
        const char* name;
        std::vector<std::string> fetched;
        // Runs on the downloaded folder, between the fetch and the offline request.
        std::function<void(const fs::path&)> damage;
        std::vector<std::string> wanted;
        std::string revision;
    };
    // The first four cases harm the files or the marker on disk. The last two leave the folder
    // whole and ask for something it does not cover: weights when just the JSON files were
    // fetched, or "v2" when "main" was.
    const Case cases[] = {
        {"file removed", kTextFiles, [](const fs::path& f) { fs::remove(f / "model.safetensors"); },
         kTextFiles, "main"},
        {"file shortened", kTextFiles,
         [](const fs::path& f) { fs::resize_file(f / "model.safetensors", 100); }, kTextFiles, "main"},
        {"marker removed", kTextFiles, [](const fs::path& f) { fs::remove(f / ".quorlin-snapshot"); },
         kTextFiles, "main"},
        {"marker unreadable", kTextFiles,
         [](const fs::path& f) { hubtest::writeFile(f / ".quorlin-snapshot", "{not json"); }, kTextFiles,
         "main"},
        {"other files asked for", {"*.json"}, [](const fs::path&) {}, kTextFiles, "main"},
        {"other revision", kTextFiles, [](const fs::path&) {}, kTextFiles, "v2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture hub;
        hub.addTextModel(kRepo);
        const auto client = hub.client();
        const fs::path folder = client.snapshot(kRepo, "main", c.fetched);
        c.damage(folder);
        // With the server gone the client cannot mend the damage by downloading again, so the
        // second request must end in a Network error.
        hub.server().stop();
        EXPECT_FALSE(client.completeLocalSnapshot(kRepo, c.revision, c.wanted));
        try {
            client.snapshot(kRepo, c.revision, c.wanted);
            ADD_FAILURE() << "resolved an incomplete snapshot";
        } catch (const hub::HubError& error) {
            EXPECT_EQ(error.kind(), hub::HubErrorKind::Network) << error.what();
        }
    }
}

TEST(SnapshotOffline, NotFoundIsNotMaskedByALocalCopy)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    const auto client = hub.client();
    client.snapshot(kRepo, "main", kTextFiles);
    fakehub::RepoScript gone;
    // Unlike a 503, a 404 is a definite answer about the revision, so the complete copy on disk
    // must not hide it.
    gone.endpointStatus["revision"] = 404;
    hub.server().setScript(kRepo, gone);
    EXPECT_THROW(client.snapshot(kRepo, "main", kTextFiles), hub::HubError);
}

TEST(SnapshotOffline, InterruptedUpdateIsNotTakenAsComplete)
{
    HubFixture hub;
    const std::string repo = "org/sharded";
    const fs::path source = hub.repoFolder(repo);
    hubtest::writeFile(source / "model-00001-of-00002.safetensors", hubtest::bytes(512 << 10, 1));
    hubtest::writeFile(source / "model-00002-of-00002.safetensors", hubtest::bytes(3 << 20, 2));
    // One try per call, so that the cut below is not mended by a retry.
    hub::HubClientOptions oneTry = hub.options();
    oneTry.downloadAttempts = 1;
    const hub::HubClient client(oneTry);
    client.snapshot(repo, "main", {"*.safetensors"});

    // Both shards change (same sizes); the first arrives, the second is cut off.
    hubtest::writeFile(source / "model-00001-of-00002.safetensors", hubtest::bytes(512 << 10, 3));
    hubtest::writeFile(source / "model-00002-of-00002.safetensors", hubtest::bytes(3 << 20, 4));
    fakehub::RepoScript drop;
    // The cut comes after 1 MiB of a body. The first shard has 512 KiB and passes whole, while the
    // second has 3 MiB and breaks off.
    drop.truncateAfter = 1 << 20;
    hub.server().setScript(repo, drop);
    EXPECT_THROW(client.snapshot(repo, "main", {"*.safetensors"}), hub::HubError);
    // Makes sure that the new first shard really took the place of the old one. Otherwise the
    // folder might still hold the old commit, and the last check would not be about a mix.
    ASSERT_EQ(hubtest::readFile(hub.cache() / repo / "model-00001-of-00002.safetensors"),
              hubtest::bytes(512 << 10, 3));
    hub.server().stop();
    // A mix of two commits is not a snapshot.
    EXPECT_FALSE(client.completeLocalSnapshot(repo, "main", {"*.safetensors"}));
}

} // namespace
