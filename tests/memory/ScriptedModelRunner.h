#pragma once

#include "Core/Memory/MemoryModelRunner.h"

#include <QList>
#include <QStringList>

// A model whose replies the test writes. Each generate() takes the next
// scripted result; with holdReplies on, requests wait until the test answers them.
class ScriptedModelRunner : public MemoryModelRunner {
    Q_OBJECT
public:
    struct Request {
        std::vector<lm::ChatTurn> messages;
        int maxTokens = 0;
        double temperature = 0;
    };

    bool loaded = true;
    bool holdReplies = false;
    QList<RunnerResult> script;     // taken from the front
    QList<Request> requests;        // every request made
    QList<Completion> heldRequests; // unanswered requests, with holdReplies on

    bool isModelLoaded() const override { return loaded; }
    bool isBusy() const override { return m_busy; }
    void setBusy(bool busy)
    {
        m_busy = busy;
        emit availabilityChanged();
    }
    void generate(const std::vector<lm::ChatTurn>& messages, int maxTokens, double temperature,
                  Completion completion) override
    {
        requests.append(Request{messages, maxTokens, temperature});
        if (holdReplies) {
            heldRequests.append(std::move(completion));
            return;
        }
        completion(script.isEmpty() ? RunnerResult::reply(QStringLiteral("[]")) : script.takeFirst());
    }
    void reset()
    {
        loaded = true;
        holdReplies = false;
        script.clear();
        requests.clear();
        heldRequests.clear();
        m_busy = false;
    }
    void answerNext(const RunnerResult& result) { heldRequests.takeFirst()(result); }

private:
    bool m_busy = false;
};
