/*
 * Keeps a decoded copy of one message's picture and serves the card's caption, preview size, save
 * and copy from it. Setting a message, or a change of its image data, runs refresh(), which
 * decodes again and emits changed(); a new model name or time only emits changed(), as those texts
 * are read from the message on demand. Saving takes the message's own bytes, while copying takes
 * the decoded picture.
 */
#include "GeneratedImage.h"

#include "MessageImages.h"

#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Services/Console.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QSaveFile>
#include <QStandardPaths>

GeneratedImage::GeneratedImage(QObject* parent) : QObject(parent) {}

Message* GeneratedImage::message() const
{
    return m_message;
}

void GeneratedImage::setMessage(Message* message)
{
    if (m_message == message)
        return;
    // Drops every connection from the old message, so its later changes no longer refresh this
    // card.
    if (m_message)
        disconnect(m_message, nullptr, this, nullptr);
    m_message = message;
    if (message) {
        connect(message, &Message::imageDataChanged, this, &GeneratedImage::refresh);
        connect(message, &Message::generationModelChanged, this, &GeneratedImage::changed);
        connect(message, &Message::generationTimeChanged, this, &GeneratedImage::changed);
    }
    refresh();
}

void GeneratedImage::refresh()
{
    const std::optional<QByteArray> bytes = m_message ? m_message->imageData() : std::nullopt;
    // Decoded once per change, so the getters that bindings read often cost no decoding.
    m_image = bytes ? MessageImages::decode(*bytes) : QImage();
    emit changed();
}

bool GeneratedImage::decodes() const
{
    return !m_image.isNull();
}

QSizeF GeneratedImage::imageSize() const
{
    return QSizeF(m_image.size());
}

QString GeneratedImage::modelText() const
{
    const std::optional<QString> model = m_message ? m_message->generationModel() : std::nullopt;
    return model.value_or(QString());
}

QString GeneratedImage::timeText() const
{
    const std::optional<double> time = m_message ? m_message->generationTime() : std::nullopt;
    return time ? formatTime(*time) : QString();
}

QUrl GeneratedImage::saveFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // The pictures folder may be unknown or not exist on disk; the home folder stands in for both
    // cases.
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    return QUrl::fromLocalFile(folder);
}

QUrl GeneratedImage::proposedFile()
{
    return QUrl::fromLocalFile(QDir(saveFolder().toLocalFile()).filePath(proposedFileName()));
}

QString GeneratedImage::formatTime(double seconds)
{
    return QString::number(seconds, 'f', 1) + u's';
}

QSizeF GeneratedImage::previewSize(QSizeF size)
{
    const qreal w = size.width();
    const qreal h = size.height();
    if (w <= 0 || h <= 0)
        return {400, 300};
    // Too large on either side: a ratio above 4:3 is bound by the width, so 2400 × 1200 becomes
    // 1200 × 600; any other by the height, so 1000 × 1000 becomes 900 × 900.
    if (w > 1200 || h > 900) {
        const qreal ratio = w / h;
        if (ratio > 4.0 / 3.0)
            return {1200, 1200 / ratio};
        return {ratio * 900, 900};
    }
    // Each side is raised on its own, so the area can lose the picture's ratio: 200 × 350 becomes
    // 400 × 350.
    return {std::max(w, qreal(400)), std::max(h, qreal(300))};
}

bool GeneratedImage::saveTo(const QUrl& file)
{
    const std::optional<QByteArray> bytes = m_message ? m_message->imageData() : std::nullopt;
    if (!bytes || !decodes())
        return false;
    const QString path = file.isLocalFile() ? file.toLocalFile() : QString();
    QString error;
    if (path.isEmpty()) {
        error = QStringLiteral("Not a local file: ") + file.toString();
    } else {
        QSaveFile out(path);
        // The target is replaced only by commit(); when an earlier step fails, commit() is skipped
        // and the temporary file is discarded with `out`.
        if (!out.open(QIODevice::WriteOnly) || out.write(*bytes) != bytes->size() || !out.commit())
            error = out.errorString();
    }
    if (!error.isEmpty()) {
        Console::line(QStringLiteral("[ImageSave] Failed: ") + error);
        return false;
    }
    Console::line(QStringLiteral("[ImageSave] Saved to: ") + path);
    return true;
}

bool GeneratedImage::copyToClipboard()
{
    if (m_image.isNull())
        return false;
    QGuiApplication::clipboard()->setImage(m_image);
    setNotice(QStringLiteral("Image copied to the clipboard"));
    return true;
}

void GeneratedImage::setNotice(const QString& notice)
{
    // Emitted even when the text is the same, so a second copy announces itself again.
    m_notice = notice;
    emit noticeChanged();
}
