/*
 * Checks how the hub's JSON file listing and its paging header are read. Good pages must merge
 * into one list of files, and malformed ones must be refused with an error that names both the
 * reason and the repository. The texts are handed straight to the parser, so no server is needed.
 */
#include <gtest/gtest.h>

#include "TestRepos.h"
#include "TreeListing.h"
#include "hub/HubError.h"

namespace {

const std::string kSha(64, 'a');

TEST(TreeListing, ReadsFilesSkipsFoldersAndPrefersTheLfsIdentity)
{
    hubtest::TempDir dir;
    // The two strings are two pages of one listing. The folder entry drops out, which leaves one
    // file from each page.
    const auto files =
        hub::parseTreeListing({R"([{"type": "directory", "path": "vae", "size": 0, "oid": "d"},
             {"type": "file", "path": "config.json", "size": 12, "oid": "abc"}])",
                               R"([{"type": "file", "path": "vae/w.safetensors", "size": 134, "oid": "ptr",
              "lfs": {"oid": ")" + std::string(64, 'A') +
                                   R"(", "size": 5000}}])"},
                              "org/m", dir.path() / "org" / "m");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "config.json");
    EXPECT_EQ(files[0].oid, "abc");
    EXPECT_TRUE(files[0].sha256.empty());
    // The entry's own size of 134 and oid "ptr" give way to the values in its "lfs" object.
    EXPECT_EQ(files[1].size, 5000) << "the LFS size is the file's size";
    EXPECT_EQ(files[1].sha256, std::string(64, 'a')) << "lower-cased";
    EXPECT_EQ(files[1].oid, files[1].sha256);
}

TEST(TreeListing, MalformedAnswersAreRefusedWithTheirReason)
{
    hubtest::TempDir dir;
    // Each second value is a fragment that the error text has to contain. The size
    // 99999999999999999 still fits in 64 bits, so it must be refused for being implausible and not
    // for overflowing.
    const std::pair<std::string, const char*> cases[] = {
        {"{}", "not an array"},
        {"[1]", "not an object"},
        {R"([{"size": 1}])", "no path"},
        {R"([{"path": "a.json"}])", "no valid size for a.json"},
        {R"([{"path": "a.json", "size": -1}])", "no valid size"},
        {R"([{"path": "a.json", "size": 1.5}])", "no valid size"},
        {R"([{"path": "a.json", "size": 99999999999999999}])", "implausible size"},
        {R"([{"path": "a.bin", "size": 1, "lfs": {"oid": "short"}}])", "bad LFS oid"},
        {R"([{"path": "a.json", "size": 1}, {"path": "a.json", "size": 1}])", "listed twice"},
        {"[", "not JSON"},
    };
    for (const auto& [body, needle] : cases) {
        try {
            hub::parseTreeListing({body}, "org/m", dir.path());
            ADD_FAILURE() << body;
        } catch (const hub::HubError& error) {
            EXPECT_EQ(error.kind(), hub::HubErrorKind::InvalidResponse) << body;
            EXPECT_NE(std::string(error.what()).find(needle), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("org/m"), std::string::npos) << error.what();
        }
    }
}

TEST(TreeListing, NextPageLink)
{
    // The rel value decides, not the position: with "prev" first, the second link is taken. No
    // next page, an empty header and a broken one all give an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {R"(<https://hub/api/models/a/b/tree/main?cursor=x>; rel="next")",
         "https://hub/api/models/a/b/tree/main?cursor=x"},
        {R"(<https://hub/p1>; rel="prev", <https://hub/p3>; rel="next")", "https://hub/p3"},
        {R"(<https://hub/p1>; rel="prev")", ""},
        {"", ""},
        {"<unterminated", ""},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(hub::nextPageLink(header), expected) << header;
}

} // namespace
