// Broken tokenizer files fail with an error that names the broken part, never a crash.
#include "lm/tokenizer/Tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Loads deliberately broken tokenizer and config texts and checks that the TokenizerError message
// points at the faulty part. Each row pairs the two texts with a fragment the message must
// contain, and one loop runs all rows. A row that loads, or fails with other wording, is reported
// under its name while the loop goes on to the next. A separate test does the same for a folder
// that does not exist.
struct Case {
    const char* name;
    const char* tokenizer;
    const char* config;
    // Only a fragment of the message, so the wording around it can change without breaking the
    // row.
    const char* message;
};

// A macro rather than a constant, because adjacent string literals join at compile time. It has no
// braces and no trailing comma, so it must come last in the object: "{" MODEL "}" is a complete
// file, and a broken member goes in front followed by a comma.
#define MODEL R"("model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]})"

TEST(TokenizerLoadErrorTest, NamesTheBrokenPart)
{
    // Each row is meant to have one fault, so that the expected fragment can come from nothing
    // else. Indexes in messages count from zero: the bad pre-tokenizer follows a valid one and is
    // reported as pretokenizers[1]. Ids are tried below zero, at 2147483647, which still fits 32
    // bits, and at 4294967296, which cut to 32 bits would become 0, so the range has to be checked
    // before narrowing. The empty vocabulary is refused even when an added token supplies an id.
    const std::vector<Case> cases = {
        {"not JSON", "{\"model\": ", "", "not valid JSON"},
        {"not an object", "[1, 2]", "", "expected an object"},
        {"no model", R"({"normalizer": null})", "", "model: missing"},
        {"unknown model", R"({"model": {"type": "WordPiece", "vocab": {}}})", "",
         "unknown model \"WordPiece\""},
        {"unknown normalizer", "{\"normalizer\": {\"type\": \"Fancy\"}, " MODEL "}", "",
         "unknown normalizer \"Fancy\""},
        {"unknown pre-tokenizer in a sequence",
         "{\"pre_tokenizer\": {\"type\": \"Sequence\", \"pretokenizers\": [{\"type\": \"WhitespaceSplit\"}, "
         "{\"type\": \"Odd\"}]}, " MODEL "}",
         "", "pretokenizers[1].type: unknown pre-tokenizer \"Odd\""},
        {"unknown decoder", "{\"decoder\": {\"type\": \"Mystery\"}, " MODEL "}", "",
         "unknown decoder \"Mystery\""},
        {"unknown post-processor", "{\"post_processor\": {\"type\": \"Other\"}, " MODEL "}", "",
         "unknown post-processor"},
        {"unknown split behavior",
         "{\"pre_tokenizer\": {\"type\": \"Split\", \"pattern\": {\"String\": \" \"}, \"behavior\": "
         "\"Sideways\"}, " MODEL "}",
         "", "unknown split behavior \"Sideways\""},
        {"regex that does not compile",
         "{\"pre_tokenizer\": {\"type\": \"Split\", \"pattern\": {\"Regex\": \"(a\"}, \"behavior\": "
         "\"Isolated\"}, " MODEL "}",
         "", "does not compile"},
        {"merge of unknown tokens", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a z"]}})", "",
         "merges[0]"},
        {"malformed merge", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [42]}})", "",
         "merges[0]"},
        {"negative id", R"({"model": {"type": "BPE", "vocab": {"a": -3}, "merges": []}})", "",
         "out of range"},
        {"id too large to size tables by",
         R"({"model": {"type": "BPE", "vocab": {"a": 2147483647}, "merges": []}})", "", "out of range"},
        {"added token id too large",
         "{\"added_tokens\": [{\"id\": 4294967296, \"content\": \"<x>\"}], " MODEL "}", "",
         "added_tokens[0].id"},
        {"empty BPE vocabulary", R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})", "",
         "model.vocab: empty vocabulary"},
        {"empty BPE vocabulary with added tokens",
         R"({"added_tokens": [{"id": 0, "content": "<s>", "special": true}], "model": {"type": "BPE", "vocab": {}, "merges": []}})",
         "", "model.vocab: empty vocabulary"},
        {"id given twice", R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 0}, "merges": []}})", "",
         "given twice"},
        {"vocab of the wrong type", R"({"model": {"type": "BPE", "vocab": [1], "merges": []}})", "",
         "model.vocab: expected an object"},
        {"unknown unk token",
         R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [], "unk_token": "<unk>"}})", "",
         "unk_token"},
        {"added token without content", "{\"added_tokens\": [{\"id\": 5}], " MODEL "}", "",
         "added_tokens[0].content: missing"},
        {"added token content twice",
         "{\"added_tokens\": [{\"id\": 5, \"content\": \"<x>\"}, {\"id\": 6, \"content\": \"<x>\"}], " MODEL
         "}",
         "", "added_tokens[1]: \"<x>\" is added twice"},
        {"unigram unk id outside", R"({"model": {"type": "Unigram", "unk_id": 7, "vocab": [["a", -1.0]]}})",
         "", "unk_id"},
        {"unigram entry malformed", R"({"model": {"type": "Unigram", "vocab": [["a"]]}})", "", "vocab[0]"},
        {"precompiled table that is no table",
         "{\"normalizer\": {\"type\": \"Precompiled\", \"precompiled_charsmap\": \"AAAA/w==\"}, " MODEL "}",
         "", "precompiled_charsmap"},
        {"config not JSON", "{" MODEL "}", "{", "tokenizer_config.json: not valid JSON"},
        {"config names an unknown token", "{" MODEL "}", R"({"eos_token": "</s>"})", "eos_token"},
        {"config added token with a bad key", "{" MODEL "}",
         R"({"added_tokens_decoder": {"x": {"content": "y"}}})", "added_tokens_decoder.x"},
    };
    for (const auto& c : cases) {
        // The try sits inside the loop so that one refusal does not end the run. Another exception
        // type is not caught here and fails the whole test.
        try {
            lm::Tokenizer::fromJson(c.tokenizer, c.config);
            // Reached only when loading returned. ADD_FAILURE records the problem without leaving
            // the test, so later rows still run.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const lm::TokenizerError& e) {
            // find returns npos when the fragment is absent, and the full message is then printed
            // for comparison.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": message was: " << e.what();
        }
    }
}

TEST(TokenizerLoadErrorTest, MissingFolderNamesTheFile)
{
    try {
        lm::Tokenizer::fromFolder("/nonexistent/model");
        // FAIL returns from the test at once, which is fine here as nothing follows.
        FAIL() << "loaded";
    } catch (const lm::TokenizerError& e) {
        // The full path is expected, with the file name joined to the folder, so the user sees
        // which file was looked for.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/model/tokenizer.json"), std::string::npos)
            << e.what();
    }
}

} // namespace
