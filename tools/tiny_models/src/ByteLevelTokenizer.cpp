/*
 * Builds a small byte-level BPE tokenizer as tokenizer.json data, learning its merges from a text
 * fixed in the code so that the same merge limit gives the same result. The training text is split
 * into pieces, each byte becomes a printable symbol, and frequent neighbouring symbols are joined
 * one pair at a time. One running counter hands out ids: byte symbols first, then merged tokens,
 * then the added tokens. The remaining functions read such JSON back to derive the tokenizer
 * config, the id count, one added token's id, or a tiktoken rank file. The byte table is shared by
 * learning, vocabulary and rank export, so a change to it alters all three.
 */
#include "tiny_models/ByteLevelTokenizer.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>
#include <vector>

namespace tiny_models {

// This regex goes into the generated tokenizer.json, while pre_tokenize imitates it by hand for
// learning the merges. Change the two together, or merges will be learned on pieces the finished
// tokenizer never produces.
const char* const kQwen2SplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

namespace {

// Encodes up to three bytes, so `cp` must be below 0x10000. The byte table needs at most U+0143,
// and U+0120 (the space's symbol) comes out as the two bytes C4 A0.
std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// Accepts 188 byte values. The 68 left out are the controls, the space, 0x7F to 0xA0 and the soft
// hyphen 0xAD, which would be invisible or ambiguous as vocabulary text.
bool printable_latin1(int b) {
  return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}

// Bytes in vocabulary order: the printable ones first, then the rest.
std::vector<int> byte_order() {
  // A byte's position here becomes its token id: '!' gets 0, byte 0 gets 188 after the 188
  // printable ones, and the space gets 188 + 32 = 220.
  std::vector<int> order;
  for (int b = 0; b < 256; ++b)
    if (printable_latin1(b)) order.push_back(b);
  for (int b = 0; b < 256; ++b)
    if (!printable_latin1(b)) order.push_back(b);
  return order;
}

// Fixed training text: the merges depend on nothing else.
const char* const kTrainingText =
    "The quick brown fox jumps over the lazy dog. A small model learns the shape of a "
    "language from the text it reads: the words that come often, the pieces they share, "
    "and the order in which they appear. It's not much, but it's enough for a test.\n"
    "When the user asks a question, the assistant thinks for a while and then answers. "
    "They'll talk about the weather, the news, the time of day and the things they "
    "remember. We've seen that the same words return again and again: the, and, of, to, "
    "in, that, is, it, for, on, with, as, was, at, by, this, from, they, we, you.\n"
    "Numbers such as 1, 2, 3, 10, 42 and 2024 are split digit by digit. Punctuation (like "
    "this!) stays apart from the letters; quotes \"such as these\" too.\n"
    "    Indented lines keep their spaces, and blank lines\n\nare kept as well.\n"
    "Hello, world! Hello again, world. How are you today? I'm fine, thank you, and you?\n"
    "def main():\n    return 0\n";

// These classes know ASCII only. A byte is exactly one of letter, digit, space or other, with
// newline a subset of space; bytes from 0x80 up count as other.
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_newline(unsigned char c) { return c == '\n' || c == '\r'; }
bool is_other(unsigned char c) { return !is_letter(c) && !is_digit(c) && !is_space(c); }

// The split pattern's pieces for ASCII text (enough for the training text above).
std::vector<std::string> pre_tokenize(const std::string& s) {
  std::vector<std::string> out;
  const size_t n = s.size();
  size_t i = 0;
  // Reading past the end gives 0, which is_other accepts, so the scanning loops below must test j
  // < n first.
  auto at = [&](size_t k) -> unsigned char { return k < n ? s[k] : 0; };
  while (i < n) {
    // The branches follow the order of the regex's alternatives, and j == i means that none has
    // matched yet.
    size_t j = i;
    const unsigned char c = at(i);
    // A contraction suffix is cut off as its own piece, so "It's" gives "It" and "'s". An
    // apostrophe without a known suffix leaves j at i and falls through to the word and
    // punctuation branches.
    if (c == '\'') {
      for (const char* suffix : {"s", "t", "re", "ve", "m", "ll", "d"}) {
        const std::string sfx = suffix;
        bool match = true;
        for (size_t k = 0; match && k < sfx.size(); ++k)
          match = i + 1 + k < n && std::tolower(at(i + 1 + k)) == sfx[k];
        if (match) {
          j = i + 1 + sfx.size();
          break;
        }
      }
    }
    // A word may take one leading character that is not a letter, digit or newline, which is how "
    // quick" stays one piece with its space.
    if (j == i &&
        (is_letter(c) || (!is_newline(c) && !is_letter(c) && !is_digit(c) && is_letter(at(i + 1))))) {
      j = is_letter(c) ? i : i + 1;
      while (j < n && is_letter(at(j))) ++j;
    } else if (j == i && is_digit(c)) {
      // One digit a piece: "2024" becomes four. A space before a digit is not attached and ends up
      // as a piece of its own.
      j = i + 1;
    } else if (j == i && (is_other(c) || (c == ' ' && is_other(at(i + 1))))) {
      // A punctuation run may take one space before it and the newlines right after it, so "():\n"
      // is a single piece.
      j = c == ' ' ? i + 1 : i;
      while (j < n && is_other(at(j))) ++j;
      while (j < n && is_newline(at(j))) ++j;
    } else if (j == i) {
      size_t end = i;
      while (end < n && is_space(at(end))) ++end;
      // A whitespace run is cut after its last newline if it has one. Otherwise the last space is
      // left for what follows: the four spaces before "return" give a piece of three, then "
      // return".
      size_t last_newline = std::string::npos;
      for (size_t k = i; k < end; ++k)
        if (is_newline(at(k))) last_newline = k;
      if (last_newline != std::string::npos)
        j = last_newline + 1;
      else if (end < n && end - i > 1)
        j = end - 1;  // leave one space to lead the next word
      else
        j = end;
    }
    out.push_back(s.substr(i, j - i));
    // Each branch moves j at least one byte past i, so the loop ends, and the pieces joined
    // together give back the input.
    i = j;
  }
  return out;
}

using Pair = std::pair<std::string, std::string>;

// Returns the merges in the order learned, which is also their priority when encoding. A limit of
// 0 gives none, and fewer than `max_merges` come back if the text runs out of pairs.
std::vector<Pair> learn_merges(int max_merges) {
  const auto& symbols = byte_symbols();
  // Equal pieces are kept once with their count, so a pair is weighted by how often its piece
  // occurs. Pairs are counted inside a piece only, so no merge spans two pieces.
  std::map<std::vector<std::string>, int> words;
  for (const std::string& piece : pre_tokenize(kTrainingText)) {
    std::vector<std::string> w;
    for (unsigned char b : piece) w.push_back(symbols[b]);
    ++words[w];
  }
  std::vector<Pair> merges;
  while (int(merges.size()) < max_merges) {
    std::map<Pair, int> counts;
    for (const auto& [w, count] : words)
      for (size_t k = 0; k + 1 < w.size(); ++k) counts[{w[k], w[k + 1]}] += count;
    // No pairs are left once each piece has shrunk to a single symbol.
    if (counts.empty()) break;
    // Most frequent pair; ties go to the smallest pair, so the result is fixed.
    auto best = counts.begin();
    // The map runs in ascending pair order and the comparison is strict, so the first of several
    // equal counts stays. Using >= would pick the largest pair and change the merges.
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second > best->second) best = it;
    const Pair pair = best->first;
    merges.push_back(pair);
    // The symbol sequences are map keys and cannot be edited in place, so the words are rebuilt
    // with the new pair joined.
    std::map<std::vector<std::string>, int> merged;
    for (const auto& [w, count] : words) {
      std::vector<std::string> next;
      for (size_t k = 0; k < w.size(); ++k) {
        // Joins run left to right without overlap: for the pair (a, a), the sequence a a a becomes
        // aa a.
        if (k + 1 < w.size() && w[k] == pair.first && w[k + 1] == pair.second) {
          next.push_back(pair.first + pair.second);
          ++k;
        } else {
          next.push_back(w[k]);
        }
      }
      merged[next] += count;
    }
    words = std::move(merged);
  }
  return merges;
}

// Serves as pre-tokenizer, post-processor and decoder alike. Its built-in regex is off because the
// Split step has already cut the text, and a second split would break those pieces up.
nlohmann::json byte_level_step() {
  return {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
}

// `special` decides whether decoding can drop the token when special tokens are skipped; the think
// tags are added with false so that they stay in the text.
nlohmann::json added_token(int id, const std::string& content, bool special) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", special}};
}

// Each message is wrapped in start and end markers with its role on the first line, and content is
// concatenated, so it must be a string. The doubled backslash leaves \n for Jinja to interpret.
const char* const kChatTemplate =
    "{%- for message in messages %}"
    "{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}";

}  // namespace

