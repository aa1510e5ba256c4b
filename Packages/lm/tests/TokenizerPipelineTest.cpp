// The steps of the pipeline on small inputs whose right answer is known by hand.
#include "Decoder.h"
#include "Normalizer.h"
#include "PreTokenizer.h"
#include "lm/tokenizer/Regex.h"
#include "lm/tokenizer/Tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using Pieces = std::vector<std::string>;

// Checks the tokenizer's steps one at a time and then together. Tables of small cases build a
// pre-tokenizer, normalizer or decoder from a JSON config, run it and compare the outcome with a
// hand-written answer; the regex wrapper is checked for its byte offsets. The later tests load
// whole tokenizers from JSON text, most of them from one small BPE vocabulary, and cover added
// tokens, config, special tokens, decoding and use from several threads.
struct PreTokenizerCase {
    const char* name;
    const char* config;
    const char* input;
    Pieces expected;
};

// In the Llama 3 case the digits of 12345 split as 123 and 45, since a number run takes at most
// three. The space before them stands alone: the letter and punctuation branches cannot take it
// before a digit, and the look-ahead refuses it because a non-space follows, which leaves the last
// branch. In the byte-level cases every byte becomes one visible character, so é, two bytes long,
// comes out as two.
TEST(PreTokenizerTest, SplitsAsConfigured)
{
    // The split behaviors differ in where a matched dash goes. Merging with the previous piece
    // turns a-b--c into a-, b-, - and c: the second dash finds another match before it, not text,
    // and stays alone, as does a dash at the very start. Merging with the next mirrors this, so a
    // dash at the end stays alone. Contiguous joins neighbouring dashes into one piece. With
    // invert the matches count as the text and everything between them as the separator, so
    // Removed keeps just 12 and 345.
    const std::vector<PreTokenizerCase> cases = {
        {"isolated",
         R"({"type":"Split","pattern":{"String":"-"},"behavior":"Isolated"})",
         "a-b--c",
         {"a", "-", "b", "-", "-", "c"}},
        {"removed",
         R"({"type":"Split","pattern":{"String":"-"},"behavior":"Removed"})",
         "-a-b--c-",
         {"a", "b", "c"}},
        {"merged with previous",
         R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious"})",
         "-a-b--c",
         {"-", "a-", "b-", "-", "c"}},
        {"merged with next",
         R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext"})",
         "a-b--c-",
         {"a", "-b", "-", "-c", "-"}},
        {"contiguous",
         R"({"type":"Split","pattern":{"String":"-"},"behavior":"Contiguous"})",
         "a-b--c",
         {"a", "-", "b", "--", "c"}},
        {"inverted regex keeps the matches",
         R"({"type":"Split","pattern":{"Regex":"\\d+"},"behavior":"Removed","invert":true})",
         "ab12cd345",
         {"12", "345"}},
        {"regex with unicode classes",
         R"({"type":"Split","pattern":{"Regex":"\\p{L}+|\\p{N}"},"behavior":"Isolated"})",
         "héllo42 日本",
         {"héllo", "4", "2", " ", "日本"}},
        {"llama 3 pattern: contractions any case, digits in threes",
         R"({"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},"behavior":"Isolated"})",
         "I'M 12345 ok  \n\nx",
         {"I", "'M", " ", "123", "45", " ok", "  \n\n", "x"}},
        {"metaspace always",
         R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})",
         "Hey  you",
         {"▁Hey", "▁", "▁you"}},
        {"metaspace without split",
         R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":false})",
         "Hey you",
         {"▁Hey▁you"}},
        {"metaspace never",
         R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"never","split":false})",
         "Hey you",
         {"Hey▁you"}},
        {"byte level maps space and newline",
         R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":true})",
         "Hi there\n",
         {"Hi", "Ġthere", "Ċ"}},
        {"byte level prefix space",
         R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":false})",
         "é",
         {"ĠÃ©"}},
        {"whitespace split", R"({"type":"WhitespaceSplit"})", "  a\tbc \n d ", {"a", "bc", "d"}},
        {"digits one by one",
         R"({"type":"Digits","individual_digits":true})",
         "ab123",
         {"ab", "1", "2", "3"}},
        {"sequence",
         R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":false}]})",
         "x12 34y",
         {"x", "12", "34", "y"}},
    };
    for (const auto& c : cases) {
        const auto pre = lm::makePreTokenizer(json::parse(c.config), "pre_tokenizer");
        Pieces pieces{c.input};
        // The list is edited in place, each step splitting the pieces it finds. The flag says that
        // the first piece begins the text.
        pre->split(pieces, true);
        EXPECT_EQ(pieces, c.expected) << c.name;
    }
}

