/*
 * Builds a tokenizer from model files and runs text through its stages in both directions.
 * Encoding cuts added tokens out of the raw text, normalizes what lies between them, cuts again in
 * the normalized text, then pre-tokenizes and hands each piece to the model; the post-processor
 * sees the finished id list. Decoding looks ids up among the added tokens first and then in the
 * model. Both loaders follow one order: model, added tokens, config, matchers. The config resolves
 * names through the model and may add tokens, and the matchers are built from the complete list.
 */
#include "lm/tokenizer/Tokenizer.h"

#include "AddedTokenMatcher.h"
#include "Decoder.h"
#include "JsonFields.h"
#include "Normalizer.h"
#include "PostProcessor.h"
#include "PreTokenizer.h"
#include "TiktokenModel.h"
#include "TokenModel.h"
#include "lm/template/ChatTemplate.h"
#include "lm/tokenizer/Utf8.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace lm {

using namespace json_fields;

namespace {

// Larger than any real tokenizer file (Gemma's is about 33 MB).
constexpr std::uintmax_t kMaxFileBytes = 1ull << 30;

// The first Qwen family's vocabulary is 2.5 MB.
constexpr std::size_t kMaxTiktokenBytes = 64u << 20;

// The first Qwen family's split pattern and its special tokens, which follow the ranks
// in this order: <|endoftext|>, <|im_start|>, <|im_end|>, then <|extra_0|>..<|extra_204|>.
constexpr const char* kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr const char* kQwenEndOfText = "<|endoftext|>";
constexpr int kQwenExtraTokens = 205;

// At most `limit` bytes of the file.
std::string readFile(const std::filesystem::path& file, std::uintmax_t limit = kMaxFileBytes)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec)
        throw TokenizerError(file.string() + ": cannot be read: " + ec.message());
    // A limit below the default clips the read instead of failing. Callers pass their own maximum
    // plus one, so an oversized file arrives one byte too long and is refused by the size check of
    // whoever uses it.
    if (limit < kMaxFileBytes)
        size = std::min(size, limit);
    if (size > kMaxFileBytes)
        throw TokenizerError(file.string() + ": too large (" + std::to_string(size) + " bytes)");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw TokenizerError(file.string() + ": cannot be opened");
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // The size was taken before the file was opened, so a file that shrank in between is caught
    // here instead of leaving zero bytes at the end of the data.
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
        throw TokenizerError(file.string() + ": read was cut short");
    return data;
}

// Turns the JSON library's parse error into a TokenizerError that names the file.
Json parse(std::string_view text, const std::string& name)
{
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw TokenizerError(name + ": not valid JSON: " + e.what());
    }
}

AddedToken readAddedToken(const Json& j, std::int32_t id, const std::string& path)
{
    object(j, path);
    AddedToken t;
    t.id = id;
    t.content = stringMember(j, "content", path);
    if (t.content.empty())
        fail(join(path, "content"), "empty token");
    if (!utf8::isValid(t.content))
        fail(join(path, "content"), "not valid UTF-8");
    t.special = boolOr(j, "special", false, path);
    t.singleWord = boolOr(j, "single_word", false, path);
    t.lstrip = boolOr(j, "lstrip", false, path);
    t.rstrip = boolOr(j, "rstrip", false, path);
    // The default is the opposite of `special`, so that flag has to be read first. An entry with
    // nothing but its content becomes an ordinary token with `normalized` set.
    t.normalized = boolOr(j, "normalized", !t.special, path);
    return t;
}

// "bos_token": "<s>" or {"content": "<s>", ...} or null.
std::optional<std::string> namedToken(const Json& config, const std::string& key)
{
    if (!has(config, key))
        return std::nullopt;
    const Json& j = config.at(key);
    if (j.is_string())
        return j.get<std::string>();
    if (j.is_object())
        return stringMember(j, "content", join("tokenizer_config.json", key));
    fail(join("tokenizer_config.json", key), "expected a string or an object");
}

// "chat_template": a string, or a list of {"name", "template"} of which "default" is
// taken, else the first.
std::string chatTemplateOf(const Json& j, const std::string& path)
{
    if (j.is_string())
        return j.get<std::string>();
    const Json& list = array(j, path);
    std::string first;
    // The search stops at "default", so entries after it are not looked at. An empty list gives an
    // empty template, which makes fromFolder look for a separate template file.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = index(path, i);
        const Json& entry = object(list[i], at);
        const std::string name = stringMember(entry, "name", at);
        const std::string text = stringMember(entry, "template", at);
        if (name == "default")
            return text;
        if (i == 0)
            first = text;
    }
    return first;
}

} // namespace

