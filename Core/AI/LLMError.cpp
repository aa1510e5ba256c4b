/*
 * Turns an engine error's kind into the text shown to the user and the type name reported to
 * telemetry. Fixed kinds have their whole text here, while a runtime failure hands on the message
 * it was made with.
 */
#include "LLMError.h"

QString LLMError::errorDescription() const
{
    switch (m_kind) {
    case Kind::generationFailed:
        return QStringLiteral("Generation failed: ") + m_message;
    case Kind::modelNotLoaded:
        return QStringLiteral("No model is loaded. Please load a model first.");
    case Kind::alreadyLoading:
        return QStringLiteral("A model is already being loaded. Please wait for it to complete.");
    case Kind::alreadyGenerating:
        return QStringLiteral("A generation is already in progress.");
    case Kind::vlmNotSupported:
        return QStringLiteral("Vision models are not supported in this version of Quorlin. "
                              "Please choose a text model.");
    case Kind::runtime:
        return m_message;
    case Kind::cancelled:
        return QStringLiteral("The load was cancelled.");
    }
    return {};
}

QString LLMError::typeName() const
{
    // A runtime error made with an empty type name falls through and reports as LLMError.
    if (m_kind == Kind::runtime && !m_typeName.isEmpty())
        return m_typeName;
    if (m_kind == Kind::cancelled)
        return QStringLiteral("CancellationError");
    return QStringLiteral("LLMError");
}
