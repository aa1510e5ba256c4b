/*
 * Runs whole snapshot downloads against a fake hub server and inspects three things: the files on
 * disk, the requests the server recorded and the progress reports. HubFixture supplies the server,
 * the repository contents and a cache folder, and a RepoScript makes the server page, truncate or
 * ignore ranges. Tests that compare two runs clear the recorded requests in between, so that the
 * counts belong to the later run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "TestRepos.h"
#include "hub/HubError.h"

namespace fs = std::filesystem;
using hubtest::HubFixture;
using hubtest::listFiles;
using hubtest::readFile;

namespace {

const std::string kRepo = "mlx-community/tiny-4bit";

// Looks for ".part" anywhere in the path, which covers names such as
// ".model.safetensors.0123456789abcdef.part".
bool isPartial(const std::string& path)
{
    return path.find(".part") != std::string::npos;
}

TEST(SnapshotDownload, FetchesTheMatchingFilesIntoOwnerAndNameWithConfigLast)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    const fs::path folder = hub.client().snapshot(kRepo, "main", {"*.safetensors", "*.json"});

    EXPECT_EQ(folder, hub.cache() / "mlx-community" / "tiny-4bit");
    // The first entry is a marker the client writes itself, which is why five files on disk go
    // with four downloads below.
    const std::vector<std::string> expected = {".quorlin-snapshot", "config.json", "model.safetensors",
                                               "tokenizer.json", "tokenizer_config.json"};
    EXPECT_EQ(listFiles(folder), expected);
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"}) {
        EXPECT_EQ(readFile(folder / name), readFile(hub.repoFolder(kRepo) / name)) << name;
    }
    const auto downloads = hub.downloads();
    // ASSERT stops the test here on a wrong count, because back() on an empty list is undefined.
    ASSERT_EQ(downloads.size(), 4u);
    // With config.json placed last, its presence tells that the other files arrived before it.
    EXPECT_EQ(downloads.back(), "config.json");
    // Files are fetched at the commit the revision resolved to, so the snapshot is consistent.
    for (const auto& request : hub.server().requests()) {
        // Only file requests carry "/resolve/". If they named "main" instead of the commit, a push
        // during the download could mix files of two versions.
        if (request.path.find("/resolve/") != std::string::npos) {
            EXPECT_NE(request.path.find(hub.server().commitOf(kRepo)), std::string::npos) << request.path;
        }
    }
}

TEST(SnapshotDownload, NoPatternsMeansEveryFileIncludingNestedAndSpacedNames)
{
    HubFixture hub;
    hub.addImageModel("org/image-model");
    // Added straight to the served folder so that the listing holds a name with spaces in both the
    // folder and the file, which must survive being put in a URL and come back unchanged on disk.
    hubtest::writeFile(hub.repoFolder("org/image-model") / "text encoder" / "a b.txt", "spaced");
    const fs::path folder = hub.client().snapshot("org/image-model", "main", {});

    const std::vector<std::string> expected = {".quorlin-snapshot",
                                               "model_index.json",
                                               "text encoder/a b.txt",
                                               "unet/config.json",
                                               "unet/diffusion_pytorch_model.safetensors",
                                               "vae/config.json"};
    EXPECT_EQ(listFiles(folder), expected);
    EXPECT_EQ(readFile(folder / "text encoder" / "a b.txt"), "spaced");
}

TEST(SnapshotDownload, LongListingsArriveInPages)
{
    HubFixture hub;
    hub.addImageModel("org/image-model");
    fakehub::RepoScript paged;
    // Two entries a page forces the client to follow the next-page links; stopping at the first
    // page would lose files from the expected list.
    paged.treePageSize = 2;
    hub.server().setScript("org/image-model", paged);
    const fs::path folder = hub.client().snapshot("org/image-model", "main", {"*.json", "*.safetensors"});
    const std::vector<std::string> expected = {".quorlin-snapshot", "model_index.json", "unet/config.json",
                                               "unet/diffusion_pytorch_model.safetensors", "vae/config.json"};
    EXPECT_EQ(listFiles(folder), expected);
    const auto requests = hub.server().requests();
    // A cursor marks a request for a later page, so at least two of them show that the client kept
    // following links past the second page.
    EXPECT_GE(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.query.find("cursor=") != std::string::npos; }),
              2);
}

TEST(SnapshotDownload, SecondRunFetchesOnlyWhatChanged)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    const auto client = hub.client();
    client.snapshot(kRepo, "main", {"*.json", "*.safetensors"});

    hub.server().clearRequests();
    client.snapshot(kRepo, "main", {"*.json", "*.safetensors"});
    // Only file downloads must be absent; the client may still ask the server for the revision and
    // the listing.
    EXPECT_TRUE(hub.downloads().empty());

    // Changes the served content, so the copy on disk no longer agrees with the listing.
    hubtest::writeFile(hub.repoFolder(kRepo) / "tokenizer.json", R"({"model": {"type": "Unigram"}})");
    hub.server().clearRequests();
    const fs::path folder = client.snapshot(kRepo, "main", {"*.json", "*.safetensors"});
    // The changed file, and config.json again because it is always placed last.
    EXPECT_EQ(hub.downloads(), (std::vector<std::string>{"tokenizer.json", "config.json"}));
    EXPECT_EQ(readFile(folder / "tokenizer.json"), R"({"model": {"type": "Unigram"}})");
}

TEST(SnapshotDownload, WeightsAlreadyOnDiskWithTheRightChecksumAreKept)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    const fs::path folder = hub.cache() / kRepo;
    // The weights are put in place by hand, with no earlier snapshot run, so the client can only
    // recognise them by their content.
    hubtest::writeFile(folder / "model.safetensors", readFile(hub.repoFolder(kRepo) / "model.safetensors"));
    hub.client().snapshot(kRepo, "main", {"*.safetensors", "*.json"});
    const auto downloads = hub.downloads();
    // The other files are still fetched, so the count is taken for this one name.
    EXPECT_EQ(std::count(downloads.begin(), downloads.end(), "model.safetensors"), 0);
}

TEST(SnapshotDownload, ProgressIsPacedAndCoversTheWholeSnapshot)
{
    HubFixture hub;
    // Two MiB of weights make the transfer long enough to give several paced reports.
    hub.addTextModel(kRepo, 2 << 20);

    // A clock that moves 30 ms per reading: reports must be at least 100 ms of it apart.
    auto now = std::chrono::steady_clock::time_point{};
    hub::HubClientOptions options;
    options.downloadBase = hub.cache();
    options.endpoint = hub.server().baseUrl();
    // Each reading moves the clock itself, so no real time matters. Steps of 30 ms reach the 100
    // ms limit after four readings, at 120 ms.
    options.clock = [&now] { return now += std::chrono::milliseconds(30); };
    const hub::HubClient client(options);

    std::vector<hub::DownloadProgress> reports;
    std::vector<std::chrono::steady_clock::time_point> times;
    client.snapshot(kRepo, "main", {"*.safetensors", "*.json"}, [&](const hub::DownloadProgress& p) {
        reports.push_back(p);
        // Reads the variable directly: calling the clock here would move the time and distort the
        // gaps being measured.
        times.push_back(now);
    });

    // The sum of the four files that match the patterns. Each report must carry this total from
    // the first one on, so the fraction never jumps because the total grew.
    const int64_t total =
        static_cast<int64_t>(fs::file_size(hub.repoFolder(kRepo) / "model.safetensors") +
                             fs::file_size(hub.repoFolder(kRepo) / "config.json") +
                             fs::file_size(hub.repoFolder(kRepo) / "tokenizer.json") +
                             fs::file_size(hub.repoFolder(kRepo) / "tokenizer_config.json"));
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().completedBytes, 0);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].totalBytes, total);
        EXPECT_GE(reports[i].fraction(), 0.0);
        EXPECT_LE(reports[i].fraction(), 1.0);
        // The first report has no predecessor. From the second on, bytes may not go back and the
        // gap must be at least the pacing interval.
        if (i > 0) {
            EXPECT_GE(reports[i].completedBytes, reports[i - 1].completedBytes);
            EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(100));
        }
    }
    // Only more than half is required, since pacing may hold back a report close to the end.
    EXPECT_GT(reports.back().fraction(), 0.5);
}

TEST(SnapshotDownload, ProgressOfAPartlyPresentSnapshotStartsAtWhatIsThere)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    const auto client = hub.client();
    // Puts just the weights in place; the second call adds the JSON files to the wanted set.
    client.snapshot(kRepo, "main", {"*.safetensors"});
    std::vector<hub::DownloadProgress> reports;
    client.snapshot(kRepo, "main", {"*.safetensors", "*.json"},
                    [&](const hub::DownloadProgress& p) { reports.push_back(p); });
    ASSERT_FALSE(reports.empty());
    // The first report counts the kept weights as done, where a fresh download starts at 0.
    EXPECT_EQ(reports.front().completedBytes,
              static_cast<int64_t>(fs::file_size(hub.repoFolder(kRepo) / "model.safetensors")));
}

TEST(SnapshotDownload, DroppedTransferResumesWithRange)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    fakehub::RepoScript dropOnce;
    // The server cuts the body after 1 << 20 = 1048576 bytes, and does so once, so the second call
    // can finish.
    dropOnce.truncateAfter = 1 << 20;
    dropOnce.truncateTimes = 1;
    hub.server().setScript(kRepo, dropOnce);
    // One try per call: the next call picks up what this one left.
    hub::HubClientOptions oneTry = hub.options();
    oneTry.downloadAttempts = 1;
    const hub::HubClient client(oneTry);

    try {
        client.snapshot(kRepo, "main", {"*.safetensors", "*.json"});
        // FAIL leaves the test at once, as the later steps make no sense without a broken
        // transfer.
        FAIL() << "a dropped transfer must fail";
    } catch (const hub::HubError& error) {
        EXPECT_EQ(error.kind(), hub::HubErrorKind::Network) << error.what();
    }
    const fs::path folder = hub.cache() / kRepo;
    // The received bytes may stay, but not under the final name, where a loader would take them
    // for a whole file.
    EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
    EXPECT_FALSE(fs::exists(folder / "config.json"));
    EXPECT_FALSE(client.completeLocalSnapshot(kRepo, "main", {"*.safetensors", "*.json"}));

    // A leftover with another identifier in its name must neither be resumed nor survive: the byte
    // comparison covers the first, the closing loop over the folder the second.
    hubtest::writeFile(folder / ".model.safetensors.0123456789abcdef.part", "bytes of an older version");
    hub.server().clearRequests();
    client.snapshot(kRepo, "main", {"*.safetensors", "*.json"});
    EXPECT_EQ(readFile(folder / "model.safetensors"), readFile(hub.repoFolder(kRepo) / "model.safetensors"));
    bool resumed = false;
    for (const auto& request : hub.server().requests()) {
        if (request.path.find("model.safetensors") != std::string::npos && !request.header("range").empty()) {
            // Resuming starts at the first missing byte: 1048576 bytes are stored as offsets 0 to
            // 1048575, so the range opens at 1048576.
            EXPECT_EQ(request.header("range"), "bytes=" + std::to_string(1 << 20) + "-");
            resumed = true;
        }
    }
    // Without this flag the loop would pass even when no ranged request was sent at all.
    EXPECT_TRUE(resumed);
    for (const auto& path : listFiles(folder))
        EXPECT_FALSE(isPartial(path)) << path;
}

TEST(SnapshotDownload, ServerIgnoringRangeRestartsTheFile)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    fakehub::RepoScript script;
    script.truncateAfter = 1 << 20;
    script.truncateTimes = 1;
    // The server answers a ranged request with the whole file, so appending that answer to the
    // partial would corrupt it.
    script.ignoreRange = true;
    hub.server().setScript(kRepo, script);
    hub::HubClientOptions oneTry = hub.options();
    oneTry.downloadAttempts = 1;
    // Leaves 1 MiB of partial data behind. This client is a temporary, so the next one can learn
    // of the partial only from the disk.
    EXPECT_THROW(hub::HubClient(oneTry).snapshot(kRepo, "main", {"*.safetensors"}), hub::HubError);
    // The check of the second report below needs reports that are not thinned out by pacing.
    const auto client = hub.clientReportingEveryBlock();

    std::vector<hub::DownloadProgress> reports;
    const fs::path folder = client.snapshot(kRepo, "main", {"*.safetensors"},
                                            [&](const hub::DownloadProgress& p) { reports.push_back(p); });
    EXPECT_EQ(readFile(folder / "model.safetensors"), readFile(hub.repoFolder(kRepo) / "model.safetensors"));
    // The bytes of the partial are taken back when the server starts over.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[1].completedBytes, 1 << 20) << "the partial counts until the server ignores the Range";
    for (const auto& report : reports)
        EXPECT_LE(report.completedBytes, report.totalBytes);
    // If the dropped bytes were not subtracted, the count would end 1 MiB above the total.
    EXPECT_EQ(reports.back().completedBytes, reports.back().totalBytes);
}

TEST(SnapshotDownload, LargeFilesFollowTheRedirect)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    const fs::path folder = hub.client().snapshot(kRepo, "main", {"*.safetensors"});
    EXPECT_EQ(readFile(folder / "model.safetensors"), readFile(hub.repoFolder(kRepo) / "model.safetensors"));
    const auto requests = hub.server().requests();
    // "/_lfs/" is where the fake server sends large files; rfind with position 0 tests for a
    // prefix.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const auto& r) { return r.path.rfind("/_lfs/", 0) == 0; }));
}

TEST(SnapshotDownload, TokenGoesOnlyToTheEndpointNeverAcrossARedirectToAnotherHost)
{
    HubFixture hub;
    hub.addTextModel(kRepo);
    // Same server, other host name: the redirect leaves the endpoint's origin.
    hub.server().setRedirectAuthority("localhost:" + std::to_string(hub.server().port()));
    // Both JSON files and weights are wanted, so the run has requests that stay at the endpoint
    // and one that leaves it.
    hub.client("secret-token").snapshot(kRepo, "main", {"*.safetensors", "*.json"});

    int toEndpoint = 0;
    int elsewhere = 0;
    for (const auto& request : hub.server().requests()) {
        if (request.path.rfind("/_lfs/", 0) == 0) {
            ++elsewhere;
            // Confirms that the redirect really used the other host name, without which the empty
            // authorization header would prove little.
            EXPECT_EQ(request.header("host").rfind("localhost:", 0), 0u);
            EXPECT_EQ(request.header("authorization"), "") << request.path;
        } else {
            ++toEndpoint;
            EXPECT_EQ(request.header("authorization"), "Bearer secret-token") << request.path;
        }
    }
    EXPECT_GT(toEndpoint, 0);
    // Exactly one file is redirected, so a second request here would mean a retry or a repeated
    // hop.
    EXPECT_EQ(elsewhere, 1);

    hub.server().clearRequests();
    // A new folder makes the client fetch the files again, this time without any token.
    hubtest::TempDir other;
    hub::HubClientOptions options;
    options.downloadBase = other.path();
    options.endpoint = hub.server().baseUrl();
    hub::HubClient(options).snapshot(kRepo, "main", {"*.json"}); // HF_TOKEN is unset in tests
    for (const auto& request : hub.server().requests())
        EXPECT_EQ(request.header("authorization"), "");
}

TEST(SnapshotDownload, EndpointAndTokenComeFromTheEnvironment)
{
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9/", 1);
    // The trailing slash is dropped, so that paths can be joined to the endpoint with a single
    // "/".
    EXPECT_EQ(hub::HubClient(fs::path("/tmp/x")).endpoint(), "http://127.0.0.1:9");
    ::unsetenv("HF_ENDPOINT");
    // With the variable gone, a newly built client falls back to the public hub.
    EXPECT_EQ(hub::HubClient(fs::path("/tmp/x")).endpoint(), "https://huggingface.co");

    HubFixture hub;
    hub.addTextModel(kRepo);
    ::setenv("HF_ENDPOINT", hub.server().baseUrl().c_str(), 1);
    ::setenv("HF_TOKEN", "from-env", 1);
    // The client is built and used while both variables are set. They are process-wide, so they
    // are unset right afterwards to keep them from reaching other tests.
    hub::HubClient(hub.cache()).snapshot(kRepo, "main", {"config.json"});
    ::unsetenv("HF_ENDPOINT");
    ::unsetenv("HF_TOKEN");
    const auto requests = hub.server().requests();
    ASSERT_FALSE(requests.empty());
    // The first request already carries the token, so it is not held back until the server asks
    // for it.
    EXPECT_EQ(requests.front().header("authorization"), "Bearer from-env");
}

} // namespace
