// quorlin-lm: runs the language-model runtime without a window.
//   generate   --model DIR|HUB_ID --prompt TEXT [--system TEXT] [--raw] [--max-tokens N]
//              [--temperature T] [--top-p P] [--repetition-penalty R] [--seed S]
//              [--threads N] [--ignore-eos]
//   tokenize   --model DIR   (text on stdin -> ids)
//   detokenize --model DIR   (ids on stdin -> text)
//   logits     --model DIR --ids "1 2 3"
//   generate and logits take --image PATH for a vision-language model (PNG, JPEG...)
//   --help     this list
// Exit status: 0 success, 2 bad arguments, 1 load or run error.

#include "lm/LanguageModel.h"
#include "lm/generate/GenerationLoop.h"
#include "lm/generate/PromptBuilder.h"
#include "lm/tokenizer/IncrementalDecoder.h"
#include "lm/vision/VisionLanguageModel.h"

#include <hub/HubClient.h>
#include <hub/RepoPaths.h>

#include <tensor/ThreadPool.h>
#include <tensor/memory.h>

#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Marks a mistake in the arguments. main() answers it with the usage text and status 2, so its
// handler must stand before the one for std::exception, which would also catch this type and
// return 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr const char* kUsage =
    "usage: quorlin-lm generate --model DIR|HUB_ID --prompt TEXT [--system TEXT] [--raw] [--max-tokens N]\n"
    "                  [--temperature T] [--top-p P] [--repetition-penalty R] [--seed S] [--threads N]\n"
    "                  [--ignore-eos] [--image PATH]\n"
    "       quorlin-lm tokenize --model DIR\n"
    "       quorlin-lm detokenize --model DIR\n"
    "       quorlin-lm logits --model DIR --ids \"1 2 3\" [--image PATH]\n"
    "       quorlin-lm --help\n";

// The command line after parse(): options that take a value in `values`, bare switches in `flags`,
// both keyed without the leading dashes. An option given an empty value still counts as present
// for has().
struct Arguments {
    std::string command;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    bool has(const std::string& key) const { return values.count(key) != 0; }
    // The reference points into `values`, so it holds only while these Arguments live.
    const std::string& required(const std::string& key) const
    {
        auto it = values.find(key);
        if (it == values.end())
            throw UsageError(command + " needs --" + key);
        return it->second;
    }
};

// Thrown to leave parse() from any depth when help is asked for. It has no base class, so the
// handler for std::exception cannot take it for an error.
struct HelpAsked {};

Arguments parse(int argc, char** argv)
{
    // Options are checked per command, so --prompt is refused for tokenize. A command needs an
    // entry in both tables: flagOptions.at() below throws for one found only in this one.
    static const std::map<std::string, std::set<std::string>> valueOptions = {
        {"generate",
         {"model", "prompt", "system", "max-tokens", "temperature", "top-p", "repetition-penalty", "seed",
          "threads", "image"}},
        {"tokenize", {"model"}},
        {"detokenize", {"model"}},
        {"logits", {"model", "ids", "threads", "image"}},
    };
    static const std::map<std::string, std::set<std::string>> flagOptions = {
        {"generate", {"raw", "ignore-eos"}}, {"tokenize", {}}, {"detokenize", {}}, {"logits", {}}};
    auto isHelp = [](const std::string& arg) { return arg == "--help" || arg == "-h"; };
    if (argc < 2)
        throw UsageError("no command given");
    Arguments a;
    a.command = argv[1];
    if (isHelp(a.command))
        throw HelpAsked{};
    auto known = valueOptions.find(a.command);
    if (known == valueOptions.end())
        throw UsageError("unknown command \"" + a.command + "\"");
    // The scan reads left to right and stops at the first problem or help request. "--model=DIR"
    // is refused as unknown, since the whole of "model=DIR" is looked up as the key.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (isHelp(arg))
            throw HelpAsked{};
        if (arg.rfind("--", 0) != 0)
            throw UsageError("unexpected argument \"" + arg + "\"");
        std::string key = arg.substr(2);
        if (flagOptions.at(a.command).count(key)) {
            a.flags.insert(key);
        } else if (known->second.count(key)) {
            if (i + 1 >= argc)
                throw UsageError("--" + key + " needs a value");
            // The next argument is taken whatever it looks like, so "--prompt --help" makes
            // "--help" the prompt, and text that starts with dashes needs no escape. A repeated
            // option keeps its last value.
            a.values[key] = argv[++i];
        } else {
            throw UsageError("unknown option \"" + arg + "\" for " + a.command);
        }
    }
    // Checked after the loop, so a --help further along the line is answered even when --model is
    // absent.
    a.required("model");
    return a;
}

