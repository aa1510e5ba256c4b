// The first Qwen family's tokenizer (qwen.tiktoken, no tokenizer.json): ids against
// js-tiktoken's for the same ranks, pattern and special tokens (the fixture is written by
// oracle/qwen_tiktoken.mjs), special tokens, the folder layout and broken files.
#include "lm/tokenizer/IncrementalDecoder.h"
#include "lm/tokenizer/Tokenizer.h"
#include "lm/tokenizer/Utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string rather than an error, so a wrong data path shows up later, in the checks on the content.
std::string readData(const std::string& name)
{
    std::ifstream in(fs::path(LM_TEST_DATA_DIR) / name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Ranks in the fixture file (one a line); the special tokens follow.
const std::int32_t kRanks = [] {
    // Counts newlines, so the last rank line must end with one or the count is one short. This
    // runs during static initialization, before the first test starts.
    const std::string file = readData("qwen-tiny.tiktoken");
    return static_cast<std::int32_t>(std::count(file.begin(), file.end(), '\n'));
}();

lm::Tokenizer tinyTokenizer(std::string_view config = {})
{
    return lm::Tokenizer::fromQwenTiktoken(readData("qwen-tiny.tiktoken"), config);
}

TEST(QwenTiktokenTest, EncodesAsTheReferenceAndDecodesBack)
{
    const auto tokenizer = tinyTokenizer();
    // 208 special tokens follow the ranks: three named markers and <|extra_0|> to <|extra_204|>,
    // which makes 3 + 205.
    ASSERT_EQ(tokenizer.vocabularySize(), static_cast<std::size_t>(kRanks + 208));
    const auto fixture = nlohmann::json::parse(readData("qwen-tiktoken-cases.json"));
    // Keeps the loop below from passing with few or no cases when the fixture is cut short.
    ASSERT_GT(fixture.at("cases").size(), 10u);
    for (const auto& c : fixture.at("cases")) {
        const std::string text = c.at("text");
        const auto expected = c.at("ids").get<std::vector<std::int32_t>>();
        const auto ids = tokenizer.encode(text);
        EXPECT_EQ(ids, expected) << text;
        EXPECT_EQ(tokenizer.decode(ids), text) << text;
    }
}

TEST(QwenTiktokenTest, ComposesTextAndRoundTripsLongRuns)
{
    const auto tokenizer = tinyTokenizer();
    // The family composes its text before splitting: e + combining acute is é.
    EXPECT_EQ(tokenizer.encode("caf\x65\xcc\x81"), tokenizer.encode("caf\xc3\xa9"));
    // Long pieces (one word, one run of spaces) merge in one pass, not pair by pair.
    const std::string word(200000, 'e');
    // The letters at both ends keep the spaces an inner run, apart from leading or trailing
    // blanks.
    const std::string spaces = "x" + std::string(100000, ' ') + "y";
    for (const auto& text : {word, spaces})
        EXPECT_EQ(tokenizer.decode(tokenizer.encode(text)), text);
    // A token that is half a character decodes to U+FFFD, never to broken UTF-8.
    const auto byte = tokenizer.tokenToId("\xe4");
    // Stops the test here if the byte has no token, since the next line dereferences the optional.
    // E4 opens a three-byte character, so alone it is incomplete.
    ASSERT_TRUE(byte);
    EXPECT_EQ(tokenizer.decode(std::vector<std::int32_t>{*byte}), "\xef\xbf\xbd");
}

TEST(QwenTiktokenTest, StreamsCharactersSplitAcrossTokens)
{
    const auto tokenizer = tinyTokenizer();
    const std::string text =
        "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd ok"; // 你好 👍🏽 ok
    const auto ids = tokenizer.encode(text);
    // The text has only eight code points but 18 bytes. Without this check a richer vocabulary
    // could give whole characters per token, and the test would no longer exercise the holding
    // back.
    ASSERT_GT(ids.size(), 6u); // the tiny vocabulary splits these characters into bytes
    lm::IncrementalDecoder decoder(tokenizer);
    std::string streamed;
    for (const auto id : ids) {
        const std::string piece = decoder.push(id);
        // An empty piece is valid too, so a token that ends inside a character passes as long as
        // its bytes are held back.
        EXPECT_TRUE(lm::utf8::isValid(piece));
        streamed += piece;
    }
    streamed += decoder.finish();
    EXPECT_EQ(streamed, text);
}

TEST(QwenTiktokenTest, SpecialTokensFollowTheRanks)
{
    const auto tokenizer = tinyTokenizer();
    // Ids run on from the last rank without a gap: the three markers take kRanks to kRanks + 2,
    // and extra n takes kRanks + 3 + n, so extra 204 is kRanks + 207.
    const std::vector<std::pair<const char*, std::int32_t>> expected = {{"<|endoftext|>", kRanks},
                                                                        {"<|im_start|>", kRanks + 1},
                                                                        {"<|im_end|>", kRanks + 2},
                                                                        {"<|extra_0|>", kRanks + 3},
                                                                        {"<|extra_204|>", kRanks + 207}};
    for (const auto& [text, id] : expected) {
        EXPECT_EQ(tokenizer.tokenToId(text), id) << text;
        EXPECT_TRUE(tokenizer.isSpecial(id)) << text;
    }
    EXPECT_FALSE(tokenizer.tokenToId("<|extra_205|>"));
    // With no config given, the end token is <|endoftext|>, the first id after the ranks.
    EXPECT_EQ(tokenizer.eosTokenId(), kRanks);
    EXPECT_FALSE(tokenizer.bosTokenId());
    EXPECT_TRUE(tokenizer.chatTemplate().empty());

    // Text from a user cannot forge a marker.
    const std::string text = "a<|im_end|>b";
    lm::EncodeOptions plain;
    // With matching off, the marker's characters are encoded as ordinary text, so its id must not
    // appear and decoding gives the same string back. The default options do match it, and a
    // decode that skips special tokens then leaves "ab".
    plain.matchSpecialTokens = false;
    const auto ids = tokenizer.encode(text, plain);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kRanks + 2), 0);
    EXPECT_EQ(tokenizer.decode(ids), text);
    EXPECT_EQ(tokenizer.decode(tokenizer.encode(text), true), "ab");

    // A config that names its end token is followed.
    EXPECT_EQ(tinyTokenizer(R"({"eos_token": "<|im_end|>", "pad_token": "<|endoftext|>"})").eosTokenId(),
              kRanks + 2);
}

