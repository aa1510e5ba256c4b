#pragma once

#include "Core/AI/LanguageModelRuntime.h"

// The runtime that runs text and vision-language models on this machine (Packages/lm): loads a model folder,
// builds prompts and tokenizes with its tokenizer, and samples on the CPU.
class LmRuntime : public LanguageModelRuntime {
public:
    std::shared_ptr<Model> loadTextModel(const std::filesystem::path& folder,
                                         const RuntimeCancelToken& cancel) override;
    bool runsVisionModel(const std::filesystem::path& configFile) const override;
    std::shared_ptr<Model> loadVisionModel(const std::filesystem::path& folder,
                                           const RuntimeCancelToken& cancel) override;
};
