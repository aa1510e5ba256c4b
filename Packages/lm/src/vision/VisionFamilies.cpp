/*
 * Holds the table that maps a model_type to its family's loader, and the small config, naming and
 * prompt helpers meant for those loaders. VisionLanguageModel looks a loader up here both to
 * recognise a folder and to load it, so a new row in the table enables a family in both places.
 */
#include "VisionFamily.h"

#include "lm/model/ModelError.h"

#include <utility>

namespace lm::vision {

using nlohmann::json;

namespace {
// config.json's model_type of each family this runtime runs, and its loader.
// clang-format off
constexpr std::pair<const char*, VisionFamilyLoader> kFamilies[] = {
    {"qwen2_5_vl", loadQwenVision},
    {"qwen2_vl", loadQwenVision},
    {"qwen3_vl", loadQwen3Vision},
    {"llava", loadLlavaVision},
    {"pixtral", loadPixtralVision},
    {"llava_next", loadLlavaNextVision},
    {"gemma3", loadGemma3Vision},
    {"paligemma", loadPaliGemmaVision},
    {"idefics3", loadIdefics3Vision},
    {"smolvlm", loadIdefics3Vision},
};
// clang-format on
} // namespace

// Matches the whole string with case; null means the type is unsupported, and callers must test
// for it before calling.
VisionFamilyLoader visionFamilyLoader(const std::string& modelType)
{
    for (const auto& [type, loader] : kFamilies)
        if (modelType == type)
            return loader;
    return nullptr;
}

json languageModelJson(const json& config)
{
    // Merges into a copy while iterating the original. A key in both places takes the nested
    // value, so "model_type" becomes the text model's where "text_config" has one, and keys found
    // only at the top stay.
    json text = config;
    text.erase("vision_config");
    if (auto it = config.find("text_config"); it != config.end() && it->is_object())
        for (auto& [key, value] : it->items())
            text[key] = value;
    // Erased after the merge, so a "text_config" member nested in the overlay goes too.
    text.erase("text_config");
    return text;
}

void checkRowWidth(int64_t width, const ModelConfig& text)
{
    if (width != text.hiddenSize)
        throw ModelError("config.json: the vision tower gives rows of " + std::to_string(width) +
                         " values, but the language model's hidden size is " +
                         std::to_string(text.hiddenSize));
}

// Earlier keys win. A null or non-integer member is passed over in favour of the next key rather
// than reported.
std::optional<int32_t> tokenMember(const json& config, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        auto it = config.find(key);
        if (it != config.end() && it->is_number_integer())
            return it->get<int32_t>();
    }
    return std::nullopt;
}

// The result refers into config, so config must outlive it.
const json& visionConfigJson(const json& config)
{
    const auto vision = config.find("vision_config");
    if (vision == config.end() || !vision->is_object())
        throw ModelError("config.json lacks a \"vision_config\" object");
    return *vision;
}

void useLanguageModelWeightNames(WeightNames& n)
{
    n.embed = "language_model.model.embed_tokens";
    n.finalNorm = "language_model.model.norm";
    n.head = "language_model.lm_head";
    n.layers = "language_model.model.layers.";
}

// Searches from the end: user, assistant, user gives 2. turns.size() matches no index, so a loop
// comparing against it places no image.
size_t imageTurnIndex(const std::vector<ChatTurn>& turns, bool image)
{
    if (image)
        for (size_t i = turns.size(); i-- > 0;)
            if (turns[i].role == ChatRole::user)
                return i;
    return turns.size();
}

} // namespace lm::vision
