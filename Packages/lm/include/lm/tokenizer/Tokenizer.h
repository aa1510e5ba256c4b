#pragma once

#include "lm/tokenizer/TokenizerError.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm {

// The vocabulary file of the first Qwen family, which ships no tokenizer.json.
inline constexpr const char* kQwenTiktokenFile = "qwen.tiktoken";

// A token added on top of the model's vocabulary and matched whole in the text
// before the model sees it (chat markers, <think>, ...).
struct AddedToken {
    std::int32_t id = 0;
    std::string content;
    bool special = false;    // a control marker, as opposed to text the model may write
    bool singleWord = false; // only matched as a whole word
    bool lstrip = false;     // swallows the whitespace on its left
    bool rstrip = false;     // swallows the whitespace on its right
    bool normalized = false; // matched in the normalized text rather than the raw one
};

// Bytes [begin, end) of a text.
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct EncodeOptions {
    // Put the model's BOS/EOS (its post-processor) around the ids.
    bool addSpecialTokens = false;
    // When false, added tokens marked special are left as plain text, so text from a
    // user cannot forge control markers; non-special added tokens are still matched.
    bool matchSpecialTokens = true;
    // Parts of the text (a rendered prompt's message contents) where special added
    // tokens are left as plain text even when matchSpecialTokens is set: a special token
    // is matched only where none of its bytes lie in one. Sorted, not overlapping; the
    // text must then be valid UTF-8, so that the offsets hold.
    std::vector<TextRange> untrustedRanges{};
};

// A tokenizer as described by tokenizer.json (and tokenizer_config.json beside it):
// normalizer, pre-tokenizer, BPE or Unigram model, decoder and added tokens; or by the
// first Qwen family's qwen.tiktoken.
// Encoding and decoding are safe from several threads at once.
class Tokenizer {
public:
    // Reads dir/tokenizer.json, or when the folder has none its qwen.tiktoken, and when
    // present dir/tokenizer_config.json.
    static Tokenizer fromFolder(const std::filesystem::path& dir);
    // configJson may be empty.
    static Tokenizer fromJson(std::string_view tokenizerJson, std::string_view configJson = {});
    // The first Qwen family's tokenizer: the ranks of a qwen.tiktoken file (byte-level BPE
    // whose ranks are the ids and the merge order), its split pattern and its special
    // tokens after the ranks. The end token is <|endoftext|> unless the config names one.
    static Tokenizer fromQwenTiktoken(std::string_view ranks, std::string_view configJson = {});

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // Text that is not valid UTF-8 is read with each malformed sequence as U+FFFD.
    std::vector<std::int32_t> encode(std::string_view text, const EncodeOptions& options = {}) const;

    // Ids the tokenizer does not know are left out. Text that decodes to malformed
    // UTF-8 has each malformed sequence as U+FFFD.
    std::string decode(std::span<const std::int32_t> ids, bool skipSpecialTokens = false) const;

    std::optional<std::int32_t> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(std::int32_t id) const;
    bool isSpecial(std::int32_t id) const;
    // One past the largest id, added tokens included.
    std::size_t vocabularySize() const;
    const std::vector<AddedToken>& addedTokens() const;

    // From tokenizer_config.json, when it names them.
    std::optional<std::int32_t> bosTokenId() const;
    std::optional<std::int32_t> eosTokenId() const;
    std::optional<std::int32_t> padTokenId() const;
    // The chat template: tokenizer_config.json's "chat_template", else the
    // chat_template.jinja or chat_template.json beside it (fromFolder only); empty when
    // the model has none.
    const std::string& chatTemplate() const;
    // The special tokens tokenizer_config.json names by role (bos_token, eos_token,
    // unk_token, ...), as their texts, in the file's order.
    const std::vector<std::pair<std::string, std::string>>& namedTokens() const;

private:
    struct Impl;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    static void readConfig(Impl& impl, std::string_view configJson);
    std::unique_ptr<Impl> m_impl;
};

} // namespace lm