// The normalizer, pre-tokenizer, post-processor and decoder may be null, and each use tests for
// that. The model is set by both loaders and is used without a test.
struct Tokenizer::Impl {
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> preTokenizer;
    std::unique_ptr<TokenModel> model;
    std::unique_ptr<PostProcessor> postProcessor;
    std::unique_ptr<Decoder> decoder;
    std::vector<AddedToken> added;
    // Maps an id to its position in `added`. Tokens are appended and never removed or reordered,
    // so the positions stay valid.
    std::unordered_map<std::int32_t, std::size_t> addedById;
    std::unordered_map<std::string, std::int32_t> addedByContent;
    // Sections from either matcher name a token by its position in `added`, not by its id; a
    // negative value marks plain text.
    AddedTokenMatcher rawMatcher;
    AddedTokenMatcher normalizedMatcher;
    std::optional<std::int32_t> bos, eos, pad;
    std::string chatTemplate;
    std::vector<std::pair<std::string, std::string>> namedTokens;

    // Keeps the list and both maps in step. With id 5 already "<a>", another entry for id 5 is
    // ignored even if its text differs, while "<a>" under id 6 is an error.
    void addToken(AddedToken token, const std::string& path)
    {
        if (addedById.count(token.id)) {
            // tokenizer_config.json repeats the tokens of tokenizer.json; the first wins.
            return;
        }
        if (!addedByContent.emplace(token.content, token.id).second)
            fail(path, "\"" + token.content + "\" is added twice with different ids");
        // The size is read before the push, so it is the position the new token is about to take.
        addedById.emplace(token.id, added.size());
        added.push_back(std::move(token));
    }

    // Encodes the text between two raw matches and appends to `ids`. `firstSection` tells whether
    // this text starts the whole input, and `matchSpecial` is passed on to the matcher for the
    // normalized text.
    void encodePlain(std::string_view text, bool firstSection, bool matchSpecial,
                     std::vector<std::int32_t>& ids) const
    {
        if (text.empty())
            return;
        const std::string normalized = normalizer ? normalizer->normalize(text) : std::string(text);
        if (normalized.empty())
            return; // nothing left to prefix or split (a section of whitespace a Strip removed)
        for (const auto& section : normalizedMatcher.split(normalized, matchSpecial)) {
            if (section.token >= 0) {
                ids.push_back(added[section.token].id);
                continue;
            }
            // The pre-tokenizer works in place on a list that starts with the whole section as its
            // one piece. Without a pre-tokenizer the model gets the section unsplit.
            std::vector<std::string> pieces{normalized.substr(section.begin, section.end - section.begin)};
            // Just the section at the very start of the input counts as first. In "Hi<x>yo" with
            // <x> matched here, "Hi" is first and "yo" is not.
            if (preTokenizer)
                preTokenizer->split(pieces, firstSection && section.begin == 0);
            for (const auto& piece : pieces)
                model->tokenize(piece, ids);
        }
    }

    // An added token takes precedence over a model entry with the same text, as it does when ids
    // are turned back into text.
    std::optional<std::int32_t> idOf(std::string_view token) const
    {
        const auto it = addedByContent.find(std::string(token));
        if (it != addedByContent.end())
            return it->second;
        return model->tokenToId(token);
    }
};