TEST(PreTokenizerTest, LongRunsAreSplitWithoutLosingText)
{
    // Runs of a megabyte, with a look-ahead pattern, come out whole.
    const auto pre = lm::makePreTokenizer(
        json::parse(
            R"({"type":"Split","pattern":{"Regex":"\\s+(?!\\S)|\\s+|\\p{L}+|[^\\s\\p{L}]+"},"behavior":"Isolated"})"),
        "p");
    // In the first text the greedy run takes all 1048576 spaces, sees the x and backs off by one,
    // so the look-ahead branch yields 1048575 spaces and the plain whitespace branch the last one.
    // A matcher that gave up on long runs would lose or garble text here.
    for (const std::string& text : {std::string(1 << 20, ' ') + "x", std::string(1 << 20, 'a'),
                                    "a" + std::string(1 << 19, '\n') + "!" + std::string(1 << 19, '?')}) {
        Pieces pieces{text};
        pre->split(pieces, true);
        std::string joined;
        for (const auto& p : pieces)
            joined += p;
        EXPECT_EQ(joined.size(), text.size());
        // A plain truth check, because EXPECT_EQ would print both megabyte strings on a mismatch.
        EXPECT_TRUE(joined == text);
    }
}

TEST(PreTokenizerTest, MetaspaceFirstSchemePrependsOnlyAtTheStartOfTheText)
{
    const auto pre = lm::makePreTokenizer(
        json::parse(R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":false})"), "p");
    Pieces first{"a b"};
    pre->split(first, true);
    Pieces later{"a b"};
    // With false the piece counts as a continuation: its space is still replaced, but nothing is
    // put in front.
    pre->split(later, false);
    EXPECT_EQ(first, Pieces{"▁a▁b"});
    EXPECT_EQ(later, Pieces{"a▁b"});
}

struct NormalizerCase {
    const char* name;
    const char* config;
    const char* input;
    const char* expected;
};

TEST(NormalizerTest, RewritesAsConfigured)
{
    // Composed and decomposed letters look the same in an editor, so those cases are written as
    // bytes: e followed by the combining accent CC 81 must become the single letter C3 A9, and
    // back. Stripping accents needs NFD first, because in the composed form there is no separate
    // mark to remove. The regex case needs two or more spaces, so the single space before c is
    // left as it was.
    const std::vector<NormalizerCase> cases = {
        {"NFC composes", R"({"type":"NFC"})", "e\xCC\x81", "\xC3\xA9"},
        {"NFKC folds compatibility forms", R"({"type":"NFKC"})", "\xEF\xAC\x81 \xEF\xBC\x94", "fi 4"},
        {"NFD decomposes", R"({"type":"NFD"})", "\xC3\xA9", "e\xCC\x81"},
        {"lowercase", R"({"type":"Lowercase"})", "ÀB Ω", "àb ω"},
        {"prepend", R"({"type":"Prepend","prepend":"▁"})", "x", "▁x"},
        {"prepend leaves empty text empty", R"({"type":"Prepend","prepend":"▁"})", "", ""},
        {"replace string", R"({"type":"Replace","pattern":{"String":" "},"content":"▁"})", "a b  c",
         "a▁b▁▁c"},
        {"replace regex", R"({"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "})", "a   b c",
         "a b c"},
        {"strip both", R"({"type":"Strip","strip_left":true,"strip_right":true})", " \t a b \n", "a b"},
        {"strip accents after NFD",
         R"({"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"StripAccents"}]})", "café", "cafe"},
    };
    for (const auto& c : cases) {
        const auto normalizer = lm::makeNormalizer(json::parse(c.config), "normalizer");
        EXPECT_EQ(normalizer->normalize(c.input), c.expected) << c.name;
    }
}