// Printable bytes keep their own code point and the others take U+0100 upwards in byte order, so
// newline (10) becomes U+010A. The 256 symbols are distinct, which make_tiktoken_ranks needs to
// turn symbols back into bytes. The table is built on the first call and lives as long as the
// program, so references to it stay valid.
const std::array<std::string, 256>& byte_symbols() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int next = 0;
    for (int b = 0; b < 256; ++b) t[b] = printable_latin1(b) ? utf8(uint32_t(b)) : utf8(256u + next++);
    return t;
  }();
  return table;
}

// If 200 merges each add a new token, ids 0 to 255 are bytes, 256 to 455 merges, and the five
// added tokens take 456 to 460.
nlohmann::json make_byte_level_tokenizer(int merges) {
  const auto& symbols = byte_symbols();
  nlohmann::json vocab = nlohmann::json::object();
  int id = 0;
  for (int b : byte_order()) vocab[symbols[b]] = id++;
  nlohmann::json merge_list = nlohmann::json::array();
  for (const auto& [left, right] : learn_merges(merges)) {
    const std::string joined = left + right;
    // Different pairs can join to the same string, as a + bc and ab + c do. The existing id is
    // then kept, which leaves the ids without gaps.
    if (!vocab.contains(joined)) vocab[joined] = id++;
    merge_list.push_back({left, right});
  }
  nlohmann::json added = nlohmann::json::array();
  for (const auto& [content, special] : std::vector<std::pair<std::string, bool>>{{"<|endoftext|>", true},
                                                                                  {"<|im_start|>", true},
                                                                                  {"<|im_end|>", true},
                                                                                  {"<think>", false},
                                                                                  {"</think>", false}})
    added.push_back(added_token(id++, content, special));

  // No unknown token is needed, since each possible byte has a symbol in the vocabulary.
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern", {{"Regex", kQwen2SplitPattern}}},
           {"behavior", "Isolated"},
           {"invert", false}},
          byte_level_step()}}}},
      {"post_processor", byte_level_step()},
      {"decoder", byte_level_step()},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merge_list}}},
  };
}

