/*
 * Carries a failure as a kind plus the data that goes with it, so one copyable value can travel
 * through a completion callback. New errors start in the static factories, since the constructor
 * is private; a reader checks kind() first and then the accessor that belongs to it.
 */
#pragma once

#include "Core/AI/LLMError.h"
#include "Core/AI/MLXModel.h"

#include <QList>
#include <QString>

#include <optional>

// Errors of the catalog service. A failed or cancelled engine load passes the
// engine's error through with its own description.
class ModelError {
public:
    enum class Kind {
        downloadFailed,
        storageLimit,
        modelTooLarge,
        alreadyDownloading,
        modelNotFound,
        modelLoading,
        generationInProgress,
        loadFailed, // the engine's load failed or was cancelled: engineError()
    };

    static ModelError downloadFailed(const QString& message);
    static ModelError storageLimit(const QList<MLXModel>& modelsToEvict);
    static ModelError modelTooLarge(double modelSize, double budget);
    static ModelError alreadyDownloading() { return ModelError(Kind::alreadyDownloading); }
    static ModelError modelNotFound() { return ModelError(Kind::modelNotFound); }
    static ModelError modelLoading() { return ModelError(Kind::modelLoading); }
    static ModelError generationInProgress() { return ModelError(Kind::generationInProgress); }
    static ModelError loadFailed(const LLMError& error);

    Kind kind() const { return m_kind; }
    // Filled by storageLimit alone, and possibly empty even then.
    const QList<MLXModel>& modelsToEvict() const { return m_models; }
    const std::optional<LLMError>& engineError() const { return m_engineError; }
    // True only for a loadFailed error that wraps a cancelled load, which lets callers tell a stop
    // from a failure.
    bool isCancellation() const
    {
        return m_engineError && m_engineError->kind() == LLMError::Kind::cancelled;
    }
    QString errorDescription() const;

private:
    explicit ModelError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    QString m_message;
    QList<MLXModel> m_models;
    // Size and budget in GB; they stay 0 unless the kind is modelTooLarge.
    double m_size = 0;
    double m_budget = 0;
    std::optional<LLMError> m_engineError;
};
