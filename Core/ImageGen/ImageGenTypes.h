#pragma once

#include <QImage>
#include <QString>
#include <QUuid>

#include <optional>

// Why the image service could not load or generate; the description is what the user reads.
class ImageGenError {
public:
    enum class Kind {
        insufficientRAM,
        generationFailed,
        modelNotDownloaded,
        modelNotLoaded,
        alreadyLoading,
        alreadyGenerating,
        alreadyDownloading,
        modelLoading,
        notImplemented,
        imageToImageNotSupported,
    };

    static ImageGenError insufficientRAM(int requiredGB)
    {
        ImageGenError e{Kind::insufficientRAM};
        e.m_requiredGB = requiredGB;
        return e;
    }
    static ImageGenError generationFailed(const QString& text) { return {Kind::generationFailed, text}; }
    static ImageGenError modelNotDownloaded() { return {Kind::modelNotDownloaded}; }
    static ImageGenError modelNotLoaded() { return {Kind::modelNotLoaded}; }
    static ImageGenError alreadyLoading() { return {Kind::alreadyLoading}; }
    static ImageGenError alreadyGenerating() { return {Kind::alreadyGenerating}; }
    static ImageGenError alreadyDownloading() { return {Kind::alreadyDownloading}; }
    static ImageGenError modelLoading() { return {Kind::modelLoading}; }
    static ImageGenError notImplemented() { return {Kind::notImplemented}; }
    static ImageGenError imageToImageNotSupported() { return {Kind::imageToImageNotSupported}; }

    Kind kind() const { return m_kind; }
    QString text() const { return m_text; }
    QString errorDescription() const;
    // The case and its text, for log lines.
    QString debugDescription() const;

private:
    ImageGenError(Kind kind, QString text = {}) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    QString m_text;
    int m_requiredGB = 0;
};

// One progress report of a running generation.
struct ImageGenProgress {
    int currentStep = 0;
    int totalSteps = 0;
    double secondsPerStep = 0;
};

// What one generation produced.
struct ImageGenResult {
    QUuid id;
    QImage image;
    QString prompt;
    std::optional<QString> negativePrompt;
    double generationTime = 0;
    QString modelName;
    quint32 seed = 0;
    int steps = 0;
    double guidanceScale = 0;
};

// The picture as PNG bytes; none when it cannot be encoded (a null image).
std::optional<QByteArray> pngData(const QImage& image);