// The added tokens are re-keyed by their id as a string, with the id dropped from the entry. The
// end and padding names are fixed to those make_byte_level_tokenizer adds, whatever `tokenizer`
// holds.
nlohmann::json make_tokenizer_config(const nlohmann::json& tokenizer, int model_max_length) {
  nlohmann::json decoder = nlohmann::json::object();
  if (tokenizer.contains("added_tokens") && tokenizer["added_tokens"].is_array())
    for (const auto& t : tokenizer["added_tokens"]) {
      nlohmann::json entry = t;
      entry.erase("id");
      decoder[std::to_string(t.value("id", -1))] = entry;
    }
  return {
      {"add_bos_token", false},
      {"add_prefix_space", false},
      {"added_tokens_decoder", decoder},
      {"bos_token", nullptr},
      {"chat_template", kChatTemplate},
      {"clean_up_tokenization_spaces", false},
      {"eos_token", "<|im_end|>"},
      {"errors", "replace"},
      {"model_max_length", model_max_length},
      {"pad_token", "<|endoftext|>"},
      {"split_special_tokens", false},
      {"tokenizer_class", "Qwen2Tokenizer"},
      {"unk_token", nullptr},
  };
}

// Returns the highest id plus one rather than a count, so gaps are covered and a token listed in
// both places is not counted twice. Missing or malformed sections are skipped, and with no ids at
// all the result is 0.
int tokenizer_size(const nlohmann::json& tokenizer) {
  int size = 0;
  const auto* model = tokenizer.contains("model") ? &tokenizer["model"] : nullptr;
  if (model && model->is_object() && model->contains("vocab") && (*model)["vocab"].is_object())
    for (const auto& [_, id] : (*model)["vocab"].items())
      if (id.is_number_integer()) size = std::max(size, id.get<int>() + 1);
  if (tokenizer.contains("added_tokens") && tokenizer["added_tokens"].is_array())
    for (const auto& t : tokenizer["added_tokens"])
      if (t.is_object() && t.contains("id") && t["id"].is_number_integer())
        size = std::max(size, t["id"].get<int>() + 1);
  return size;
}

