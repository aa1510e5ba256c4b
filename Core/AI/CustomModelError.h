/*
 * Carries one failure of validation or import as a value: a kind, a text and two byte counts. The
 * constructor is private, so a new error comes from one of the static functions, which pair each
 * kind with what it needs. The manager wraps the error in a failed import state and can pass
 * errorDescription() to the download queue as the reason.
 */
#pragma once

#include <QString>

// Errors of validation and import, with the texts the import sheet shows.
class CustomModelError {
public:
    enum class Kind {
        unsupportedArchitecture,
        insufficientStorage,
        downloadFailed,
        validationFailed,
        networkError,
        unknown,
        invalidInput,
        repositoryNotFound,
        notMLXFormat,
        alreadyExists,
    };

    static CustomModelError unsupportedArchitecture(const QString& name);
    static CustomModelError insufficientStorage(qint64 required, qint64 available);
    static CustomModelError downloadFailed(const QString& message) { return {Kind::downloadFailed, message}; }
    static CustomModelError validationFailed(const QString& message)
    {
        return {Kind::validationFailed, message};
    }
    static CustomModelError networkError(const QString& message) { return {Kind::networkError, message}; }
    static CustomModelError unknown(const QString& message) { return {Kind::unknown, message}; }
    static CustomModelError invalidInput() { return {Kind::invalidInput, {}}; }
    static CustomModelError repositoryNotFound() { return {Kind::repositoryNotFound, {}}; }
    static CustomModelError notMLXFormat() { return {Kind::notMLXFormat, {}}; }
    static CustomModelError alreadyExists() { return {Kind::alreadyExists, {}}; }

    Kind kind() const { return m_kind; }
    // The architecture name or the message, as the kind carries it.
    const QString& message() const { return m_message; }
    qint64 required() const { return m_required; }
    qint64 available() const { return m_available; }
    QString errorDescription() const;

    // Two errors of the same kind that differ in a byte count are unequal, so an import state
    // holding them counts as changed.
    bool operator==(const CustomModelError& other) const = default;

private:
    // Sets the kind and the text only; both byte counts stay 0 unless a factory fills them in
    // afterwards.
    CustomModelError(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind;
    QString m_message;
    qint64 m_required = 0;
    qint64 m_available = 0;
};
