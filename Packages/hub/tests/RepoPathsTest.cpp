/*
 * Checks the two gates between names from outside and the disk: repository ids, and file paths
 * taken from a listing. Tables pair each input with whether it is acceptable, and refusals must be
 * a HubError of kind RefusedName. The last test adds a symlink, which the text of a path alone
 * cannot reveal.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TestRepos.h"
#include "hub/HubError.h"
#include "hub/RepoPaths.h"

namespace fs = std::filesystem;

namespace {

TEST(RepoPaths, RepositoryIds)
{
    const std::pair<const char*, bool> cases[] = {
        {"mlx-community/Qwen3-0.6B-4bit", true},
        {"owner/name_with.dots-and_underscores", true},
        {"a/b", true},
        {"owner", false},
        {"owner/", false},
        {"/name", false},
        {"owner/name/extra", false},
        {"../name", false},
        {"owner/..", false},
        {"./name", false},
        {"owner/.", false},
        {"owner/na me", false},
        {"owner/name\n", false},
        {"owner\\name", false},
        {"owner/näme", false},
        {"", false},
    };
    for (const auto& [id, valid] : cases) {
        // The predicate is checked for every id, while the throwing form is called just for the
        // bad ones, where returning normally is the failure.
        EXPECT_EQ(hub::isValidRepoId(id), valid) << id;
        if (!valid) {
            try {
                hub::checkRepoId(id);
                ADD_FAILURE() << "accepted " << id;
            } catch (const hub::HubError& error) {
                EXPECT_EQ(error.kind(), hub::HubErrorKind::RefusedName);
                EXPECT_NE(std::string(error.what()).find("refused repository id"), std::string::npos);
            }
        }
    }
}

TEST(RepoPaths, ListedPathsMustStayInsideTheFolder)
{
    hubtest::TempDir dir;
    const fs::path folder = dir.path() / "owner" / "name";
    // The length limit applies to a single name, not the whole path: "sub/" plus 255 letters is
    // 259 characters and passes, but a 256-letter name fails. Inner ".." is refused even where the
    // path might lead back inside.
    const std::pair<std::string, bool> cases[] = {
        {"config.json", true},
        {"sub/" + std::string(255, 'n'), true},
        {"sub/" + std::string(256, 'n'), false},
        {"text_encoder/model.safetensors", true},
        {"a b/c d.txt", true},
        {"..", false},
        {"../escape.json", false},
        {"sub/../../escape.json", false},
        {"/etc/passwd", false},
        {"sub//x.json", false},
        {"./x.json", false},
        {"sub/", false},
        {"a\\..\\b", false},
        {"bad\nname", false},
        {"", false},
    };
    for (const auto& [path, valid] : cases) {
        // Both outcomes are compared with the table: returning for a bad path fails in the try
        // block, and throwing for a good one fails in the handler.
        try {
            const fs::path target = hub::checkedRepoFilePath(folder, path);
            EXPECT_TRUE(valid) << "accepted " << path;
            EXPECT_EQ(target, folder / path);
        } catch (const hub::HubError& error) {
            EXPECT_FALSE(valid) << "refused " << path << ": " << error.what();
            EXPECT_EQ(error.kind(), hub::HubErrorKind::RefusedName);
        }
    }
    // The folder never existed during the loop, so accepted paths had to be checked without it.
    EXPECT_FALSE(fs::exists(dir.path() / "owner")) << "checking must not create anything";
}

TEST(RepoPaths, LinkInsideTheFolderThatLeadsOutIsRefused)
{
    hubtest::TempDir dir;
    const fs::path folder = dir.path() / "owner" / "name";
    fs::create_directories(folder);
    fs::create_directories(dir.path() / "outside");
    fs::create_directory_symlink(dir.path() / "outside", folder / "sub");
    // The text "sub/config.json" looks harmless, so refusing it depends on following the link on
    // disk.
    EXPECT_THROW(hub::checkedRepoFilePath(folder, "sub/config.json"), hub::HubError);
    // "other" does not exist yet, and a missing parent must not count as leading out.
    EXPECT_NO_THROW(hub::checkedRepoFilePath(folder, "other/config.json"));
}

} // namespace
