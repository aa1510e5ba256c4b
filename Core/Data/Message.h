/*
 * Declares a chat message as a QObject whose properties signal their changes. Plain values sit in
 * members, while each image is a Blob that can be known to exist before its bytes are read. New
 * messages come from the public constructors; ModelContext builds stored ones through the private
 * LoadTag constructor and fills the members directly, so that loading does not count as a change.
 * As friends, ModelContext and Conversation can also reach the private link to the owning
 * conversation.
 */
#pragma once

#include "MessageRole.h"
#include "PersistentRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <optional>

class Conversation;
// The meta-object code needs the full Conversation type for the property below, while this header
// gets by with the forward declaration.
Q_MOC_INCLUDE("Core/Data/Conversation.h")

// One chat message. Its image bytes (a generated image, an attached image) are
// stored apart from the row and read only when asked for.
class Message : public PersistentRecord {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id WRITE setId NOTIFY idChanged)
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY contentChanged)
    Q_PROPERTY(MessageRoles::MessageRole role READ role WRITE setRole NOTIFY roleChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt WRITE setCreatedAt NOTIFY createdAtChanged)
    Q_PROPERTY(qint64 tokenCount READ tokenCount WRITE setTokenCount NOTIFY tokenCountChanged)
    Q_PROPERTY(bool isComplete READ isComplete WRITE setIsComplete NOTIFY isCompleteChanged)
    Q_PROPERTY(Conversation* conversation READ conversation NOTIFY conversationChanged)
    // The bytes, or undefined; reading it loads them from the store.
    Q_PROPERTY(QVariant imageData READ imageDataValue NOTIFY imageDataChanged)
    Q_PROPERTY(bool hasImageData READ hasImageData NOTIFY imageDataChanged)
    Q_PROPERTY(bool isImageGeneration READ isImageGeneration WRITE setIsImageGeneration NOTIFY
                   isImageGenerationChanged)
    Q_PROPERTY(QVariant generationTime READ generationTimeValue NOTIFY generationTimeChanged)
    Q_PROPERTY(QVariant imageSeed READ imageSeedValue NOTIFY imageSeedChanged)
    Q_PROPERTY(QVariant generationModel READ generationModelValue NOTIFY generationModelChanged)
    Q_PROPERTY(QVariant attachedImageData READ attachedImageDataValue NOTIFY attachedImageDataChanged)
    Q_PROPERTY(bool hasAttachedImageData READ hasAttachedImageData NOTIFY attachedImageDataChanged)

public:
    Message(const QString& content, MessageRole role, QObject* parent = nullptr);
    // Bytes passed here count as unsaved and are written with the message's first save. The
    // creation time is the current one and is changed with setCreatedAt().
    Message(QUuid id, const QString& content, MessageRole role, qint64 tokenCount = 0, bool isComplete = true,
            std::optional<QByteArray> imageData = std::nullopt, bool isImageGeneration = false,
            std::optional<double> generationTime = std::nullopt,
            std::optional<qint64> imageSeed = std::nullopt,
            std::optional<QString> generationModel = std::nullopt,
            std::optional<QByteArray> attachedImageData = std::nullopt, QObject* parent = nullptr);

    RecordKind recordKind() const override { return RecordKind::message; }

    QUuid id() const { return m_id; }
    void setId(QUuid id);
    QString content() const { return m_content; }
    void setContent(const QString& content);
    MessageRole role() const { return m_role; }
    void setRole(MessageRole role);
    QDateTime createdAt() const { return m_createdAt; }
    // Also moves the message within its conversation's list.
    void setCreatedAt(const QDateTime& at);
    qint64 tokenCount() const { return m_tokenCount; }
    void setTokenCount(qint64 count);
    bool isComplete() const { return m_isComplete; }
    void setIsComplete(bool complete);
    // The owning conversation; null until the message is appended to one.
    Conversation* conversation() const { return m_conversation; }

    // May query the store on first use. Gives nullopt both when there is no image and when its
    // bytes cannot be read; hasImageData() tells the two apart.
    std::optional<QByteArray> imageData() const;
    void setImageData(std::optional<QByteArray> data);
    // Answers from the flag alone, without loading the bytes.
    bool hasImageData() const { return m_image.present; }
    bool isImageGeneration() const { return m_isImageGeneration; }
    void setIsImageGeneration(bool value);
    std::optional<double> generationTime() const { return m_generationTime; }
    void setGenerationTime(std::optional<double> seconds);
    std::optional<qint64> imageSeed() const { return m_imageSeed; }
    void setImageSeed(std::optional<qint64> seed);
    std::optional<QString> generationModel() const { return m_generationModel; }
    void setGenerationModel(std::optional<QString> model);
    std::optional<QByteArray> attachedImageData() const;
    void setAttachedImageData(std::optional<QByteArray> data);
    bool hasAttachedImageData() const { return m_attached.present; }

    // Sets tokenCount to a rough estimate from the content: a quarter of its
    // user-perceived characters, at least 1.
    Q_INVOKABLE void updateTokenCount();
    // Uses no message state, so it can measure text that belongs to no message.
    static qint64 estimateTokens(const QString& text);

signals:
    void idChanged();
    void contentChanged();
    void roleChanged();
    void createdAtChanged();
    void tokenCountChanged();
    void isCompleteChanged();
    void conversationChanged();
    void imageDataChanged();
    void isImageGenerationChanged();
    void generationTimeChanged();
    void imageSeedChanged();
    void generationModelChanged();
    void attachedImageDataChanged();

private:
    friend class ModelContext;
    friend class Conversation;
    // Selects the constructor for stored rows, which leaves the id and creation time unset until
    // ModelContext assigns them.
    struct LoadTag {};
    explicit Message(LoadTag) {}

    // Bytes kept outside the row: known to exist without being read.
    struct Blob {
        // True while an image exists, even if its bytes are still unread.
        bool present = false;
        // False only for a blob that came from a row and has not been read; bytes is then empty
        // and must not be taken for the image.
        bool loaded = true;
        // Set when the bytes differ from the store; cleared by ModelContext after a successful
        // commit.
        bool dirty = false;
        QByteArray bytes;
    };
    // Reads through the cache; attribute names the stored image to fetch on a miss.
    std::optional<QByteArray> blobValue(const Blob& blob, const char* attribute) const;
    void setBlob(Blob& blob, std::optional<QByteArray> data);
    QVariant imageDataValue() const;
    QVariant attachedImageDataValue() const;
    QVariant generationTimeValue() const;
    QVariant imageSeedValue() const;
    QVariant generationModelValue() const;
    // Private, so outside code cannot change the link without the conversation's list; the
    // property has no WRITE for the same reason.
    void setConversation(Conversation* conversation);

    QUuid m_id;
    QString m_content;
    MessageRole m_role = MessageRole::user;
    QDateTime m_createdAt;
    qint64 m_tokenCount = 0;
    bool m_isComplete = true;
    // Becomes null by itself if the conversation object is destroyed first.
    QPointer<Conversation> m_conversation;
    // Mutable because a const getter stores the bytes it has loaded.
    mutable Blob m_image;
    bool m_isImageGeneration = false;
    std::optional<double> m_generationTime;
    std::optional<qint64> m_imageSeed;
    std::optional<QString> m_generationModel;
    mutable Blob m_attached;
};