// Looks only at the added tokens, not the model's vocabulary, and returns -1 when the content is
// not there.
int added_token_id(const nlohmann::json& tokenizer, const std::string& content) {
  if (tokenizer.contains("added_tokens") && tokenizer["added_tokens"].is_array())
    for (const auto& t : tokenizer["added_tokens"])
      if (t.is_object() && t.value("content", "") == content && t.contains("id") &&
          t["id"].is_number_integer())
        return t["id"].get<int>();
  return -1;
}

namespace {

std::string base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? uint8_t(bytes[i + k]) : 0u);
    // A group of n bytes yields n + 1 digits and is padded to four with '='. The single byte "a"
    // (0x61) becomes "YQ==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace

// Writes one line per vocabulary entry, the token's raw bytes in base64 and its id as the rank, so
// '!' with id 0 gives "IQ== 0". Ids follow merge order, which makes lower ranks the earlier
// merges. Added tokens are left out because only model.vocab is read.
std::string make_tiktoken_ranks(const nlohmann::json& tokenizer) {
  std::map<std::string, char> byte_of;
  const auto& symbols = byte_symbols();
  for (int b = 0; b < 256; ++b) byte_of[symbols[b]] = char(b);
  const auto& vocab = tokenizer.at("model").at("vocab");
  // The ids must run from 0 to size - 1 without gaps; a larger one makes by_id.at throw
  // std::out_of_range, as byte_of.at does for a symbol outside the byte table.
  std::vector<std::string> by_id(vocab.size());
  for (const auto& [token, id] : vocab.items()) {
    std::string bytes;
    // Each symbol is one UTF-8 character standing for one byte.
    for (size_t i = 0; i < token.size();) {
      size_t len = 1;
      while (i + len < token.size() && (uint8_t(token[i + len]) & 0xc0) == 0x80) ++len;
      bytes += byte_of.at(token.substr(i, len));
      i += len;
    }
    by_id.at(id.get<size_t>()) = bytes;
  }
  std::string out;
  for (size_t id = 0; id < by_id.size(); ++id) out += base64(by_id[id]) + " " + std::to_string(id) + "\n";
  return out;
}

// The auto_map pair names a slow tokenizer class and, with null, says there is no fast one.
nlohmann::json make_qwen_tiktoken_config(int model_max_length) {
  return {{"model_max_length", model_max_length},
          {"tokenizer_class", "QWenTokenizer"},
          {"auto_map", {{"AutoTokenizer", {"tokenization_qwen.QWenTokenizer", nullptr}}}}};
}

}  // namespace tiny_models
