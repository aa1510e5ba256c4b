/*
 * Holds one message's values and reports each change in a fixed order: store the value, call
 * didChange(), then emit the signal. Image bytes take a separate path through two Blob members,
 * which are filled from the ModelContext on first read and flagged dirty when set, so that a save
 * writes only bytes that were replaced. A change of creation time also makes the owning
 * conversation place the message again in its list.
 */
#include "Message.h"

#include "Conversation.h"
#include "Graphemes.h"
#include "ModelContext.h"

#include "Core/Services/Clock.h"

// A new message gets a random id, no token count and the complete state.
Message::Message(const QString& content, MessageRole role, QObject* parent)
    : Message(QUuid::createUuid(), content, role, 0, true, std::nullopt, false, std::nullopt, std::nullopt,
              std::nullopt, std::nullopt, parent)
{
}

Message::Message(QUuid id, const QString& content, MessageRole role, qint64 tokenCount, bool isComplete,
                 std::optional<QByteArray> imageData, bool isImageGeneration,
                 std::optional<double> generationTime, std::optional<qint64> imageSeed,
                 std::optional<QString> generationModel, std::optional<QByteArray> attachedImageData,
                 QObject* parent)
    : PersistentRecord(parent), m_id(id), m_content(content), m_role(role), m_tokenCount(tokenCount),
      m_isComplete(isComplete), m_isImageGeneration(isImageGeneration), m_generationTime(generationTime),
      m_imageSeed(imageSeed), m_generationModel(std::move(generationModel))
{
    // A loaded message does not pass here; ModelContext fills in its stored time instead.
    m_createdAt = Clock::current().now();
    m_image.present = imageData.has_value();
    m_image.bytes = imageData.value_or(QByteArray());
    // Only bytes that exist need writing. The loaded flag keeps its default of true, so reading a
    // new message's image does not go to the store.
    m_image.dirty = m_image.present;
    m_attached.present = attachedImageData.has_value();
    m_attached.bytes = attachedImageData.value_or(QByteArray());
    m_attached.dirty = m_attached.present;
}

// An equal value returns early, so setting the same content twice gives one didChange() and one
// signal. The member is assigned before the signal, so a slot already reads the new value.
#define QUORLIN_SETTER(Type, setter, member, signal)                                                         \
    void Message::setter(Type value)                                                                         \
    {                                                                                                        \
        if (member == value)                                                                                 \
            return;                                                                                          \
        member = value;                                                                                      \
        didChange();                                                                                         \
        emit signal();                                                                                       \
    }

QUORLIN_SETTER(QUuid, setId, m_id, idChanged)
QUORLIN_SETTER(const QString&, setContent, m_content, contentChanged)
QUORLIN_SETTER(MessageRole, setRole, m_role, roleChanged)
QUORLIN_SETTER(qint64, setTokenCount, m_tokenCount, tokenCountChanged)
QUORLIN_SETTER(bool, setIsComplete, m_isComplete, isCompleteChanged)
QUORLIN_SETTER(bool, setIsImageGeneration, m_isImageGeneration, isImageGenerationChanged)
QUORLIN_SETTER(std::optional<double>, setGenerationTime, m_generationTime, generationTimeChanged)
QUORLIN_SETTER(std::optional<qint64>, setImageSeed, m_imageSeed, imageSeedChanged)
QUORLIN_SETTER(std::optional<QString>, setGenerationModel, m_generationModel, generationModelChanged)

#undef QUORLIN_SETTER

void Message::setCreatedAt(const QDateTime& at)
{
    if (m_createdAt == at)
        return;
    m_createdAt = at;
    didChange();
    emit createdAtChanged();
    // The conversation's list keeps the one message order.
    if (m_conversation) {
        // Called after m_createdAt holds the new time, because the message's place depends on it.
        m_conversation->placeMessage(this);
        emit m_conversation->messagesChanged();
    }
}

// Changes only this side of the link; the conversation's own message list is the caller's concern.
void Message::setConversation(Conversation* conversation)
{
    if (m_conversation == conversation)
        return;
    m_conversation = conversation;
    didChange();
    emit conversationChanged();
}

std::optional<QByteArray> Message::blobValue(const Blob& blob, const char* attribute) const
{
    // Known absence answers at once, without a query.
    if (!blob.present)
        return std::nullopt;
    if (!blob.loaded) {
        // The cache is filled in a const read; the Blob members are declared mutable for this.
        Blob& cache = const_cast<Blob&>(blob);
        ModelContext* context = modelContext();
        std::optional<QByteArray> bytes = context ? context->loadImageBytes(this, attribute) : std::nullopt;
        if (!bytes)
            return std::nullopt; // unreadable now; a later read tries again
        cache.bytes = *bytes;
        cache.loaded = true;
    }
    return blob.bytes;
}

// There is no equality check, so each call marks the blob for writing. Setting nullopt leaves it
// absent but dirty, which makes save() delete the stored bytes. Marking it loaded stops a later
// read from fetching the old ones.
void Message::setBlob(Blob& blob, std::optional<QByteArray> data)
{
    blob.present = data.has_value();
    blob.bytes = data.value_or(QByteArray());
    blob.loaded = true;
    blob.dirty = true;
    didChange();
}

std::optional<QByteArray> Message::imageData() const
{
    // The attribute name must match the one save() writes and selectList() tests for.
    return blobValue(m_image, "imageData");
}

void Message::setImageData(std::optional<QByteArray> data)
{
    setBlob(m_image, std::move(data));
    emit imageDataChanged();
}

std::optional<QByteArray> Message::attachedImageData() const
{
    return blobValue(m_attached, "attachedImageData");
}

void Message::setAttachedImageData(std::optional<QByteArray> data)
{
    setBlob(m_attached, std::move(data));
    emit attachedImageDataChanged();
}

QVariant Message::imageDataValue() const
{
    // An empty image still gives a valid QVariant; only an absent one gives an invalid QVariant.
    const auto bytes = imageData();
    return bytes ? QVariant(*bytes) : QVariant();
}

QVariant Message::attachedImageDataValue() const
{
    const auto bytes = attachedImageData();
    return bytes ? QVariant(*bytes) : QVariant();
}

QVariant Message::generationTimeValue() const
{
    return m_generationTime ? QVariant(*m_generationTime) : QVariant();
}

QVariant Message::imageSeedValue() const
{
    return m_imageSeed ? QVariant(*m_imageSeed) : QVariant();
}

QVariant Message::generationModelValue() const
{
    return m_generationModel ? QVariant(*m_generationModel) : QVariant();
}

qint64 Message::estimateTokens(const QString& text)
{
    // Integer division: 11 characters give 2, 7 give 1, and empty text gives 0, which is raised to
    // 1.
    const qint64 quarter = Graphemes::count(text) / 4;
    return quarter >= 2 ? quarter : 1;
}

void Message::updateTokenCount()
{
    // Goes through the setter, so an unchanged estimate emits nothing.
    setTokenCount(estimateTokens(m_content));
}
