#pragma once

// Declared state of the multi-step tool orchestration; nothing creates it yet.
struct AgentOrchestrator {
    enum class OrchestrationStep { idle, planning, executingTools, synthesizing, reviewing };

    int maxToolRounds = 0;
    bool synthesizeResults = false;
    bool reviewOutput = false;
    int reviewMinLength = 0;
    bool isProcessing = false;
    OrchestrationStep currentStep = OrchestrationStep::idle;
};
