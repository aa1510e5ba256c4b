/*
 * Checks the generated byte-level BPE tokenizer, mostly by writing a tiny model and parsing the
 * tokenizer.json found on disk. The tests go from the byte symbols, vocabulary, merges and added
 * token ids to the fixed pipeline and the tokenizer config. The last one hands a written folder to
 * a Node script and depends on an npm package installed beforehand.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <set>

#include "TempFolder.h"
#include "tiny_models/ByteLevelTokenizer.h"
#include "tiny_models/TinyModel.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The tokenizer as a loader sees it: parsed back from the written file.
json written_tokenizer(int merges) {
  tiny_models::testing::TempFolder tmp;
  tiny_models::ModelOptions o;
  o.bpe_merges = merges;
  o.num_hidden_layers = 1;
  tiny_models::write_tiny_model(o, tmp.path());
  // The parsed copy outlives the folder, which is removed on return.
  return json::parse(tiny_models::testing::read_all(tmp / "tokenizer.json"));
}

TEST(ByteLevelTokenizer, ByteSymbolsFollowTheByteLevelMapping) {
  // Printable bytes keep their own character, the others get U+0100 and up in byte order. 0x00 to
  // 0x20 take the first 33, so 0x7F becomes 256 + 33 = U+0121. 0x7F to 0xA0 take 34 more, which
  // puts 0xAD at 256 + 67 = U+0143.
  const struct {
    int byte;
    const char* symbol;
  } cases[] = {
      {'a', "a"},       {'!', "!"},       {'~', "~"},       {0x00, "\u0100"},
      {' ', "\u0120"},  {'\n', "\u010A"}, {0x7F, "\u0121"}, {0xA0, "\u0142"},
      {0xAD, "\u0143"}, {0xA1, "\u00A1"}, {0xFF, "\u00FF"},
  };
  const auto& symbols = tiny_models::byte_symbols();
  for (const auto& c : cases) EXPECT_EQ(symbols[c.byte], c.symbol) << "byte " << c.byte;
  // No two bytes may share a symbol, or decoding could not recover the byte.
  EXPECT_EQ(std::set<std::string>(symbols.begin(), symbols.end()).size(), 256u);
}

TEST(ByteLevelTokenizer, VocabularyCoversEveryByteAndEveryMergeIsBuildable) {
  const json t = written_tokenizer(200);
  const json& vocab = t["model"]["vocab"];
  const json& merges = t["model"]["merges"];

  // Ids are 0..n-1 without gaps or repeats.
  std::set<int> ids;
  for (const auto& [_, id] : vocab.items()) ids.insert(id.get<int>());
  ASSERT_EQ(ids.size(), vocab.size());
  // With n distinct ids, none negative, a largest id of n - 1 leaves no room for a gap.
  EXPECT_EQ(*ids.rbegin(), int(vocab.size()) - 1);

  // Every byte has its symbol among the first 256 ids, so any text can be spelled.
  for (const auto& s : tiny_models::byte_symbols()) {
    ASSERT_TRUE(vocab.contains(s)) << s;
    // 256 distinct symbols below 256 fill that range, so merged tokens can only start at 256.
    EXPECT_LT(vocab[s].get<int>(), 256) << s;
  }

  EXPECT_EQ(merges.size(), 200u);
  std::set<std::string> seen;
  for (const auto& m : merges) {
    ASSERT_TRUE(m.is_array() && m.size() == 2) << m;
    const std::string left = m[0], right = m[1];
    EXPECT_TRUE(vocab.contains(left)) << left;
    EXPECT_TRUE(vocab.contains(right)) << right;
    // Applying the merge produces this token, so it needs an id of its own.
    EXPECT_TRUE(vocab.contains(left + right)) << left + right;
    // A space can separate the halves without ambiguity, because inside tokens the space byte is
    // spelled U+0120.
    EXPECT_TRUE(seen.insert(left + " " + right).second) << "repeated merge " << m;
  }
  // Learned from text that has spaces before words: the first merges join a space to a letter.
  EXPECT_EQ(merges[0][0], "\u0120");
}

TEST(ByteLevelTokenizer, AddedTokensFollowTheVocabularyWithTheirSpecialFlags) {
  const json t = written_tokenizer(50);
  // With 50 merges the vocabulary holds 256 + 50 = 306 tokens, so the added ones take ids 306 to
  // 310 and the tokenizer's size is 311.
  const int vocab = int(t["model"]["vocab"].size());
  const std::pair<const char*, bool> expected[] = {{"<|endoftext|>", true},
                                                   {"<|im_start|>", true},
                                                   {"<|im_end|>", true},
                                                   {"<think>", false},
                                                   {"</think>", false}};
  ASSERT_EQ(t["added_tokens"].size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const json& a = t["added_tokens"][i];
    EXPECT_EQ(a["content"], expected[i].first);
    EXPECT_EQ(a["id"], vocab + int(i));
    EXPECT_EQ(a["special"], expected[i].second) << expected[i].first;
    // A token in both lists would be counted twice in the size.
    EXPECT_FALSE(t["model"]["vocab"].contains(expected[i].first));
  }
  EXPECT_EQ(tiny_models::tokenizer_size(t), vocab + 5);
}

TEST(ByteLevelTokenizer, PipelineIsQwen2ByteLevel) {
  // Without merges only the 256 byte symbols remain, which isolates the fixed parts of the file.
  const json t = written_tokenizer(0);
  EXPECT_EQ(t["model"]["vocab"].size(), 256u);
  EXPECT_TRUE(t["model"]["merges"].empty());
  EXPECT_EQ(t["model"]["type"], "BPE");
  EXPECT_EQ(t["normalizer"]["type"], "NFC");
  const json& steps = t["pre_tokenizer"]["pretokenizers"];
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["type"], "Split");
  EXPECT_EQ(steps[0]["behavior"], "Isolated");
  // \p{N} has no repeat, so "12" becomes two pieces, while a run of letters stays whole together
  // with one leading space.
  EXPECT_EQ(steps[0]["pattern"]["Regex"],
            "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| "
            "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
  EXPECT_EQ(steps[1]["type"], "ByteLevel");
  // The Split step has already cut the text; ByteLevel's own pattern would cut it a second time.
  EXPECT_EQ(steps[1]["use_regex"], false);
  EXPECT_EQ(t["decoder"]["type"], "ByteLevel");
}

TEST(ByteLevelTokenizer, TokenizerConfigListsTheAddedTokens) {
  const json t = tiny_models::make_byte_level_tokenizer(10);
  const json c = tiny_models::make_tokenizer_config(t, 2048);
  // JSON object keys are strings, so the id is looked up as text. With 10 merges it is 256 + 10 +
  // 2 = 268.
  const std::string im_end = std::to_string(tiny_models::added_token_id(t, "<|im_end|>"));
  EXPECT_EQ(c["added_tokens_decoder"][im_end]["content"], "<|im_end|>");
  EXPECT_EQ(c["added_tokens_decoder"][im_end]["special"], true);
  EXPECT_EQ(c["added_tokens_decoder"].size(), 5u);
  EXPECT_EQ(c["eos_token"], "<|im_end|>");
  EXPECT_NE(c["chat_template"].get<std::string>().find("<|im_start|>"), std::string::npos);
}

// An independent tokenizer runtime (npm, installed by scripts/npm-fixtures.sh) loads the
// written files and encodes and decodes text through them.
TEST(ByteLevelTokenizer, AnotherTokenizerRuntimeRoundTripsTextThroughIt) {
  const char* build = std::getenv("QUORLIN_BUILD_DIR");
  const fs::path modules = fs::path(build ? build : DEFAULT_BUILD_DIR) / "npm" / "node_modules";
  if (!fs::exists(modules / "@lenml" / "tokenizers" / "package.json")) {
    // Skips only when the tools are absent. With npm and node present, a missing package fails the
    // test, so a forgotten install does not pass unnoticed.
    if (std::system("command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "node or npm is not installed, so the npm tokenizer runtime is absent";
    FAIL() << modules << " lacks @lenml/tokenizers: run scripts/npm-fixtures.sh";
  }
  tiny_models::testing::TempFolder tmp;
  tiny_models::ModelOptions o;
  o.num_hidden_layers = 1;
  tiny_models::write_tiny_model(o, tmp / "m");
  const std::string command = std::string("node '") + TOKENIZER_ROUNDTRIP_SCRIPT + "' '" +
                              (tmp / "m").string() + "' '" + modules.string() + "' >'" +
                              (tmp / "log").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, whose exit code means something only after a normal exit.
  // The script's output was sent to the log, which is shown on failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tiny_models::testing::read_all(tmp / "log");
}

}  // namespace
