/*
 * Builds the errors that carry data and turns an error into one English sentence. Each factory
 * here fixes the kind first and then fills just the fields that belong to it, so errorDescription
 * can switch on the kind and read the matching fields.
 */
#include "ModelError.h"

#include <QStringList>

ModelError ModelError::downloadFailed(const QString& message)
{
    ModelError e(Kind::downloadFailed);
    e.m_message = message;
    return e;
}

ModelError ModelError::storageLimit(const QList<MLXModel>& modelsToEvict)
{
    ModelError e(Kind::storageLimit);
    e.m_models = modelsToEvict;
    return e;
}

ModelError ModelError::modelTooLarge(double modelSize, double budget)
{
    ModelError e(Kind::modelTooLarge);
    e.m_size = modelSize;
    e.m_budget = budget;
    return e;
}

ModelError ModelError::loadFailed(const LLMError& error)
{
    ModelError e(Kind::loadFailed);
    e.m_engineError = error;
    return e;
}

QString ModelError::errorDescription() const
{
    switch (m_kind) {
    case Kind::downloadFailed:
        return QStringLiteral("Download failed: ") + m_message;
    case Kind::storageLimit: {
        // None, one and several models get different sentences; for "A" and "B" the text ends in
        // "removed: A, B".
        if (m_models.isEmpty())
            return QStringLiteral("Storage limit reached. Remove a model to continue.");
        if (m_models.size() == 1)
            return QStringLiteral("Storage limit reached. '") + m_models.first().name +
                   QStringLiteral("' will be removed to make space.");
        QStringList names;
        for (const MLXModel& m : m_models)
            names.append(m.name);
        return QStringLiteral("Storage limit reached. These models will be removed: ") + names.join(", ");
    }
    case Kind::modelTooLarge:
        // A size of 12.34 and a budget of 50 give "Model (12.3 GB) is too large for storage budget
        // (50 GB)."
        return QString::asprintf("Model (%.1f GB) is too large for storage budget (%.0f GB).", m_size,
                                 m_budget);
    case Kind::alreadyDownloading:
        return QStringLiteral("A download is already in progress.");
    case Kind::modelNotFound:
        return QStringLiteral("Model not found.");
    case Kind::modelLoading:
        return QStringLiteral("Please wait - a model is currently loading.");
    case Kind::generationInProgress:
        return QStringLiteral("Please wait - generation is in progress.");
    case Kind::loadFailed:
        // The guard is needed because reading an empty optional is undefined.
        return m_engineError ? m_engineError->errorDescription() : QString();
    }
    // Reached only when m_kind holds no listed value.
    return {};
}
