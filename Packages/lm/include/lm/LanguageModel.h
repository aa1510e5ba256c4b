#pragma once

#include "lm/model/DecoderModel.h"
#include "lm/tokenizer/Tokenizer.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace lm {

// A loaded text model: its config, memory-mapped weights, the decoder bound to them and
// the tokenizer when the folder has one.
class LanguageModel {
public:
    // Reads config.json (generation_config.json when present), the safetensors weights
    // and tokenizer.json. Throws ModelError (or TokenizerError) naming what is wrong.
    static std::unique_ptr<LanguageModel> loadFromFolder(const std::filesystem::path& dir);

    const DecoderModel& model() const { return m_model; }
    const ModelConfig& config() const { return m_model.config(); }
    const Tokenizer* tokenizer() const { return m_tokenizer ? &*m_tokenizer : nullptr; }
    // The ids that end a reply: the model's end-of-sequence ids, the tokenizer's, and the
    // chat end marker when the vocabulary has it.
    const std::vector<int32_t>& stopIds() const { return m_stopIds; }
    size_t weightBytes() const { return m_weights->totalBytes(); }

private:
    LanguageModel(std::shared_ptr<const WeightStore> weights, DecoderModel model,
                  std::optional<Tokenizer> tokenizer);

    std::shared_ptr<const WeightStore> m_weights;
    DecoderModel m_model;
    std::optional<Tokenizer> m_tokenizer;
    std::vector<int32_t> m_stopIds;
};

} // namespace lm