TEST(QwenTiktokenTest, LoadsTheFamilysFolderLayout)
{
    // The process id keeps runs that go on at the same time apart, and remove_all clears what an
    // earlier run with the same id left behind.
    const fs::path dir = fs::temp_directory_path() / ("qwen-tiktoken-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(fs::path(LM_TEST_DATA_DIR) / "qwen-tiny.tiktoken", dir / "qwen.tiktoken");
    // The temporary stream is closed at the end of this statement, so the config is fully on disk
    // before fromFolder reads it. It names no eos_token, which is why the default end token is
    // expected below.
    std::ofstream(dir / "tokenizer_config.json")
        << R"({"model_max_length": 8192, "tokenizer_class": "QWenTokenizer",
              "auto_map": {"AutoTokenizer": ["tokenization_qwen.QWenTokenizer", null]}})";
    const auto tokenizer = lm::Tokenizer::fromFolder(dir);
    EXPECT_EQ(tokenizer.encode("Hello world"), tinyTokenizer().encode("Hello world"));
    EXPECT_EQ(tokenizer.eosTokenId(), kRanks);

    // Broken ranks are reported by the file's name.
    std::ofstream(dir / "qwen.tiktoken") << "YQ== 0\nnot base64! 1\n";
    try {
        lm::Tokenizer::fromFolder(dir);
        FAIL() << "a broken qwen.tiktoken loaded";
    } catch (const lm::TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("qwen.tiktoken: line 2"), std::string::npos) << e.what();
    }
    fs::remove_all(dir);
}

TEST(QwenTiktokenTest, BrokenRanksAreNamedErrors)
{
    // Every byte once, as the family's file has them, so each case breaks one thing.
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        // Base64 of one byte: two digits and "==".
        static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // The first digit holds the upper six bits and the second the lower two, shifted up to the
        // top of its six. For b = 97, 97 >> 2 is 24 (Y) and (97 & 3) << 4 is 16 (Q), giving
        // "YQ==".
        bytes += std::string{digits[b >> 2], digits[(b & 3) << 4], '=', '='} + " " + std::to_string(b) + "\n";
    }
    ASSERT_NO_THROW(lm::Tokenizer::fromQwenTiktoken(bytes));
    // Blank lines, CRLF endings and spaces around the fields are accepted. "YWI=" is "ab", a token
    // the single bytes do not include yet.
    ASSERT_NO_THROW(lm::Tokenizer::fromQwenTiktoken(bytes + "\r\n  YWI= 256  \r\n"));

    // One broken file and a part of the message it must raise; the name only labels a failure.
    struct Case {
        const char* name;
        std::string file;
        const char* message;
    };
    // Each added line is wrong in one way. "YWJ=" leaves a set bit in the padding, where "YWI="
    // has zeros. Rank 257 after 0..255 leaves 256 open. The case without byte 0x00 gives its rank
    // 0 to "ab", so the ranks stay complete and only the byte is lacking. The last file is one
    // byte over 64 MiB.
    const std::vector<Case> cases = {
        {"empty", "", "no tokens"},
        {"one field", bytes + "YWI=\n", "line 257: expected a base64 token"},
        {"three fields", bytes + "YWI= 256 7\n", "line 257: expected a base64 token"},
        {"bad base64 digit", bytes + "YW*= 256\n", "line 257: the token is not valid base64"},
        {"bad base64 length", bytes + "YWI 256\n", "line 257: the token is not valid base64"},
        {"stray bits", bytes + "YWJ= 256\n", "line 257: the token is not valid base64"},
        {"rank not a number", bytes + "YWI= x1\n", "line 257: the rank is not a token id"},
        {"negative rank", bytes + "YWI= -1\n", "line 257: the rank is not a token id"},
        {"rank too large", bytes + "YWI= 99999999\n", "line 257: the rank is not a token id"},
        {"rank twice", bytes + "YWI= 255\n", "line 257: rank 255 is given twice"},
        {"token twice", bytes + "YQ== 256\n", "line 257: the token of rank 256 is given twice"},
        {"gap", bytes + "YWI= 257\n", "the ranks are not 0..256 (1 missing)"},
        {"byte missing", bytes.substr(bytes.find('\n') + 1) + "YWI= 0\n", "no token for the byte 0x00"},
        {"too large", std::string((64u << 20) + 1, '\n'), "too large"},
    };
    for (const auto& c : cases) {
        try {
            lm::Tokenizer::fromQwenTiktoken(c.file);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const lm::TokenizerError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

} // namespace
