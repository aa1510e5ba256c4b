#pragma once
// A small byte-level BPE tokenizer of the Qwen2 / GPT-2 kind, made deterministically:
// the 256 byte symbols, merges learned from a fixed English text, and the chat tokens.

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tiny_models {

// The printable symbol byte-level BPE uses for each byte (UTF-8): printable Latin-1
// bytes stand for themselves, the others for U+0100 onwards in byte order.
const std::array<std::string, 256>& byte_symbols();

// The pre-tokenizer's split pattern (Qwen2's).
extern const char* const kQwen2SplitPattern;

// A complete tokenizer.json with `merges` merges at most (fewer when the text runs out
// of pairs). Ids: byte symbols 0..255, then merges in order, then the added tokens
// <|endoftext|>, <|im_start|>, <|im_end|> (special), <think>, </think> (not special).
nlohmann::json make_byte_level_tokenizer(int merges);

// The tokenizer_config.json that goes with a tokenizer.json (added tokens, chat template,
// eos "<|im_end|>", pad "<|endoftext|>").
nlohmann::json make_tokenizer_config(const nlohmann::json& tokenizer, int model_max_length);

// The first Qwen family's files: the vocabulary of a byte-level tokenizer.json as a
// qwen.tiktoken (each token's bytes in base64, a space and its id as its rank, in id
// order; added tokens left out), and the tokenizer_config.json that family ships, which
// names no tokens and has no chat template.
std::string make_tiktoken_ranks(const nlohmann::json& tokenizer);
nlohmann::json make_qwen_tiktoken_config(int model_max_length);
// The first Qwen family's special tokens after the ranks: <|endoftext|>, <|im_start|>,
// <|im_end|>, <|extra_0|>..<|extra_204|>.
inline constexpr int kQwenSpecialTokens = 208;

// Largest id in the vocabulary or the added tokens, plus one.
int tokenizer_size(const nlohmann::json& tokenizer);
// The id of an added token, or -1.
int added_token_id(const nlohmann::json& tokenizer, const std::string& content);

}  // namespace tiny_models
