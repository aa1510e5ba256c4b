// A T5-style Unigram tokenizer (SentencePiece's nmt_nfkc table as a Precompiled
// normalizer, Metaspace, Unigram) against SentencePiece itself: a script trains a small
// model with python3-sentencepiece, writes its tokenizer.json and SentencePiece's ids.
#include "lm/tokenizer/Tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using nlohmann::json;

bool sentencePieceAvailable()
{
    return std::system("/usr/bin/python3 -c 'import sentencepiece' >/dev/null 2>&1") == 0;
}

TEST(SentencePieceUnigramTest, IdsEqualSentencePieceOnTheCorpus)
{
    if (!sentencePieceAvailable())
        GTEST_SKIP() << "python3-sentencepiece is not installed (scripts/setup.sh installs it)";
    // Each test runs in a fresh HOME of its own (see run-in-temp-home.sh).
    const char* home = std::getenv("HOME");
    const std::filesystem::path folder = std::filesystem::path(home ? home : "/tmp") / "spm-unigram";
    std::filesystem::create_directories(folder);
    const std::string corpusFile = std::string(LM_TEST_DATA_DIR) + "/tokenizer-corpus.json";
    const std::string command = std::string("/usr/bin/python3 '") + LM_SENTENCEPIECE_SCRIPT + "' '" +
                                corpusFile + "' '" + folder.string() + "'";

    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[65536];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << "the SentencePiece script failed";
    const json expected = json::parse(output);

    json corpus;
    std::ifstream(corpusFile) >> corpus;
    const auto tokenizer = lm::Tokenizer::fromFolder(folder);
    std::size_t compared = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        if (expected["ids"][i].is_null())
            continue;
        const std::string text = corpus[i].get<std::string>();
        EXPECT_EQ(tokenizer.encode(text), expected["ids"][i].get<std::vector<std::int32_t>>())
            << "text: " << json(text).dump().substr(0, 200);
        ++compared;
    }
    EXPECT_GT(compared, corpus.size() / 2);
}

} // namespace