struct DecoderCase {
    const char* name;
    const char* config;
    Pieces tokens;
    const char* expected;
};

TEST(DecoderTest, JoinsTokensAsConfigured)
{
    // The order of the four steps matters. The marker becomes a space, byte tokens become
    // characters, Fuse joins everything into one string, and Strip then takes at most one space
    // from its front. Without Fuse, Strip would see each token separately and remove the spaces
    // between words too.
    const char* sentencePiece =
        R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
        {"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})";
    // The byte tokens F0 9F 98 80 only form the emoji when taken together, and the two halves of é
    // likewise arrive in separate tokens. An incomplete pair, E2 82, gives one replacement
    // character per byte. The word suffix turns into a space except on the last token. Characters
    // outside the byte-level alphabet pass through unchanged.
    const std::vector<DecoderCase> cases = {
        {"byte level", R"({"type":"ByteLevel"})", {"Hi", "Ġthere", "Ċ"}, "Hi there\n"},
        {"byte level multi-byte across tokens", R"({"type":"ByteLevel"})", {"Ã", "©"}, "é"},
        {"byte level leaves foreign tokens alone", R"({"type":"ByteLevel"})", {"日本", "Ġx"}, "日本 x"},
        {"sentencepiece with byte fallback",
         sentencePiece,
         {"▁Hello", "▁", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"},
         "Hello 😀"},
        {"a lone byte is a replacement character",
         sentencePiece,
         {"▁a", "<0xE2>", "<0x82>", "▁b"},
         "a\xEF\xBF\xBD\xEF\xBF\xBD b"},
        {"strip only the first space", sentencePiece, {"▁▁x"}, " x"},
        {"metaspace",
         R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always"})",
         {"▁Hey", "▁you"},
         "Hey you"},
        {"word suffix",
         R"({"type":"BPEDecoder","suffix":"</w>"})",
         {"hel", "lo</w>", "you</w>"},
         "hello you"},
        // Byte-level tokens may hold half a character; the regex leaves those bytes alone.
        {"regex replace after byte level",
         R"({"type":"Sequence","decoders":[{"type":"ByteLevel"},
            {"type":"Replace","pattern":{"Regex":"."},"content":"x"}]})",
         {"a", "ð", "Ł"},
         "x\xF0\x9F"},
    };
    for (const auto& c : cases) {
        const auto decoder = lm::makeDecoder(json::parse(c.config), "decoder");
        // Decoding changes the list in place, so it works on a copy of the constant case.
        Pieces tokens = c.tokens;
        decoder->decode(tokens);
        std::string text;
        // A decoder may leave one string or several, so the pieces are joined before comparing.
        for (const auto& t : tokens)
            text += t;
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST(RegexTest, MalformedBytesAreNeverPartOfAMatch)
{
    struct Case {
        const char* pattern;
        std::string text;
        // Byte offsets with the end excluded, not character positions.
        std::vector<std::pair<std::size_t, std::size_t>> matches;
    };
    // Some texts are split into two literals because a hex escape takes every hex digit that
    // follows, and b, c and d are such digits. In the last case the stray byte at offset 2 ends
    // the run of letters, which gives 0 to 2 and 3 to 5.
    const std::vector<Case> cases = {
        {".", "\xF0", {}},
        {".", "a\xF0", {{0, 1}}},
        {"[^a]",
         "\xE2\x82"
         "b",
         {{2, 3}}},
        {"\\X",
         "\xF0\x9F"
         "\xC3\xA9",
         {{2, 4}}},
        {"\\p{L}+",
         "ab\xFF"
         "cd",
         {{0, 2}, {3, 5}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        for (const auto& m : lm::Regex(c.pattern).findAll(c.text))
            found.emplace_back(m.begin, m.end);
        // Only the length is printed, since the text itself is not valid UTF-8.
        EXPECT_EQ(found, c.matches) << c.pattern << " on " << c.text.size() << " bytes";
    }
}

// A character-level BPE whose merges make "ab" and "abc"; added tokens with flags.
const char* const kSmallBpe = R"({
  "normalizer": null,
  "pre_tokenizer": {"type": "WhitespaceSplit"},
  "model": {"type": "BPE", "unk_token": "<unk>", "fuse_unk": true,
            "vocab": {"<unk>": 0, "a": 1, "b": 2, "c": 3, "ab": 4, "abc": 5, "bc": 6},
            "merges": ["a b", "ab c", "b c"]},
  "added_tokens": [
    {"id": 10, "content": "<ctl>", "special": true, "normalized": false},
    {"id": 11, "content": "[L]", "special": false, "normalized": false, "lstrip": true},
    {"id": 12, "content": "[R]", "special": false, "normalized": false, "rstrip": true},
    {"id": 13, "content": "w", "special": false, "normalized": false, "single_word": true},
    {"id": 14, "content": "<ctl>x", "special": false, "normalized": false}
  ],
  "decoder": null
})";

TEST(TokenizerTest, AddedTokensAndMerges)
{
    const auto tokenizer = lm::Tokenizer::fromJson(kSmallBpe);
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::int32_t> ids;
    };
    // Merges go by rank, not from left to right: in bcab the pair a b comes first in the list,
    // then b c, giving 6 and 4. In zzab both unknown letters share one id 0 because fuse_unk is
    // set. At <ctl>xab two added tokens match and the longer, 14, wins. The w in awb has letters
    // on both sides, so it is ordinary unknown text, while the one standing alone is token 13.
    const std::vector<Case> cases = {
        {"ranked merges", "abc", {5}},
        {"a merge of the right pair first", "bcab", {6, 4}},
        {"unknown characters fuse", "zzab", {0, 4}},
        {"special token", "ab<ctl>c", {4, 10, 3}},
        {"longest added token at a place", "<ctl>xab", {14, 4}},
        {"lstrip swallows the space before", "ab  [L]c", {4, 11, 3}},
        {"rstrip swallows the space after", "ab[R]  c", {4, 12, 3}},
        {"single word inside a word is text", "awb w", {1, 0, 2, 13}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.name;

    // The c inside the marker is in the vocabulary, so it splits the unknown characters into two
    // runs, < and tl>, each giving one 0.
    EXPECT_EQ(tokenizer.encode("ab<ctl>c", {.matchSpecialTokens = false}),
              (std::vector<std::int32_t>{4, 0, 3, 0, 3}))
        << "the special marker is plain text: < c t l > with the unknown runs fused";
    EXPECT_EQ(tokenizer.encode("<ctl>xab", {.matchSpecialTokens = false}), (std::vector<std::int32_t>{14, 4}))
        << "non-special added tokens are still matched";
    EXPECT_TRUE(tokenizer.isSpecial(10));
    EXPECT_FALSE(tokenizer.isSpecial(14));
    // One more than the highest id, 14, not the number of entries: ids 7 to 9 are unused and there
    // are only 12 tokens.
    EXPECT_EQ(tokenizer.vocabularySize(), 15u);
}

TEST(TokenizerTest, InvalidUtf8InputIsReadAsReplacementCharacters)
{
    const auto tokenizer = lm::Tokenizer::fromJson(R"({
      "model": {"type": "BPE", "vocab": {"a": 0, "\uFFFD": 1}, "merges": []},
      "decoder": null})");
    // The stray FF gives one replacement character and the cut-off sequence E2 82 another, so
    // three bad bytes become two ids. This differs from the byte-fallback decoder, which writes
    // one per byte. The literal is split because a would extend the hex escape.
    EXPECT_EQ(tokenizer.encode("a\xFF\xE2\x82"
                               "a"),
              (std::vector<std::int32_t>{0, 1, 1, 0}));
}

TEST(TokenizerTest, ConfigGivesNamedTokensAndExtraAddedTokens)
{
    // The end token abc is an ordinary vocabulary entry, not an added token, and its id is found
    // all the same. The default template is listed second on purpose, so taking the first in the
    // list would fail.
    const auto tokenizer = lm::Tokenizer::fromJson(kSmallBpe, R"({
      "bos_token": {"content": "<ctl>"}, "eos_token": "abc", "pad_token": null,
      "added_tokens_decoder": {"20": {"content": "<extra>", "special": true}},
      "chat_template": [{"name": "tool_use", "template": "T"}, {"name": "default", "template": "D"}]})");
    EXPECT_EQ(tokenizer.bosTokenId(), 10);
    EXPECT_EQ(tokenizer.eosTokenId(), 5);
    // A null in the config means no such token, which must stay distinct from id 0.
    EXPECT_FALSE(tokenizer.padTokenId().has_value());
    // Token 20 exists only in the config, so matching it in text shows that both sources of added
    // tokens are merged.
    EXPECT_EQ(tokenizer.encode("a<extra>"), (std::vector<std::int32_t>{1, 20}));
    EXPECT_EQ(tokenizer.chatTemplate(), "D");
}

