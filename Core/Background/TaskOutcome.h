#pragma once

#include <QString>

#include <functional>

// How one attempt of a job ended.
struct TaskOutcome {
    enum class Kind {
        succeeded,
        failed,
        // The model was taken for the user before the job could finish: the
        // job goes back to the queue and the attempt does not count.
        deferred,
    };
    Kind kind = Kind::succeeded;
    QString errorName;        // the error's case name, for the log
    QString errorDescription; // its user-facing text, kept in the job

    static TaskOutcome success() { return {}; }
    static TaskOutcome failure(const QString& name, const QString& description)
    {
        return {Kind::failed, name, description};
    }
    static TaskOutcome deferral() { return {Kind::deferred, {}, {}}; }
};

using TaskCompletion = std::function<void(TaskOutcome)>;
