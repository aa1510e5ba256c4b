#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class Message;
Q_MOC_INCLUDE("Core/Data/Message.h")

// The image card of a generated picture: whether its bytes decode, the caption, the
// preview's size, and the Save and Share actions. Save writes the stored bytes
// unchanged and atomically; Share copies the picture to the clipboard (no share
// picker here) and says so.
class GeneratedImage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Message* message READ message WRITE setMessage NOTIFY changed)
    // The picture; null when the bytes are absent or do not decode.
    Q_PROPERTY(QImage image READ image NOTIFY changed)
    Q_PROPERTY(bool decodes READ decodes NOTIFY changed)
    Q_PROPERTY(QSizeF imageSize READ imageSize NOTIFY changed)
    Q_PROPERTY(bool canSave READ decodes NOTIFY changed)
    Q_PROPERTY(bool canShare READ decodes NOTIFY changed)
    Q_PROPERTY(QString proposedFileName READ proposedFileName CONSTANT)
    // Where the save dialog opens, and the file it proposes there.
    Q_PROPERTY(QUrl saveFolder READ saveFolder CONSTANT)
    Q_PROPERTY(QUrl proposedFile READ proposedFile CONSTANT)
    Q_PROPERTY(QString modelText READ modelText NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    // What the last Share did, for a short notice; empty before it.
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)

public:
    static QString proposedFileName() { return QStringLiteral("generated_image.png"); }
    static QUrl saveFolder();
    static QUrl proposedFile();

    explicit GeneratedImage(QObject* parent = nullptr);

    Message* message() const;
    void setMessage(Message* message);
    QImage image() const { return m_image; }
    bool decodes() const;
    QSizeF imageSize() const;
    QString modelText() const;
    QString timeText() const;
    QString notice() const { return m_notice; }

    // "12.3s": one decimal, a full stop whatever the locale.
    static QString formatTime(double seconds);
    // The preview's picture area for a picture of `size`: scaled down into 1200 × 900
    // keeping its ratio, else each side raised to at least 400 × 300.
    Q_INVOKABLE static QSizeF previewSize(QSizeF size);

    // Writes the stored bytes to `file` (a local file URL) through a temporary file, so a
    // failed write leaves any file already there untouched. False when it could not.
    Q_INVOKABLE bool saveTo(const QUrl& file);
    // Puts the picture on the clipboard.
    Q_INVOKABLE bool copyToClipboard();

signals:
    void changed();
    void noticeChanged();

private:
    void refresh();
    void setNotice(const QString& notice);

    QPointer<Message> m_message;
    QImage m_image;
    QString m_notice;
};
