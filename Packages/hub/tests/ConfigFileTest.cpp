/*
 * Checks how ConfigFile reads JSON settings: typed access by key path, fallbacks, error wording
 * and refusal of bad files. The tests read a data file, an inline string or files written to a
 * temporary folder. Error texts are compared closely because they must lead a user to the file and
 * key at fault.
 */
#include <gtest/gtest.h>

#include "TestRepos.h"
#include "hub/ConfigFile.h"

namespace fs = std::filesystem;
using hub::ConfigError;
using hub::ConfigFile;

namespace {

const fs::path kData = HUB_TEST_DATA;

TEST(ConfigFile, ReadsTypedValuesAndNestedKeys)
{
    const auto config = ConfigFile::load(kData / "quantized_config.json");
    EXPECT_EQ(config.required<std::string>({"model_type"}), "qwen3");
    EXPECT_EQ(config.required<int>({"hidden_size"}), 1024);
    // A key path walks nested objects one name at a time, and the second argument is returned only
    // when the walk finds no value.
    EXPECT_EQ(config.value<int>({"quantization", "bits"}, 16), 4);
    EXPECT_EQ(config.value<int>({"quantization", "group_size"}, 0), 64);
    EXPECT_DOUBLE_EQ(config.required<double>({"rms_norm_eps"}), 1e-6);
    EXPECT_DOUBLE_EQ(config.required<double>({"rope_theta"}), 1e6); // an integer reads as a number
    EXPECT_TRUE(config.required<bool>({"tie_word_embeddings"}));
    EXPECT_EQ(config.required<std::vector<int64_t>>({"eos_token_id"}),
              (std::vector<int64_t>{151645, 151643}));
    // Absent and null both fall back.
    EXPECT_EQ(config.value<int>({"head_dim"}, 128), 128);
    EXPECT_FALSE(config.contains({"rope_scaling"}));
    EXPECT_EQ(config.value<int>({"rope_scaling", "factor"}, 1), 1);
}

TEST(ConfigFile, WrongTypesAndMissingKeysNameTheFileAndKey)
{
    // Each key holds a value that is wrong for the type asked of it below, so one document covers
    // all the type errors.
    const auto config = ConfigFile::parse(
        R"({"a": "text", "b": 1.5, "c": -1, "d": 4294967296, "e": [1, "x"], "q": {"bits": "4"}})",
        "cfg.json");
    // Turns the outcome of a read into text. A read that wrongly succeeds yields "no error", which
    // then shows up as a mismatch in the comparison.
    const auto message = [&](const std::function<void()>& read) {
        try {
            read();
        } catch (const ConfigError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { config.required<int>({"a"}); }), "cfg.json: \"a\" should be an integer");
    // A fraction is refused, not cut down to 1.
    EXPECT_EQ(message([&] { config.required<int>({"b"}); }), "cfg.json: \"b\" should be an integer");
    EXPECT_EQ(message([&] { config.required<uint32_t>({"c"}); }),
              "cfg.json: \"c\" should be a non-negative integer");
    // 4294967296 is 2^32, beyond the int32_t maximum of 2147483647; the last line of this test
    // reads the same key as int64_t.
    EXPECT_EQ(message([&] { config.required<int32_t>({"d"}); }),
              "cfg.json: \"d\" should be a smaller integer");
    EXPECT_EQ(message([&] { config.required<std::vector<int64_t>>({"e"}); }),
              "cfg.json: \"e\" should be a list of integers");
    // The fallback 8 covers a missing value only: a string "4" in its place is still an error, and
    // the nested key is reported with a dot.
    EXPECT_EQ(message([&] {
                  config.value<int>({"q", "bits"}, 8);
              }),
              "cfg.json: \"q.bits\" should be an integer");
    EXPECT_EQ(message([&] { config.required<std::string>({"missing"}); }), "cfg.json: missing \"missing\"");
    EXPECT_EQ(config.required<int64_t>({"d"}), 4294967296LL);
}

TEST(ConfigFile, BrokenOrOversizedFilesAreRefused)
{
    hubtest::TempDir dir;
    const struct {
        const char* name;
        const char* content;
        const char* needle;
    } cases[] = {
        {"truncated.json", R"({"model_type": "qwen)", "not valid JSON"},
        {"array.json", "[1, 2]", "not a JSON object"},
        {"empty.json", "", "not valid JSON"},
    };
    // Each message must hold both the reason and the file name, so that a failure points to the
    // right file.
    for (const auto& c : cases) {
        hubtest::writeFile(dir.path() / c.name, c.content);
        try {
            ConfigFile::load(dir.path() / c.name);
            ADD_FAILURE() << c.name;
        } catch (const ConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(c.needle), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(ConfigFile::load(dir.path() / "absent.json"), ConfigError);
    // The text is 9 + 2000 + 2 = 2011 bytes, which lies between the two limits tried below. The
    // load with 5000 also shows that the content itself is valid, so the size alone causes the
    // refusal with 1000.
    hubtest::writeFile(dir.path() / "big.json", R"({"pad": ")" + std::string(2000, 'x') + R"("})");
    EXPECT_THROW(ConfigFile::load(dir.path() / "big.json", 1000), ConfigError);
    EXPECT_NO_THROW(ConfigFile::load(dir.path() / "big.json", 5000));
}

} // namespace
