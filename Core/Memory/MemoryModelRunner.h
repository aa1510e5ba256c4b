#pragma once

#include <lm/generate/ChatTurn.h>

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

// What a background request to the model produced.
struct RunnerResult {
    enum class Status {
        completed,
        failed,
        // The user's own generation took the model; the request was stopped.
        preempted,
    };
    Status status = Status::completed;
    QString text;             // the whole reply, when completed
    QString errorName;        // the engine error's case name, e.g. "alreadyGenerating"
    QString errorDescription; // its user-facing text

    static RunnerResult reply(const QString& text) { return {Status::completed, text, {}, {}}; }
    static RunnerResult failure(const QString& name, const QString& description)
    {
        return {Status::failed, {}, name, description};
    }
    static RunnerResult preemption() { return {Status::preempted, {}, {}, {}}; }
};

// The memory work's view of the language-model engine: whether a model is
// loaded, whether the engine is busy for the user (loading, or generating a
// reply), and a background generation that yields way to the user.
class MemoryModelRunner : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(RunnerResult)>;

    explicit MemoryModelRunner(QObject* parent = nullptr) : QObject(parent) {}

    virtual bool isModelLoaded() const = 0;
    // The engine loads a model or generates for the user; memory jobs wait.
    virtual bool isBusy() const = 0;
    // Runs one background generation; `completion` is called once, on the main thread.
    virtual void generate(const std::vector<lm::ChatTurn>& messages, int maxTokens, double temperature,
                          Completion completion) = 0;

    // The runner in use; until the engine is wired, one that has no model.
    static MemoryModelRunner& current();
    // Installs `runner` (not owned); nullptr restores the default.
    static void install(MemoryModelRunner* runner);

signals:
    // isModelLoaded() or isBusy() may have changed.
    void availabilityChanged();
};

// The runner used until the engine is wired: no model is ever loaded.
class UnloadedModelRunner : public MemoryModelRunner {
    Q_OBJECT
public:
    using MemoryModelRunner::MemoryModelRunner;
    bool isModelLoaded() const override { return false; }
    bool isBusy() const override { return false; }
    void generate(const std::vector<lm::ChatTurn>& messages, int maxTokens, double temperature,
                  Completion completion) override;
};