// Gives `fallback` when the option is absent, else the whole text parsed as T. A value that is
// empty, out of range for T or followed by anything else is a UsageError: "12x" stops at the x,
// short of the end. from_chars ignores the locale, and takes no leading space or plus sign, nor a
// minus for an unsigned T such as the seed.
template <class T> T number(const Arguments& a, const std::string& key, T fallback)
{
    if (!a.has(key))
        return fallback;
    const std::string& text = a.values.at(key);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw UsageError("--" + key + " is not a number: \"" + text + "\"");
    return value;
}

// Splits on whitespace and wants each word to be one whole non-negative int32, so "1 2 3" gives
// three ids while "1,2" and "-1" are refused. Blank text gives an empty list, which callers must
// deal with themselves.
std::vector<int32_t> parseIds(const std::string& text)
{
    std::vector<int32_t> ids;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        int32_t id = 0;
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
        if (ec != std::errc() || end != word.data() + word.size() || id < 0)
            throw UsageError("\"" + word + "\" is not a token id");
        ids.push_back(id);
    }
    return ids;
}

// A folder as given, or a Hub id brought into the weights cache as the engine does.
fs::path resolveModel(const std::string& model)
{
    // With an error code, a path that is missing or cannot be examined gives false instead of an
    // exception. A local folder wins over a Hub id of the same spelling.
    std::error_code ec;
    if (fs::is_directory(model, ec))
        return model;
    if (!hub::isValidRepoId(model))
        throw std::runtime_error("[lm] model folder " + model + " does not exist");
    fs::path documents;
    // A variable that is set but empty counts as unset. With HOME=/home/u and no
    // XDG_DOCUMENTS_DIR, models go under /home/u/Documents/huggingface/models.
    if (const char* xdg = std::getenv("XDG_DOCUMENTS_DIR"); xdg && *xdg)
        documents = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        documents = fs::path(home) / "Documents";
    else
        throw std::runtime_error("[lm] no HOME to put downloaded models in");
    hub::HubClient client(documents / "huggingface" / "models");
    return client.snapshot(model, "main", {"*.safetensors", "*.json"});
}

