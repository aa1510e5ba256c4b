/*
 * Builds import errors that carry details and turns each kind into text for the user. The kind
 * decides which stored fields matter: the message, the two byte counts, or neither. Wording is
 * made only when errorDescription is called.
 */
#include "CustomModelError.h"

CustomModelError CustomModelError::unsupportedArchitecture(const QString& name)
{
    return {Kind::unsupportedArchitecture, name};
}

CustomModelError CustomModelError::insufficientStorage(qint64 required, qint64 available)
{
    // The message stays empty because this kind's text is built from the byte counts alone.
    CustomModelError e(Kind::insufficientStorage, {});
    e.m_required = required;
    e.m_available = available;
    return e;
}

QString CustomModelError::errorDescription() const
{
    // Sizes use units of 2^30 bytes labelled GB, as in CustomModel::formattedSize. 5368709120
    // required and 1610612736 available read as 5.0 GB and 1.5 GB.
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    switch (m_kind) {
    case Kind::unsupportedArchitecture:
        return QStringLiteral("Architecture '") + m_message +
               QStringLiteral("' is not supported by Quorlin's MLX runtime. Please try a different model.");
    case Kind::insufficientStorage:
        return QString::asprintf("Not enough storage. Required: %.1f GB, Available: %.1f GB",
                                 double(m_required) / gib, double(m_available) / gib);
    case Kind::downloadFailed:
        return QStringLiteral("Download failed: ") + m_message;
    case Kind::validationFailed:
        return QStringLiteral("Validation failed: ") + m_message;
    case Kind::networkError:
        return QStringLiteral("Network error: ") + m_message;
    case Kind::unknown:
        return QStringLiteral("Error: ") + m_message;
    // From here on the texts are fixed, and a stored message would not appear in them.
    case Kind::invalidInput:
        return QStringLiteral("Invalid HuggingFace model ID or URL");
    case Kind::repositoryNotFound:
        return QStringLiteral("Model not found on HuggingFace");
    case Kind::notMLXFormat:
        return QStringLiteral(
            "Model is not MLX-compatible. Use models from mlx-community/ or with 'mlx' tag on "
            "HuggingFace.");
    case Kind::alreadyExists:
        return QStringLiteral("This model is already imported");
    }
    // Reached only for a value outside the enumerators.
    return {};
}
