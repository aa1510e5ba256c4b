#pragma once

#include <QString>

// Errors of the language-model engine. Runtime and download failures keep the
// type name and message of their origin.
class LLMError {
public:
    enum class Kind {
        generationFailed,
        modelNotLoaded,
        alreadyLoading,
        alreadyGenerating,
        vlmNotSupported,
        runtime,   // a failure of the runtime or of the model download
        cancelled, // the load was cancelled
    };

    static LLMError generationFailed(const QString& message) { return {Kind::generationFailed, message}; }
    static LLMError modelNotLoaded() { return {Kind::modelNotLoaded}; }
    static LLMError alreadyLoading() { return {Kind::alreadyLoading}; }
    static LLMError alreadyGenerating() { return {Kind::alreadyGenerating}; }
    static LLMError vlmNotSupported() { return {Kind::vlmNotSupported}; }
    static LLMError runtime(const QString& typeName, const QString& message)
    {
        LLMError e{Kind::runtime, message};
        e.m_typeName = typeName;
        return e;
    }
    static LLMError cancelled() { return {Kind::cancelled}; }

    Kind kind() const { return m_kind; }
    // The user-facing text.
    QString errorDescription() const;
    // The type name that telemetry reports.
    QString typeName() const;

private:
    LLMError(Kind kind, QString message = {}) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    QString m_message;
    QString m_typeName;
};
