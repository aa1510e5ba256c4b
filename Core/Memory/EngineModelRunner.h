#pragma once

#include "MemoryModelRunner.h"

class LLMEngine;

// The memory work's runner over the language-model engine. Its requests run at
// background priority: a user's generation stops them, and they come back as
// pre-empted so the job can wait its turn without losing an attempt.
class EngineModelRunner : public MemoryModelRunner {
    Q_OBJECT
public:
    explicit EngineModelRunner(LLMEngine& engine, QObject* parent = nullptr);

    bool isModelLoaded() const override;
    // Loading, generating for the user, or a stopped run still winding down (this
    // runner's own request does not count).
    bool isBusy() const override;
    void generate(const std::vector<lm::ChatTurn>& messages, int maxTokens, double temperature,
                  Completion completion) override;

private:
    LLMEngine& m_engine;
    bool m_running = false; // a request of this runner is in the engine
};