// tokenizer_config.json: added tokens, the tokens named by role and the chat template.
void Tokenizer::readConfig(Impl& impl, std::string_view configJson)
{
    if (configJson.empty())
        return;
    const Json config = parse(configJson, "tokenizer_config.json");
    const std::string top2 = "tokenizer_config.json";
    object(config, top2);
    if (has(config, "added_tokens_decoder")) {
        const std::string path = top2 + ": added_tokens_decoder";
        for (const auto& [key, value] : object(config.at("added_tokens_decoder"), path).items()) {
            const std::string at = join(path, key);
            std::int64_t id = -1;
            // stoll stops at the first character it cannot use, so "12x" is caught by comparing
            // `used` with the key's length. A key that is no number or is too large throws and
            // leaves -1, so both cases end in the error below.
            try {
                std::size_t used = 0;
                id = std::stoll(key, &used);
                if (used != key.size())
                    id = -1;
            } catch (const std::exception&) {
            }
            if (id < 0 || id > kMaxTokenId)
                fail(at, "the key is not a token id");
            impl.addToken(readAddedToken(value, static_cast<std::int32_t>(id), at), at);
        }
    }
    // Resolves a role's token to its id. A role left out gives nullopt, but a name that is no
    // known token is an error. The tokens from added_tokens_decoder are already in place by now,
    // so a role may name one of them.
    auto idOfNamed = [&](const std::string& key) -> std::optional<std::int32_t> {
        const auto name = namedToken(config, key);
        if (!name)
            return std::nullopt;
        const auto id = impl.idOf(*name);
        if (!id)
            fail(join(top2, key), "\"" + *name + "\" is not a token");
        return id;
    };
    // All seven roles are kept as text without checking that they are tokens; the lookups below
    // check just the beginning, end and padding tokens.
    for (const char* key :
         {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"})
        if (has(config, key) && !config.at(key).is_null())
            if (auto name = namedToken(config, key))
                impl.namedTokens.emplace_back(key, *name);
    impl.bos = idOfNamed("bos_token");
    impl.eos = idOfNamed("eos_token");
    impl.pad = idOfNamed("pad_token");
    if (has(config, "chat_template"))
        impl.chatTemplate = chatTemplateOf(config.at("chat_template"), join(top2, "chat_template"));
}

// These members are defined here, after Impl, because destroying a unique_ptr to it needs the
// complete type.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// tokenizer.json wins when both vocabulary files exist, and the rank file is used just in its
// absence. The config is optional. A template in the config takes precedence over the separate
// files, and the .jinja file over the .json one.
Tokenizer Tokenizer::fromFolder(const std::filesystem::path& dir)
{
    const auto main = dir / "tokenizer.json";
    const auto ranks = dir / kQwenTiktokenFile;
    const bool tiktoken = !std::filesystem::exists(main) && std::filesystem::exists(ranks);
    if (!tiktoken && !std::filesystem::exists(main))
        throw TokenizerError(main.string() + ": missing");
    const auto configFile = dir / "tokenizer_config.json";
    const std::string configJson = std::filesystem::exists(configFile) ? readFile(configFile) : std::string();
    // The extra byte lets fromQwenTiktoken recognise an oversized file by its length without the
    // rest being read.
    Tokenizer tokenizer = tiktoken ? fromQwenTiktoken(readFile(ranks, kMaxTiktokenBytes + 1), configJson)
                                   : fromJson(readFile(main), configJson);
    // Newer exports keep the template in a file of its own.
    if (tokenizer.m_impl->chatTemplate.empty()) {
        const auto jinjaFile = dir / "chat_template.jinja";
        const auto jsonFile = dir / "chat_template.json";
        if (std::filesystem::exists(jinjaFile)) {
            // One byte past the limit is enough for the renderer to refuse it by its size.
            tokenizer.m_impl->chatTemplate = readFile(jinjaFile, kMaxTemplateBytes + 1);
        } else if (std::filesystem::exists(jsonFile)) {
            const Json root = parse(readFile(jsonFile), "chat_template.json");
            object(root, "chat_template.json");
            tokenizer.m_impl->chatTemplate = chatTemplateOf(
                member(root, "chat_template", "chat_template.json"), "chat_template.json: chat_template");
        }
    }
    return tokenizer;
}

// The stages left out of the JSON stay null, and encode and decode skip them. The model is
// requested without such a test.
Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson)
{
    const Json root = parse(tokenizerJson, "tokenizer.json");
    const std::string top = "tokenizer.json";
    object(root, top);
    auto impl = std::make_unique<Impl>();
    try {
        impl->normalizer =
            has(root, "normalizer") ? makeNormalizer(root.at("normalizer"), top + ": normalizer") : nullptr;
        impl->preTokenizer = has(root, "pre_tokenizer")
                                 ? makePreTokenizer(root.at("pre_tokenizer"), top + ": pre_tokenizer")
                                 : nullptr;
        impl->model = makeTokenModel(member(root, "model", top), top + ": model");
        impl->postProcessor = has(root, "post_processor")
                                  ? makePostProcessor(root.at("post_processor"), top + ": post_processor")
                                  : nullptr;
        impl->decoder = has(root, "decoder") ? makeDecoder(root.at("decoder"), top + ": decoder") : nullptr;
        if (has(root, "added_tokens")) {
            const std::string path = top + ": added_tokens";
            const Json& list = array(root.at("added_tokens"), path);
            // These tokens go in before the config is read, so where both give the same id, the
            // entry here is kept.
            for (std::size_t i = 0; i < list.size(); ++i) {
                const std::string at = index(path, i);
                impl->addToken(
                    readAddedToken(list[i], tokenId(member(list[i], "id", at), join(at, "id")), at), at);
            }
        }
    } catch (const Json::exception& e) {
        // The helpers check types before reading; this is a last guard.
        throw TokenizerError(top + ": " + e.what());
    }

    readConfig(*impl, configJson);
    // Built last because readConfig may have added tokens that matchers made earlier would not
    // know.
    impl->rawMatcher = AddedTokenMatcher(impl->added, false);
    impl->normalizedMatcher = AddedTokenMatcher(impl->added, true);
    return Tokenizer(std::move(impl));
}

// Fills in by hand what tokenizer.json would otherwise describe. No decoder or post-processor is
// set: the model's tokens are raw bytes, so decoding just joins them, and encoding appends no
// extra ids.
Tokenizer Tokenizer::fromQwenTiktoken(std::string_view ranks, std::string_view configJson)
{
    const std::string name = kQwenTiktokenFile;
    if (ranks.size() > kMaxTiktokenBytes)
        throw TokenizerError(name + ": too large (over " + std::to_string(kMaxTiktokenBytes) + " bytes)");
    auto impl = std::make_unique<Impl>();
    auto model = std::make_unique<TiktokenModel>(ranks, name);
    // The size has to be taken before the model is moved away. The ranks have no gaps, so this is
    // the first free id.
    const auto first = static_cast<std::int32_t>(model->size());
    impl->model = std::move(model);
    // The family's own tokenizer composes its text (NFC) before splitting it.
    impl->normalizer = makeNormalizer(Json{{"type", "NFC"}}, name);
    impl->preTokenizer = makePreTokenizer(Json{{"type", "Split"},
                                               {"pattern", {{"Regex", kQwenPattern}}},
                                               {"behavior", "Isolated"},
                                               {"invert", false}},
                                          name);
    std::vector<std::string> specials = {kQwenEndOfText, "<|im_start|>", "<|im_end|>"};
    for (int i = 0; i < kQwenExtraTokens; ++i)
        specials.push_back("<|extra_" + std::to_string(i) + "|>");
    // With n ranks, <|endoftext|> gets id n, <|im_start|> n + 1, <|im_end|> n + 2 and <|extra_0|>
    // n + 3, up to <|extra_204|> at n + 207. The order of the list therefore decides the ids.
    for (std::size_t i = 0; i < specials.size(); ++i) {
        AddedToken t;
        t.id = first + static_cast<std::int32_t>(i);
        t.content = specials[i];
        t.special = true;
        impl->addToken(std::move(t), name);
    }
    readConfig(*impl, configJson);
    // The family's configs name no end token; its tokenizer ends text with <|endoftext|>.
    if (!impl->eos)
        impl->eos = impl->idOf(kQwenEndOfText);
    impl->rawMatcher = AddedTokenMatcher(impl->added, false);
    impl->normalizedMatcher = AddedTokenMatcher(impl->added, true);
    return Tokenizer(std::move(impl));
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view input, const EncodeOptions& options) const
{
    // This copy has to outlive the loop, because the sections are offsets into it and encodePlain
    // gets views of it.
    const std::string text = utf8::makeValid(input);
    std::vector<std::int32_t> ids;
    // A guess of one id per three bytes that saves reallocations; the list can still grow past it.
    ids.reserve(text.size() / 3 + 4);
    const auto& untrusted = options.untrustedRanges;
    // The cursor moves forward only, so the ranges have to be in ascending order, like the
    // sections. A range that reaches into several sections is kept until one starts at or after
    // its end.
    std::size_t nextRange = 0;
    for (const auto& section : m_impl->rawMatcher.split(text, options.matchSpecialTokens, untrusted)) {
        if (section.token >= 0) {
            ids.push_back(m_impl->added[section.token].id);
            continue;
        }
        // Offsets in the normalized text differ from the raw ones: a section that holds
        // untrusted bytes matches no special token after normalization at all.
        while (nextRange < untrusted.size() && untrusted[nextRange].end <= section.begin)
            ++nextRange;
        // The loop has dropped the ranges that end before this section, so one comparison settles
        // the overlap. For section 10..20, a range 5..10 is skipped, 19..25 overlaps and 20..25
        // does not.
        const bool holdsUntrusted = nextRange < untrusted.size() && untrusted[nextRange].begin < section.end;
        // Offset 0 marks the start of the input. If the text opens with an added token, the
        // section after it begins later and no section counts as first.
        m_impl->encodePlain(std::string_view(text).substr(section.begin, section.end - section.begin),
                            section.begin == 0, options.matchSpecialTokens && !holdsUntrusted, ids);
    }
    if (options.addSpecialTokens && m_impl->postProcessor)
        m_impl->postProcessor->apply(ids);
    return ids;
}

// Ids known neither as added tokens nor to the model are left out without an error.
std::string Tokenizer::decode(std::span<const std::int32_t> ids, bool skipSpecialTokens) const
{
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (const std::int32_t id : ids) {
        // The added tokens are asked first, so a skipped special token does not fall through to a
        // model entry with the same id.
        const auto it = m_impl->addedById.find(id);
        if (it != m_impl->addedById.end()) {
            const AddedToken& t = m_impl->added[it->second];
            if (!(skipSpecialTokens && t.special))
                tokens.push_back(t.content);
        } else if (const std::string* token = m_impl->model->idToToken(id)) {
            tokens.push_back(*token);
        }
    }
    // The decoder gets the complete list, because what it does to one token may depend on its
    // neighbours.
    if (m_impl->decoder)
        m_impl->decoder->decode(tokens);
    std::string out;
    for (const auto& t : tokens)
        out += t;
    // Repair waits until the tokens are joined: one character's bytes may be spread over several
    // tokens, and repairing each token alone would destroy it.
    return utf8::makeValid(out);
}

// Pairs of config key and token text, in the fixed order in which readConfig goes through the
// roles.
const std::vector<std::pair<std::string, std::string>>& Tokenizer::namedTokens() const
{
    return m_impl->namedTokens;
}

std::optional<std::int32_t> Tokenizer::tokenToId(std::string_view token) const
{
    return m_impl->idOf(token);
}

// Gives the stored text of a single token; the decoder is not applied, so it can differ from what
// decode returns for the same id.
std::optional<std::string> Tokenizer::idToToken(std::int32_t id) const
{
    const auto it = m_impl->addedById.find(id);
    if (it != m_impl->addedById.end())
        return m_impl->added[it->second].content;
    if (const std::string* token = m_impl->model->idToToken(id))
        return *token;
    return std::nullopt;
}

// Only added tokens can be special; an id known just to the model gives false.
bool Tokenizer::isSpecial(std::int32_t id) const
{
    const auto it = m_impl->addedById.find(id);
    return it != m_impl->addedById.end() && m_impl->added[it->second].special;
}

// One past the largest id rather than a count, since added ids may lie inside the model's range or
// leave gaps. A model of size 100 with added ids 50 and 105 gives 106.
std::size_t Tokenizer::vocabularySize() const
{
    std::size_t size = m_impl->model->size();
    for (const auto& t : m_impl->added)
        size = std::max(size, static_cast<std::size_t>(t.id) + 1);
    return size;
}

const std::vector<AddedToken>& Tokenizer::addedTokens() const
{
    return m_impl->added;
}
std::optional<std::int32_t> Tokenizer::bosTokenId() const
{
    return m_impl->bos;
}
// Empty when the config names no end token, except after fromQwenTiktoken, which then falls back
// to <|endoftext|>.
std::optional<std::int32_t> Tokenizer::eosTokenId() const
{
    return m_impl->eos;
}
std::optional<std::int32_t> Tokenizer::padTokenId() const
{
    return m_impl->pad;
}
// Empty when neither the config nor a separate file supplied a template.
const std::string& Tokenizer::chatTemplate() const
{
    return m_impl->chatTemplate;
}

} // namespace lm
