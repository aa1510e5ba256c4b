#include "VisionFamily.h"

#include "lm/model/ModelError.h"
#include "lm/vision/QwenVisionTower.h"

namespace lm::vision {

using nlohmann::json;

namespace {

// The rope member of the text config: "rope_scaling" in the published files, or
// "rope_parameters" as newer writers name it.
const json* ropeMember(const json& text)
{
    for (const char* key : {"rope_scaling", "rope_parameters"})
        if (auto it = text.find(key); it != text.end() && it->is_object())
            return &*it;
    return nullptr;
}

// The language model: a qwen3 decoder (q/k norms) whose rotary pairs follow the temporal,
// height and width positions interleaved.
ModelConfig textConfigOf(const json& config, const std::string& generation)
{
    json text = languageModelJson(config);
    text["model_type"] = "qwen3";
    const json* r = ropeMember(text);
    std::vector<int64_t> section = mropeSection(r);
    if (auto theta = r->find("rope_theta"); theta != r->end() && !text.contains("rope_theta"))
        text["rope_theta"] = *theta;
    // "default" or "mrope": the positions are the only change to plain rotary.
    text.erase("rope_scaling");
    text.erase("rope_parameters");
    ModelConfig c = ModelConfig::fromJson(text.dump(), generation);
    setMropeSection(c, std::move(section));
    c.mropeInterleaved = true;
    c.modelType = config.value("model_type", std::string());
    useLanguageModelWeightNames(c.names);
    return c;
}

} // namespace

VisionFamilyParts loadQwen3Vision(const VisionFolder& folder)
{
    const json& config = folder.config;
    const json& vision = visionConfigJson(config);
    QwenVisionConfig visionConfig =
        QwenVisionConfig::fromJson("qwen3_vl", vision.dump(), folder.preprocessor);
    ModelConfig text = textConfigOf(config, folder.generation);
    checkRowWidth(visionConfig.outHiddenSize, text);
    if (int64_t(visionConfig.deepstackBlocks.size()) > text.numLayers)
        throw ModelError("config.json \"deepstack_visual_indexes\" feeds " +
                         std::to_string(visionConfig.deepstackBlocks.size()) +
                         " language-model layers, but the language model has " +
                         std::to_string(text.numLayers));

    const QwenImageTokens tokens = qwenImageTokens(folder);
    QwenVisionTower tower(std::move(visionConfig), folder.weights);
    // Its own format has no default system turn.
    return {std::move(text), makeQwenVisionEncoder(std::move(tower), folder.tokenizer, tokens, false)};
}

} // namespace lm::vision