// Linux reports ru_maxrss in KiB, so 2097152 becomes 2048 MB. It is the highest value of the whole
// run, model loading included.
long peakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Decoded text may hold NUL bytes: written by length, not as a C string.
void writeText(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Stream buffer iterators skip no whitespace, so the text arrives byte for byte, a final newline
// included.
std::string readAll(std::istream& in)
{
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reference points into `model`, which must outlive its use.
const lm::Tokenizer& requireTokenizer(const lm::LanguageModel& model)
{
    if (!model.tokenizer())
        throw std::runtime_error("[lm] the model folder has no tokenizer.json or qwen.tiktoken");
    return *model.tokenizer();
}

// Goes to stderr, so stdout carries the reply alone and can be piped. A phase that took no
// measurable time shows a rate of 0 instead of dividing by zero.
void printSummary(const lm::GenerationSummary& summary, double loadSeconds)
{
    auto rate = [](int tokens, double seconds) { return seconds > 0 ? tokens / seconds : 0.0; };
    std::fprintf(
        stderr, "prompt_tokens=%d prompt_tps=%.2f gen_tokens=%d gen_tps=%.2f load_s=%.3f peak_rss_mb=%ld\n",
        summary.promptTokens, rate(summary.promptTokens, summary.prefillSeconds), summary.generatedTokens,
        rate(summary.generatedTokens, summary.decodeSeconds), loadSeconds, peakRssMb());
}

std::optional<lm::vision::RgbImage> imageOf(const Arguments& a)
{
    if (!a.has("image"))
        return std::nullopt;
    return lm::vision::decodeImageFile(a.values.at("image"));
}

// A vision-language model: the image goes with the user's message (with --raw, where the
// prompt's one image token stands).
int runGenerateVision(const Arguments& a, const fs::path& folder, const lm::SamplingParameters& sampling,
                      int maxTokens, int threads)
{
    // Decoded before the model is loaded, so a bad image file fails early and its decoding is not
    // counted in load_s.
    const auto image = imageOf(a);
    const auto loadStart = std::chrono::steady_clock::now();
    auto model = lm::vision::VisionLanguageModel::loadFromFolder(folder);
    const double loadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    tensor::ThreadPool pool(threads);
    // The size is read back from the pool because `threads` may be 0, the default, which is no
    // usable count for BLAS.
    tensor::set_blas_threads(pool.size());
    const std::string& prompt = a.required("prompt");
    lm::vision::VisionLanguageModel::Prompt prepared;
    if (a.flags.count("raw")) {
        prepared = model->prepareIds(model->tokenizer().encode(prompt), image ? &*image : nullptr, &pool);
    } else {
        std::vector<lm::ChatTurn> turns;
        if (a.has("system"))
            turns.push_back({lm::ChatRole::system, a.values.at("system")});
        turns.push_back({lm::ChatRole::user, prompt});
        prepared = model->prepare(turns, image ? &*image : nullptr, &pool);
    }
    lm::GenerationOptions options;
    options.sampling = sampling;
    options.maxTokens = maxTokens;
    options.pool = &pool;
    // Points into `prepared`, as options.pool points at `pool`; both must stay alive and unmoved
    // until generate() returns.
    options.multimodal = prepared.multimodal ? &*prepared.multimodal : nullptr;
    // With no stop ids the reply runs on to maxTokens or the last position the model takes.
    if (!a.flags.count("ignore-eos"))
        options.stopIds = model->stopIds();
    lm::IncrementalDecoder decoder(model->tokenizer());
    const auto summary =
        lm::generate(model->model(), prepared.ids, options, [&](const std::vector<int32_t>& generated) {
            // `generated` holds the entire reply so far, so just its newest token is pushed;
            // pushing more would print text twice. The flush shows each piece as it comes.
            writeText(decoder.push(generated.back()));
            std::fflush(stdout);
            return lm::StepAnswer::proceed;
        });
    // The loop has ended, so whatever text the decoder still holds is written before the closing
    // newline.
    writeText(decoder.finish());
    std::fputs("\n", stdout);
    std::fflush(stdout);
    printSummary(summary, loadSeconds);
    if (image)
        std::fprintf(stderr, "image_tokens=%zu encode_s=%.3f\n", prepared.multimodal->at.size(),
                     prepared.encodeSeconds);
    return 0;
}

// Checks the arguments first, then finds the model, then loads it, so a mistyped option costs
// neither a download nor a load. Vision models branch off once the folder is known.
int runGenerate(const Arguments& a)
{
    lm::SamplingParameters sampling; // the engine's values unless told otherwise
    sampling.temperature = number<float>(a, "temperature", sampling.temperature);
    sampling.topP = number<float>(a, "top-p", sampling.topP);
    sampling.repetitionPenalty = number<float>(a, "repetition-penalty", sampling.repetitionPenalty);
    // Without --seed the clock gives the seed, so two runs differ; pass --seed to repeat a reply.
    sampling.seed =
        number<uint64_t>(a, "seed", uint64_t(std::chrono::system_clock::now().time_since_epoch().count()));
    const int maxTokens = number<int>(a, "max-tokens", 4096);
    const int threads = number<int>(a, "threads", 0);
    // 0 would mean no limit in GenerationOptions and leave the end to the callback, which here
    // always proceeds.
    if (maxTokens <= 0)
        throw UsageError("--max-tokens must be positive");
    if (threads < 0)
        throw UsageError("--threads must not be negative");
    const std::string& prompt = a.required("prompt");
    // An empty prompt is allowed without --raw, where the template still writes its markers around
    // it.
    if (prompt.empty() && a.flags.count("raw"))
        throw UsageError("--prompt is empty, and --raw adds nothing to it");
    // This sampler is built just for the checks in its constructor. Left to generate(), the same
    // exception would come after the load and end with status 1 instead of 2.
    try {
        lm::Sampler check(sampling);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }

    const fs::path folder = resolveModel(a.required("model"));
    // --image alone is enough to choose the vision path, so a text model's folder given with an
    // image goes to the vision loader.
    if (a.has("image") || lm::vision::isVisionModelFolder(folder))
        return runGenerateVision(a, folder, sampling, maxTokens, threads);
    const auto loadStart = std::chrono::steady_clock::now();
    auto model = lm::LanguageModel::loadFromFolder(folder);
    const double loadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    const lm::Tokenizer& tokenizer = requireTokenizer(*model);

    // The engine's prompt: the markers of the template are tokens, what the user typed is
    // text even where it spells a marker. --raw is the template written out by hand, so
    // its markers are matched, as tokenize matches them, and nothing is added around it.
    std::vector<int32_t> ids;
    if (a.flags.count("raw")) {
        ids = tokenizer.encode(prompt);
    } else {
        std::vector<lm::ChatTurn> turns;
        if (a.has("system"))
            turns.push_back({lm::ChatRole::system, a.values.at("system")});
        turns.push_back({lm::ChatRole::user, prompt});
        ids = lm::PromptBuilder(tokenizer).ids(turns);
    }

    tensor::ThreadPool pool(threads);
    tensor::set_blas_threads(pool.size());
    lm::GenerationOptions options;
    options.sampling = sampling;
    options.maxTokens = maxTokens;
    options.pool = &pool;
    if (!a.flags.count("ignore-eos"))
        options.stopIds = model->stopIds();
    lm::IncrementalDecoder decoder(tokenizer);
    const auto summary =
        lm::generate(model->model(), ids, options, [&](const std::vector<int32_t>& generated) {
            writeText(decoder.push(generated.back()));
            std::fflush(stdout);
            return lm::StepAnswer::proceed;
        });
    writeText(decoder.finish());
    std::fputs("\n", stdout);
    std::fflush(stdout);
    printSummary(summary, loadSeconds);
    return 0;
}

// The tokenizer of a model folder; a vision-language folder's without loading its weights.
std::unique_ptr<lm::LanguageModel> loadForTokenizer(const fs::path& folder,
                                                    std::optional<lm::Tokenizer>& visionTokenizer,
                                                    const lm::Tokenizer*& tokenizer)
{
    if (lm::vision::isVisionModelFolder(folder)) {
        // The tokenizer is kept in the caller's optional, and the null result means there is no
        // model to hold, not a failure.
        visionTokenizer = lm::Tokenizer::fromFolder(folder);
        tokenizer = &*visionTokenizer;
        return nullptr;
    }
    auto model = lm::LanguageModel::loadFromFolder(folder);
    // Here the pointer leads into the model being returned, so the caller must keep that model for
    // as long as it uses the tokenizer.
    tokenizer = &requireTokenizer(*model);
    return model;
}

int runTokenize(const Arguments& a)
{
    std::optional<lm::Tokenizer> visionTokenizer;
    const lm::Tokenizer* tokenizer = nullptr;
    // `model` is not used again but must stay: for a text model it owns what `tokenizer` points
    // to.
    auto model = loadForTokenizer(resolveModel(a.required("model")), visionTokenizer, tokenizer);
    const auto ids = tokenizer->encode(readAll(std::cin));
    std::string line;
    for (int32_t id : ids) {
        // An empty line means no id has been written yet, so ids 5 and 17 give "5 17" with no
        // space at either end.
        if (!line.empty())
            line += ' ';
        line += std::to_string(id);
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

int runDetokenize(const Arguments& a)
{
    std::vector<int32_t> ids;
    // Standard input is read and parsed before the model is looked for, so bad ids fail quickly.
    // The exception changes type to end with status 1 and no usage text.
    try {
        ids = parseIds(readAll(std::cin));
    } catch (const UsageError& e) { // bad input, not a bad argument
        throw std::runtime_error(std::string("[lm] ") + e.what() + " on standard input");
    }
    std::optional<lm::Tokenizer> visionTokenizer;
    const lm::Tokenizer* found = nullptr;
    auto model = loadForTokenizer(resolveModel(a.required("model")), visionTokenizer, found);
    const lm::Tokenizer& tokenizer = *found;
    // The library's decode leaves unknown ids out (a model may sample from rows its
    // tokenizer lacks); ids given here are checked, as logits checks them.
    for (int32_t id : ids)
        if (!tokenizer.idToToken(id))
            throw std::runtime_error("[lm] token id " + std::to_string(id) +
                                     " is not in the tokenizer's vocabulary");
    // No newline is added, so the output is exactly the decoded text.
    writeText(tokenizer.decode(ids));
    return 0;
}

int runLogits(const Arguments& a)
{
    const auto ids = parseIds(a.required("ids"));
    if (ids.empty())
        throw UsageError("--ids holds no token id");
    const int threads = number<int>(a, "threads", 0);
    if (threads < 0)
        throw UsageError("--threads must not be negative");
    const fs::path folder = resolveModel(a.required("model"));
    tensor::ThreadPool pool(threads);
    tensor::set_blas_threads(pool.size());
    // Declared outside the branches because each one's model and cache are gone by the time the
    // row is printed.
    tensor::Array logits;
    if (a.has("image") || lm::vision::isVisionModelFolder(folder)) {
        const auto image = imageOf(a);
        auto model = lm::vision::VisionLanguageModel::loadFromFolder(folder);
        auto prepared = model->prepareIds(ids, image ? &*image : nullptr, &pool);
        lm::ForwardExtras extras;
        // Without multimodal input the extras keep their defaults and the pass runs as for plain
        // text. `embeddings` is a pointer into `prepared`, which must live through forward().
        if (prepared.multimodal) {
            extras.embeddings = &prepared.multimodal->embeddings;
            extras.replacedAt = prepared.multimodal->at;
            extras.positions = prepared.multimodal->positions;
            extras.addedAfterLayer = prepared.multimodal->addedAfterLayer;
        }
        // A new cache has length 0, so the prompt starts at position 0 and goes through in one
        // pass. The `true` below asks for the last position only.
        lm::KVCache cache = model->model().makeCache();
        logits = model->model().forward(prepared.ids, cache, true, &pool, &extras);
    } else {
        auto model = lm::LanguageModel::loadFromFolder(folder);
        lm::KVCache cache = model->model().makeCache();
        logits = model->model().forward(ids, cache, true, &pool);
    }
    // The result is [1, vocab] in float32, so one pointer covers it all, and line i of the output,
    // counted from 0, is the logit of token id i.
    const float* row = logits.data<float>();
    // Nine significant digits are enough to read back the exact float32 value.
    for (int64_t i = 0; i < logits.shape(-1); ++i)
        std::printf("%.9g\n", double(row[i]));
    return 0;
}

// parse() has already refused unknown commands, so what is left at the end is logits. A new
// command needs its own test here, or it would run as logits.
int run(const Arguments& args)
{
    if (args.command == "generate")
        return runGenerate(args);
    if (args.command == "tokenize")
        return runTokenize(args);
    if (args.command == "detokenize")
        return runDetokenize(args);
    return runLogits(args);
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    try {
        args = parse(argc, argv);
        const int status = run(args);
        // Output cut short (a full disk, say) is a failure, not a result.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            throw std::runtime_error("[lm] standard output could not be written");
        return status;
    } catch (const HelpAsked&) {
        // Help that was asked for is a result and goes to stdout with status 0, while the usage
        // text after a mistake goes to stderr.
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "quorlin-lm: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorlin-lm: %s\n", e.what());
        return 1;
    }
}
