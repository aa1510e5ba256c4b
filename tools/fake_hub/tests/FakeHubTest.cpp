/*
 * Exercises FakeHub over real HTTP against a small repository created afresh for each test. The
 * fixture writes the files and starts the hub; tests then change its behaviour through setScript()
 * or setRedirectLfs() and judge the replies. The client follows no redirects and reports whether a
 * transfer completed, which makes redirects and cut bodies visible. A later setScript() for the
 * same repository replaces the earlier script.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "HttpGet.h"
#include "fake_hub/FakeHub.h"

namespace fs = std::filesystem;
using fakehubtest::request;
using nlohmann::json;

namespace {

// Gives each test its own temporary folder and running hub. The three files cover a plain git
// file, a file that is LFS by its extension although it has only 5000 bytes, and a path with
// spaces in both directory and file name.
class FakeHubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "fake-hub.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        write("org/model/config.json", R"({"model_type":"llama"})");
        write("org/model/model.safetensors", std::string(5000, 'w'));
        write("org/model/sub dir/file one.txt", "0123456789");
        m_hub = std::make_unique<fakehub::FakeHub>(m_root);
        m_hub->start();
    }
    void TearDown() override
    {
        // The hub stops before its folder is deleted, so no request is served from a half-removed
        // tree.
        m_hub->stop();
        fs::remove_all(m_root);
    }
    void write(const std::string& path, const std::string& content)
    {
        fs::create_directories((m_root / path).parent_path());
        std::ofstream(m_root / path, std::ios::binary) << content;
    }
    std::string url(const std::string& path) const { return m_hub->baseUrl() + path; }

    fs::path m_root;
    std::unique_ptr<fakehub::FakeHub> m_hub;
};

TEST_F(FakeHubTest, ModelInfoAndRevisionCarryIdShaTagsAndSiblings)
{
    fakehub::RepoScript script;
    script.tags = {"mlx", "text-generation"};
    m_hub->setScript("org/model", script);
    const std::string sha = m_hub->commitOf("org/model");
    ASSERT_EQ(sha.size(), 40u);
    // No revision, "main" and the current commit id must all describe the same snapshot; another
    // revision such as "v9" gives 404.
    for (const std::string& path :
         std::vector<std::string>{"/api/models/org/model", "/api/models/org/model/revision/main",
                                  "/api/models/org/model/revision/" + sha}) {
        SCOPED_TRACE(path);
        const auto reply = request("GET", url(path));
        ASSERT_EQ(reply.status, 200);
        const auto info = json::parse(reply.body);
        EXPECT_EQ(info["id"], "org/model");
        EXPECT_EQ(info["sha"], sha);
        EXPECT_EQ(info["tags"], json({"mlx", "text-generation"}));
        // Siblings count the files at every depth, not the directories, hence three.
        EXPECT_EQ(info["siblings"].size(), 3u);
    }
    EXPECT_EQ(request("GET", url("/api/models/org/model/revision/v9")).status, 404);
    EXPECT_EQ(request("GET", url("/api/models/org/absent")).status, 404);
}

TEST_F(FakeHubTest, TreeListsOneLevelUnlessRecursive)
{
    const auto top = json::parse(request("GET", url("/api/models/org/model/tree/main")).body);
    std::vector<std::string> paths;
    for (const auto& entry : top)
        paths.push_back(entry["type"].get<std::string>() + ":" + entry["path"].get<std::string>());
    // Directories come before files, so "sub dir" leads although it sorts after the other two
    // names.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"directory:sub dir", "file:config.json", "file:model.safetensors"}));

    const auto all = json::parse(request("GET", url("/api/models/org/model/tree/main?recursive=true")).body);
    // Three files and one directory. The indexes below rely on the directory being first and the
    // files following in path order.
    ASSERT_EQ(all.size(), 4u);
    const auto& weights = all[2];
    EXPECT_EQ(weights["path"], "model.safetensors");
    EXPECT_EQ(weights["size"], 5000);
    EXPECT_EQ(weights["lfs"]["size"], 5000);
    // The LFS oid is a SHA-256, 64 hex digits, unlike the 40 of a git id.
    EXPECT_EQ(weights["lfs"]["oid"].get<std::string>().size(), 64u);
    EXPECT_EQ(all[1].count("lfs"), 0u) << "small text files are plain git files";
    EXPECT_EQ(all[3]["path"], "sub dir/file one.txt");
}

TEST_F(FakeHubTest, ResolveAnswersHeadGetAndRanges)
{
    const std::string file = url("/org/model/resolve/main/sub%20dir/file%20one.txt");
    const auto head = request("HEAD", file);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.header("x-repo-commit"), m_hub->commitOf("org/model"));
    EXPECT_FALSE(head.header("etag").empty());
    EXPECT_TRUE(head.body.empty());

    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    };
    // The file has 10 bytes, at offsets 0 to 9. "bytes=-3" asks for the last three, so it starts
    // at 10 - 3 = 7; "bytes=10-" starts just past the end and gets 416 with only the total size.
    // An empty contentRange means the header must be absent.
    const Case cases[] = {
        {nullptr, 200, "0123456789", ""},         {"bytes=4-", 206, "456789", "bytes 4-9/10"},
        {"bytes=2-3", 206, "23", "bytes 2-3/10"}, {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "none");
        std::vector<std::string> headers;
        if (c.range)
            headers.push_back(std::string("Range: ") + c.range);
        const auto reply = request("GET", file, headers);
        EXPECT_EQ(reply.status, c.status);
        // The body of a 416 answer is left open; only its status and Content-Range are checked.
        if (c.status != 416) {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_EQ(reply.header("content-range"), c.contentRange);
    }
    EXPECT_EQ(request("GET", url("/org/model/raw/main/config.json")).body, R"({"model_type":"llama"})");
    EXPECT_EQ(request("GET", url("/org/model/resolve/main/absent.txt")).status, 404);
}

TEST_F(FakeHubTest, LfsFilesRedirectToASecondPath)
{
    // The size is announced on the redirect itself, so a client can learn it before fetching from
    // the second address.
    const auto reply = request("GET", url("/org/model/resolve/main/model.safetensors"));
    ASSERT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("x-linked-size"), "5000");
    const std::string location = reply.header("location");
    EXPECT_NE(location.find("/_lfs/org/model/"), std::string::npos);
    // Location is passed to the client unchanged, so it has to be a full URL.
    const auto target = request("GET", location);
    EXPECT_EQ(target.status, 200);
    EXPECT_EQ(target.body, std::string(5000, 'w'));

    m_hub->setRedirectLfs(false);
    EXPECT_EQ(request("GET", url("/org/model/resolve/main/model.safetensors")).status, 200);
}

// Several faults are set in one script to show that each touches only its own kind of answer. The
// single cut must still be available after the info, raw and tree requests, because the first
// resolve request expects it.
TEST_F(FakeHubTest, ScriptedFaultsShapeTheAnswers)
{
    const auto script = fakehub::RepoScript::fromJson(json::parse(R"({
        "status": {"info": 503}, "fileStatus": {"config.json": 401}, "badJson": ["tree"],
        "hostilePaths": ["../up.json"], "ignoreRange": true, "truncateAfter": 4, "truncateTimes": 1,
        "omitContentLength": false, "extraBytes": 2})"));
    m_hub->setScript("org/model", script);
    EXPECT_EQ(request("GET", url("/api/models/org/model")).status, 503);
    EXPECT_EQ(request("GET", url("/org/model/raw/main/config.json")).status, 401);
    // With exceptions turned off, parse() returns a discarded value for broken JSON, which is the
    // result wanted here.
    EXPECT_TRUE(json::parse(request("GET", url("/api/models/org/model/tree/main")).body, nullptr, false)
                    .is_discarded());

    const std::string file = url("/org/model/resolve/main/sub%20dir/file%20one.txt");
    const auto cut = request("GET", file);
    // Content-Length is still sent, so the client can tell that a body of 4 bytes ended too early.
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(cut.body, "0123");
    // The one cut is used up, so this body is whole: 10 file bytes, sent from the start despite
    // the Range, plus 2 extra ones.
    const auto full = request("GET", file, {"Range: bytes=5-"});
    EXPECT_TRUE(full.complete);
    EXPECT_EQ(full.status, 200) << "Range is ignored";
    EXPECT_EQ(full.body, "0123456789xx");

    fakehub::RepoScript hostile;
    hostile.hostilePaths = {"../up.json"};
    // Replaces the whole script, so badJson no longer applies and the listing parses again.
    m_hub->setScript("org/model", hostile);
    const auto listing = json::parse(request("GET", url("/api/models/org/model/tree/main")).body);
    // The scripted path is added after the real entries, outside their sorting.
    EXPECT_EQ(listing.back()["path"], "../up.json");

    // A string does not convert to bool, and fromJson() reports that as std::invalid_argument.
    EXPECT_THROW(fakehub::RepoScript::fromJson(json::parse(R"({"ignoreRange": "yes"})")),
                 std::invalid_argument);
}

// A body shorter than the cut goes out whole and leaves the count of cuts untouched.
TEST_F(FakeHubTest, TruncateTimesCountsOnlyTheBodiesItCuts)
{
    fakehub::RepoScript script;
    script.truncateAfter = 100;
    script.truncateTimes = 1;
    m_hub->setScript("org/model", script);
    // Without redirects the LFS file's body comes from this same URL, where a 302 would otherwise
    // answer.
    m_hub->setRedirectLfs(false);
    const auto small = request("GET", url("/org/model/resolve/main/sub%20dir/file%20one.txt"));
    EXPECT_TRUE(small.complete);
    EXPECT_EQ(small.body, "0123456789");
    // At 5000 bytes this is the first body longer than 100, so it takes the only cut; the same
    // request then succeeds in full.
    const auto cut = request("GET", url("/org/model/resolve/main/model.safetensors"));
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(cut.body.size(), 100u);
    const auto whole = request("GET", url("/org/model/resolve/main/model.safetensors"));
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.body.size(), 5000u);
}

TEST_F(FakeHubTest, BodyWithoutLengthEndsWithTheConnection)
{
    fakehub::RepoScript script;
    script.omitContentLength = true;
    m_hub->setScript("org/model", script);
    const auto reply = request("GET", url("/org/model/resolve/main/config.json"));
    // With no length announced, closing the connection is the normal end of the body, so the
    // client counts the transfer as complete.
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.header("content-length"), "");
    EXPECT_EQ(reply.body, R"({"model_type":"llama"})");
}

TEST_F(FakeHubTest, RecordsWhatItWasAsked)
{
    request("GET", url("/api/models/org/model/tree/main?recursive=true"), {"Authorization: Bearer t"});
    request("HEAD", url("/org/model/resolve/main/sub%20dir/file%20one.txt"));
    const auto seen = m_hub->requests();
    // The fixture itself sends no requests, so only the two above are recorded, in order of
    // arrival.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].query, "recursive=true");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
    EXPECT_EQ(seen[1].method, "HEAD");
    // The path is decoded for easy comparison, while target keeps the exact text the client sent.
    EXPECT_EQ(seen[1].path, "/org/model/resolve/main/sub dir/file one.txt");
    EXPECT_EQ(seen[1].target, "/org/model/resolve/main/sub%20dir/file%20one.txt");
    m_hub->clearRequests();
    EXPECT_TRUE(m_hub->requests().empty());
}

TEST_F(FakeHubTest, RefusesPathsOutsideItsFolder)
{
    // The file lies in the served root but outside any repository folder. The client sends the dot
    // segments as written, and the test compares only the body, so the kind of refusal is left
    // open.
    write("secret.txt", "hidden");
    for (const char* path :
         {"/org/../secret.txt", "/../org/raw/main/secret.txt", "/org/model/raw/main/../../../secret.txt"}) {
        const auto reply = request("GET", url(path));
        EXPECT_NE(reply.body, "hidden") << path;
    }
}

} // namespace
