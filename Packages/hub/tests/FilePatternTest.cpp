/*
 * Pins the glob rules used to select repository files, mainly through a table of pattern, path and
 * expected answer. Further tests cover the matcher's running time and how a list of patterns
 * combines.
 */
#include <gtest/gtest.h>

#include "hub/FilePattern.h"

namespace {

struct Case {
    const char* pattern;
    const char* path;
    bool matches;
};

TEST(FilePattern, MatchesLikeTheHubClientWhereStarCrossesFolders)
{
    const Case cases[] = {
        {"*.json", "config.json", true},
        {"*.json", "vae/config.json", true}, // `*` crosses "/"
        {"*.json", "config.json.part", false},
        {"*.json", ".config.json.abc.part", false},
        {"*.safetensors", "transformer/diffusion_pytorch_model-00001-of-00003.safetensors", true},
        {"**/*.json", "config.json", false}, // needs a folder
        {"**/*.json", "text_encoder/config.json", true},
        {"**/spiece.model", "tokenizer_2/spiece.model", true},
        {"**/spiece.model", "spiece.model", false},
        {"metadata.json", "metadata.json", true},
        {"metadata.json", "sub/metadata.json", false},
        {"README.md", "readme.md", false}, // case matters
        {"model-?????"
         "-of-?????"
         ".safetensors",
         "model-00001-of-00002.safetensors", true},
        {"model-?????"
         "-of-?????"
         ".safetensors",
         "model-0001-of-00002.safetensors", false},
        {"text_encoder?model.safetensors", "text_encoder/model.safetensors", true}, // so does `?`
        {"tokenizer[._]json", "tokenizer.json", true},
        {"tokenizer[!.]json", "tokenizer.json", false},
        {"[a-c]*.txt", "b/notes.txt", true},
        {"[a-c]*.txt", "d.txt", false},
        {"\\*.txt", "*.txt", true},
        {"\\*.txt", "a.txt", false},
        {"[unclosed", "[unclosed", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c*d*e*f", "aXbXcXdXeXg", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hub::matchesPattern(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
    }
}

TEST(FilePattern, PathologicalPatternFinishesQuickly)
{
    // Naive backtracking is exponential here; the matcher must not be.
    const std::string path(200, 'a');
    // The path holds no "b", so the match must fail after trying the stars. No time limit is set
    // here: an exponential matcher would show up as a test that hangs.
    EXPECT_FALSE(hub::matchesPattern("*a*a*a*a*a*a*a*a*a*a*a*a*b", path));
}

TEST(FilePattern, EmptyListSelectsEverythingAndAnyPatternSuffices)
{
    // An empty list means no filter, not that nothing matches.
    EXPECT_TRUE(hub::matchesAnyPattern({}, "unet/model.bin"));
    EXPECT_TRUE(hub::matchesAnyPattern({"*.txt", "*.json"}, "config.json"));
    EXPECT_FALSE(hub::matchesAnyPattern({"*.txt", "*.json"}, "model.safetensors"));
}

} // namespace