TEST(TokenizerTest, PostProcessorAddsBosOnlyWhenAsked)
{
    const auto tokenizer = lm::Tokenizer::fromJson(R"({
      "model": {"type": "BPE", "vocab": {"<s>": 0, "a": 1}, "merges": []},
      "post_processor": {"type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
        "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]}}}})");
    // Without the option the template is not applied, so callers that want the begin token must
    // ask for it.
    EXPECT_EQ(tokenizer.encode("a"), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(tokenizer.encode("a", {.addSpecialTokens = true}), (std::vector<std::int32_t>{0, 1}));
}

TEST(TokenizerTest, DecodeSkipsSpecialTokensOnRequestAndUnknownIdsAlways)
{
    const auto tokenizer = lm::Tokenizer::fromJson(kSmallBpe);
    // The last two ids lie beyond each end of the table, so both bounds need a check before the
    // lookup.
    const std::vector<std::int32_t> ids{4, 10, 3, 999999, -1};
    EXPECT_EQ(tokenizer.decode(ids), "ab<ctl>c");
    // With the flag set, the special token 10 is left out and its neighbours ab and c join
    // directly.
    EXPECT_EQ(tokenizer.decode(ids, true), "abc");
}

TEST(TokenizerTest, EncodingFromSeveralThreadsAgreesWithOneThread)
{
    // The per-piece cache is shared; results must not depend on who filled it.
    const auto tokenizer = lm::Tokenizer::fromJson(kSmallBpe);
    const std::vector<std::string> texts = {"abc bcab zzab", "ab<ctl>c abc", "<ctl>xab awb w",
                                            "bc bc bc abc"};
    // Each answer comes from a new tokenizer on one thread, which leaves the shared one untouched
    // until the workers start.
    std::vector<std::vector<std::int32_t>> expected;
    for (const auto& t : texts)
        expected.push_back(lm::Tokenizer::fromJson(kSmallBpe).encode(t));
    // One counter per worker, each written by its own thread, so no lock is needed. They must stay
    // whole ints, as the packed bits of a vector of bool would share bytes between threads.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        // The worker number is captured by value because the loop variable changes while the
        // thread runs.
        threads.emplace_back([&, w] {
            for (int round = 0; round < 2000; ++round) {
                // Worker w begins at text w and all step through the list, so they meet uncached
                // pieces in different orders.
                const std::size_t k = static_cast<std::size_t>(round + w) % texts.size();
                if (tokenizer.encode(texts[k]) != expected[k])
                    ++mismatches[w];
            }
        });
    }
    // Joining comes before the counters are read and before the locals that the threads refer to
    // go away.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

} // namespace
