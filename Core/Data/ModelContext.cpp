/*
 * Moves records between memory and the SQLite store. Edits gather in three pending collections
 * (inserted, changed, deleted), and save() writes them in one transaction, by hand or from the
 * autosave timer. Fetches save first, then build a query from the schema and pass each row to
 * materialize(), whose identity maps keep one object per row. Row id 0 marks a record that has no
 * row, either not yet or no longer, and much of the code branches on it. Messages of a
 * conversation and image bytes are read on demand by separate methods that do not save first.
 */
#include "ModelContext.h"

#include "Conversation.h"
#include "Memory.h"
#include "Message.h"
#include "StoreSchema.h"

#include "Core/Services/Console.h"

#include <QSqlError>
#include <QSqlQuery>

using StoreSchema::Column;
using StoreSchema::ColumnType;
using StoreSchema::describe;

namespace {

// Null but still typed, so that the helpers below can bind SQL NULL for an absent value.
template <typename T> QVariant nullOf()
{
    return QVariant(QMetaType::fromType<T>());
}

// NOT NULL text columns must never receive a null QString.
QVariant text(const QString& value)
{
    return value.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(value);
}

// Keeps absent and empty apart: nullopt becomes NULL, while a present but empty string becomes
// empty text. materialize() relies on this when it turns NULL back into nullopt.
QVariant optionalText(const std::optional<QString>& value)
{
    return value ? text(*value) : nullOf<QString>();
}

// Ids are written in one spelling, upper case without braces. Filters pass through here too, so a
// lower-case id given by a caller still equals the stored text.
QVariant uuid(const QUuid& id)
{
    return id.isNull() ? nullOf<QString>() : QVariant(id.toString(QUuid::WithoutBraces).toUpper());
}

// Stored as milliseconds since the epoch, so one and a half seconds after it is 1500. An invalid
// date becomes NULL, and dateFrom() makes it invalid again.
QVariant date(const QDateTime& at)
{
    return at.isValid() ? QVariant(at.toMSecsSinceEpoch()) : nullOf<qint64>();
}

// A valid result is in UTC whatever time zone the date was set in; the instant is the same to the
// millisecond.
QDateTime dateFrom(const QVariant& value)
{
    return value.isNull() ? QDateTime() : QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC);
}

// NULL and text that does not parse both give the null QUuid.
QUuid uuidFrom(const QVariant& value)
{
    return value.isNull() ? QUuid() : QUuid::fromString(value.toString());
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Converts a filter value as the record holds it to the value of its column.
std::optional<QVariant> columnValue(const Column& column, const QVariant& value, QString* problem)
{
    // For a text or date column, for instance, an invalid value ends up as IS NULL in fetchRows()
    // and so finds the records without one.
    if (!value.isValid())
        return QVariant();
    switch (column.type) {
    case ColumnType::uuid: {
        const QUuid id = value.metaType() == QMetaType::fromType<QUuid>()
                             ? value.toUuid()
                             : QUuid::fromString(value.toString());
        // Text that is no UUID matches nothing (rather than the absent ones).
        return id.isNull() ? QVariant(value.toString()) : uuid(id);
    }
    case ColumnType::text:
        return text(value.toString());
    case ColumnType::date:
        return date(value.toDateTime());
    case ColumnType::boolean:
        return QVariant(value.toBool() ? 1 : 0);
    case ColumnType::integer:
        return QVariant(value.toLongLong());
    case ColumnType::real:
        return QVariant(value.toDouble());
    case ColumnType::role:
        // The enum and its raw text are both accepted, so MessageRole::user and "user" select the
        // same rows.
        if (value.metaType() == QMetaType::fromType<MessageRole>())
            return QVariant(rawValue(value.value<MessageRole>()));
        return text(value.toString());
    case ColumnType::category:
        if (value.metaType() == QMetaType::fromType<MemoryCategory>())
            return QVariant(rawValue(value.value<MemoryCategory>()));
        return text(value.toString());
    case ColumnType::conversationRef: {
        auto* conversation = value.value<Conversation*>();
        if (!conversation) {
            *problem = QStringLiteral("a message's conversation is matched by a Conversation object");
            return std::nullopt;
        }
        return QVariant(qint64(0)); // the caller binds the conversation's row
    }
    }
    return std::nullopt;
}

} // namespace

ModelContext::ModelContext(const QString& connectionName, QObject* parent)
    : QObject(parent), m_connectionName(connectionName)
{
}

// Drops the autosave timer before the last save. The connection must still be open at this point,
// which is why ModelContainer destroys the context before closing it.
ModelContext::~ModelContext()
{
    m_autosave.reset();
    if (hasChanges()) {
        QString error;
        if (!save(&error))
            Console::line(QStringLiteral("[Store] Could not save changes on close: ") + error);
    }
}

QSqlDatabase ModelContext::database() const
{
    // The false keeps Qt from opening a closed connection here; save() tests isOpen() and reports
    // it instead.
    return QSqlDatabase::database(m_connectionName, false);
}

bool ModelContext::hasChanges() const
{
    return !m_inserted.isEmpty() || !m_changed.isEmpty() || !m_deleted.isEmpty();
}

// Callers take hasChanges() before they touch the pending collections and pass it in, so the
// signal goes out only when the answer has flipped, not on each edit.
void ModelContext::notifyChangesState(bool before)
{
    if (before != hasChanges())
        emit hasChangesChanged();
}

// Switching on picks up changes made while it was off. Switching off drops the timer but keeps the
// pending changes for a later save().
void ModelContext::setAutosaveEnabled(bool enabled)
{
    m_autosaveEnabled = enabled;
    if (!enabled)
        m_autosave.reset();
    else if (hasChanges())
        scheduleAutosave();
}

void ModelContext::scheduleAutosave()
{
    // An active timer is left alone, so a burst of edits is written one delay after the first
    // edit, not after the last.
    if (!m_autosaveEnabled || (m_autosave && m_autosave->isActive()))
        return;
    m_autosave = Clock::current().schedule(autosaveDelay, [this] {
        QString error;
        if (!save(&error))
            Console::line(QStringLiteral("[Store] Autosave failed: ") + error);
    });
}

// Returns a reference because callers add and remove entries through it. The memory case leaves
// the switch so that the function ends with a return.
QHash<qint64, PersistentRecord*>& ModelContext::identityMap(RecordKind kind)
{
    switch (kind) {
    case RecordKind::conversation:
        return m_conversations;
    case RecordKind::message:
        return m_messages;
    case RecordKind::memory:
        break;
    }
    return m_memories;
}

void ModelContext::markChanged(PersistentRecord* record)
{
    const bool before = hasChanges();
    // Without a row there is nothing to update: a new record already waits in m_inserted, and
    // save() writes its values as they are at that moment.
    if (record->m_rowId != 0)
        m_changed.insert(record);
    notifyChangesState(before);
    scheduleAutosave();
}

void ModelContext::insert(PersistentRecord* record)
{
    // Inserting the same record twice has no effect, and a deleted record cannot be brought back.
    if (!record || record->m_deleted || record->m_context == this)
        return;
    if (record->m_context) {
        qWarning("A record cannot move between stores");
        return;
    }
    adopt(record);
}

// Gives the record its context, owner and sequence number and lists it for an INSERT. The early
// return lets a conversation be adopted with a mix of new and already adopted messages. Its own
// recordInserted goes out before those of its messages.
void ModelContext::adopt(PersistentRecord* record)
{
    if (record->m_context == this)
        return;
    const bool before = hasChanges();
    record->m_context = this;
    // From here on the context owns the object and destroys it along with itself.
    record->setParent(this);
    if (record->m_sequence == 0)
        record->m_sequence = PersistentRecord::takeSequence();
    m_inserted.append(record);
    emit recordInserted(record);
    // A conversation built before it was inserted brings its messages along.
    if (auto* conversation = qobject_cast<Conversation*>(record)) {
        for (Message* message : std::as_const(conversation->m_messages))
            adopt(message);
    }
    notifyChangesState(before);
    scheduleAutosave();
}

// Writes nothing yet. A record with a row is noted in m_deleted for the next save(); one that was
// never saved just leaves the pending collections.
void ModelContext::remove(PersistentRecord* record)
{
    if (!record || record->m_context != this || record->m_deleted)
        return;
    const bool before = hasChanges();
    if (auto* conversation = qobject_cast<Conversation*>(record)) {
        // The rows of its messages go by the cascade; the objects are marked here.
        QList<PersistentRecord*> messages;
        for (Message* message : std::as_const(conversation->m_messages))
            messages.append(message);
        // The conversation's own list may not be loaded, so saved messages that were fetched
        // separately are found through the identity map. Testing conversation() leaves out a
        // message that has moved elsewhere.
        for (PersistentRecord* candidate : std::as_const(m_messages)) {
            if (static_cast<Message*>(candidate)->conversation() == conversation &&
                !messages.contains(candidate))
                messages.append(candidate);
        }
        // Noted before forget(), which sets the row id to 0.
        if (record->m_rowId != 0)
            m_deleted.append({RecordKind::conversation, record->m_rowId});
        forget(record);
        // Walks the collected list, since forget() takes entries out of the identity map they were
        // found in.
        for (PersistentRecord* message : std::as_const(messages))
            forget(message);
    } else {
        if (record->m_rowId != 0)
            m_deleted.append({record->recordKind(), record->m_rowId});
        forget(record);
    }
    notifyChangesState(before);
    scheduleAutosave();
}

// Takes a record out of the pending collections, the identity map and its conversation, and marks
// it deleted. The object itself is not freed here, so code that still holds a pointer can ask
// isDeleted().
void ModelContext::forget(PersistentRecord* record)
{
    if (record->m_deleted)
        return;
    record->m_deleted = true;
    m_inserted.removeOne(record);
    m_changed.remove(record);
    // The map is keyed by row id, so the entry has to go before the id is cleared.
    if (record->m_rowId != 0)
        identityMap(record->recordKind()).remove(record->m_rowId);
    record->m_rowId = 0;
    if (auto* message = qobject_cast<Message*>(record)) {
        if (Conversation* conversation = message->conversation())
            conversation->dropMessage(message);
    }
    // Sent last, when this record's own state is final and its conversation has dropped it.
    emit record->isDeletedChanged();
    emit recordRemoved(record);
}

// All or nothing: the pending writes share one transaction, and row ids, dirty flags and pending
// collections change only after the commit. On failure the collections stay as they were, so a
// later save() tries the same work again. With nothing pending it succeeds without touching the
// database.
bool ModelContext::save(QString* error)
{
    // Cancelled, not destroyed: save() may be running inside the timer's own callback.
    if (m_autosave)
        m_autosave->cancel();
    if (!hasChanges()) {
        setError(error, QString());
        return true;
    }
    QSqlDatabase db = database();
    if (!db.isOpen()) {
        setError(error, QStringLiteral("the store is closed"));
        return false;
    }
    if (!db.transaction()) {
        setError(error, describe(db.lastError()));
        return false;
    }

    // New row ids wait here until the commit, so a rollback leaves no record pointing at a row
    // that does not exist.
    QHash<PersistentRecord*, qint64> newRows;
    // Also finds rows inserted earlier in this transaction, so a new message can refer to its
    // equally new conversation. The result 0 means no row.
    auto rowOf = [&](const PersistentRecord* record) -> qint64 {
        if (!record)
            return 0;
        return record->m_rowId != 0 ? record->m_rowId : newRows.value(const_cast<PersistentRecord*>(record));
    };
    QString failure;
    auto run = [&](QSqlQuery& query) {
        if (query.exec())
            return true;
        failure = describe(query.lastError());
        return false;
    };

    // The statement takes its column names from the schema, but values are bound by position. The
    // order of the addBindValue() calls in each case must therefore match StoreSchema::columns()
    // for that kind.
    auto writeRecord = [&](PersistentRecord* record, bool isNew) -> bool {
        QSqlQuery query(db);
        const RecordKind kind = record->recordKind();
        QStringList names;
        for (const Column& column : StoreSchema::columns(kind))
            names << QLatin1String(column.name);
        if (isNew) {
            // One mark more than there are named columns, for seq: the eleven values bound for a
            // message need twelve marks.
            QStringList marks(names.size() + 1, QStringLiteral("?"));
            query.prepare(QStringLiteral("INSERT INTO %1 (seq, %2) VALUES (%3)")
                              .arg(StoreSchema::tableName(kind), names.join(QStringLiteral(", ")),
                                   marks.join(QStringLiteral(", "))));
            query.addBindValue(record->m_sequence);
        } else {
            QStringList assignments;
            for (const QString& name : std::as_const(names))
                assignments << name + QStringLiteral(" = ?");
            query.prepare(QStringLiteral("UPDATE %1 SET seq = ?, %2 WHERE pk = ?")
                              .arg(StoreSchema::tableName(kind), assignments.join(QStringLiteral(", "))));
            query.addBindValue(record->m_sequence);
        }
        switch (kind) {
        case RecordKind::conversation: {
            auto* c = static_cast<Conversation*>(record);
            query.addBindValue(uuid(c->m_id));
            query.addBindValue(text(c->m_title));
            query.addBindValue(date(c->m_createdAt));
            query.addBindValue(date(c->m_updatedAt));
            query.addBindValue(c->m_isArchived ? 1 : 0);
            query.addBindValue(text(c->m_modelId));
            query.addBindValue(optionalText(c->m_systemPrompt));
            break;
        }
        case RecordKind::message: {
            auto* m = static_cast<Message*>(record);
            query.addBindValue(uuid(m->m_id));
            query.addBindValue(text(m->m_content));
            query.addBindValue(rawValue(m->m_role));
            query.addBindValue(date(m->m_createdAt));
            query.addBindValue(m->m_tokenCount);
            query.addBindValue(m->m_isComplete ? 1 : 0);
            const qint64 conversationRow = rowOf(m->conversation());
            // 0 is not a row, so a message without a conversation gets NULL in the foreign key
            // column.
            query.addBindValue(conversationRow != 0 ? QVariant(conversationRow) : nullOf<qint64>());
            query.addBindValue(m->m_isImageGeneration ? 1 : 0);
            query.addBindValue(m->m_generationTime ? QVariant(*m->m_generationTime) : nullOf<double>());
            query.addBindValue(m->m_imageSeed ? QVariant(*m->m_imageSeed) : nullOf<qint64>());
            query.addBindValue(optionalText(m->m_generationModel));
            break;
        }
        case RecordKind::memory: {
            auto* m = static_cast<Memory*>(record);
            query.addBindValue(uuid(m->m_id));
            query.addBindValue(text(m->m_content));
            query.addBindValue(rawValue(m->m_category));
            query.addBindValue(date(m->m_createdAt));
            query.addBindValue(date(m->m_updatedAt));
            query.addBindValue(m->m_accessCount);
            query.addBindValue(date(m->m_lastAccessedAt));
            query.addBindValue(uuid(m->m_sourceConversationId));
            query.addBindValue(m->m_isManuallyAdded ? 1 : 0);
            query.addBindValue(text(m->m_contentHash));
            break;
        }
        }
        // The pk mark stands last in the UPDATE, so its value is bound after the columns; the
        // INSERT has no such mark.
        if (!isNew)
            query.addBindValue(record->m_rowId);
        if (!run(query))
            return false;
        if (isNew)
            newRows.insert(record, query.lastInsertId().toLongLong());
        return true;
    };

    // Deleting and then inserting serves a first write, a replacement and a removal alike; for an
    // absent image the DELETE is the whole job. A blob that was never read is not dirty, so its
    // stored bytes stay untouched.
    auto writeBlob = [&](Message* message, const Message::Blob& blob, const char* attribute) -> bool {
        if (!blob.dirty)
            return true;
        QSqlQuery query(db);
        query.prepare(QStringLiteral("DELETE FROM image_blobs WHERE message = ? AND attribute = ?"));
        query.addBindValue(rowOf(message));
        query.addBindValue(QLatin1String(attribute));
        if (!run(query))
            return false;
        if (!blob.present)
            return true;
        query.prepare(QStringLiteral("INSERT INTO image_blobs (message, attribute, data) VALUES (?, ?, ?)"));
        query.addBindValue(rowOf(message));
        query.addBindValue(QLatin1String(attribute));
        // A null QByteArray would be bound as NULL. An image that is present but empty must still
        // be stored as an empty value.
        query.addBindValue(blob.bytes.isNull() ? QByteArray("") : blob.bytes);
        return run(query);
    };

    // The steps below test this flag, so the first failure skips the remaining writes and leads to
    // the rollback with its reason in failure.
    bool ok = true;
    // Conversations first: new messages refer to their rows.
    for (RecordKind kind : {RecordKind::conversation, RecordKind::message, RecordKind::memory}) {
        for (PersistentRecord* record : std::as_const(m_inserted)) {
            if (ok && record->recordKind() == kind)
                ok = writeRecord(record, true);
        }
    }
    for (PersistentRecord* record : std::as_const(m_changed)) {
        if (ok)
            ok = writeRecord(record, false);
    }
    // Image bytes follow the records, because they refer to the message's row id, and a new
    // message has one only after its INSERT.
    QList<Message*> blobWriters;
    for (PersistentRecord* record : std::as_const(m_inserted)) {
        if (auto* message = qobject_cast<Message*>(record))
            blobWriters.append(message);
    }
    for (PersistentRecord* record : std::as_const(m_changed)) {
        if (auto* message = qobject_cast<Message*>(record))
            blobWriters.append(message);
    }
    for (Message* message : std::as_const(blobWriters)) {
        if (ok)
            ok = writeBlob(message, message->m_image, "imageData") &&
                 writeBlob(message, message->m_attached, "attachedImageData");
    }
    // Deletes last: a conversation's cascade must not take a message that has
    // just been moved out of it.
    for (const auto& [kind, rowId] : std::as_const(m_deleted)) {
        if (!ok)
            break;
        QSqlQuery query(db);
        query.prepare(QStringLiteral("DELETE FROM %1 WHERE pk = ?").arg(StoreSchema::tableName(kind)));
        query.addBindValue(rowId);
        ok = run(query);
    }
    if (ok && !db.commit()) {
        failure = describe(db.lastError());
        ok = false;
    }
    if (!ok) {
        db.rollback();
        setError(error, failure);
        return false;
    }

    const bool before = hasChanges();
    // Only now do new records enter the identity maps, so later fetches return these same objects
    // instead of building copies.
    for (auto it = newRows.cbegin(); it != newRows.cend(); ++it) {
        it.key()->m_rowId = it.value();
        identityMap(it.key()->recordKind()).insert(it.value(), it.key());
    }
    // The bytes stay cached; only the need to write them is over.
    for (Message* message : std::as_const(blobWriters)) {
        message->m_image.dirty = false;
        message->m_attached.dirty = false;
    }
    m_inserted.clear();
    m_changed.clear();
    m_deleted.clear();
    setError(error, QString());
    // Signals come after the collections are cleared, so slots see the saved state.
    notifyChangesState(before);
    emit saved();
    return true;
}

// Turns the current row into its one object. A known row gives back the existing object with the
// values it has in memory, and the row's own values are ignored; a row waiting for deletion gives
// null. Columns follow selectList(): 0 is pk, 1 is seq, and next() walks on from 2, so the reads
// in each case must keep the schema's order.
PersistentRecord* ModelContext::materialize(RecordKind kind, const QSqlQuery& row)
{
    const qint64 rowId = row.value(0).toLongLong();
    QHash<qint64, PersistentRecord*>& map = identityMap(kind);
    if (PersistentRecord* known = map.value(rowId))
        return known;
    for (const auto& [deletedKind, deletedRow] : std::as_const(m_deleted)) {
        if (deletedKind == kind && deletedRow == rowId)
            return nullptr;
    }
    PersistentRecord* record = nullptr;
    int i = 2;
    auto next = [&] { return row.value(i++); };
    switch (kind) {
    case RecordKind::conversation: {
        auto* c = new Conversation(Conversation::LoadTag{});
        c->m_id = uuidFrom(next());
        c->m_title = next().toString();
        c->m_createdAt = dateFrom(next());
        c->m_updatedAt = dateFrom(next());
        c->m_isArchived = next().toBool();
        c->m_modelId = next().toString();
        const QVariant prompt = next();
        c->m_systemPrompt = prompt.isNull() ? std::nullopt : std::optional<QString>(prompt.toString());
        // The list stays empty until loadMessages() fills it; this flag tells an unread list from
        // an empty one.
        c->m_messagesLoaded = false;
        record = c;
        break;
    }
    case RecordKind::message: {
        auto* m = new Message(Message::LoadTag{});
        m->m_id = uuidFrom(next());
        m->m_content = next().toString();
        // The schema admits only the three roles; anything else reads as a reply.
        m->m_role = messageRoleFromRawValue(next().toString()).value_or(MessageRole::assistant);
        m->m_createdAt = dateFrom(next());
        m->m_tokenCount = next().toLongLong();
        m->m_isComplete = next().toBool();
        const QVariant conversationRow = next();
        m->m_isImageGeneration = next().toBool();
        const QVariant generationTime = next();
        m->m_generationTime =
            generationTime.isNull() ? std::nullopt : std::optional(generationTime.toDouble());
        const QVariant seed = next();
        m->m_imageSeed = seed.isNull() ? std::nullopt : std::optional(seed.toLongLong());
        const QVariant model = next();
        m->m_generationModel = model.isNull() ? std::nullopt : std::optional(model.toString());
        // The order is present, loaded, dirty, bytes. The last two columns only say whether image
        // bytes exist, so the blob starts unloaded and blobValue() fetches them when asked.
        m->m_image = {next().toBool(), false, false, {}};
        m->m_attached = {next().toBool(), false, false, {}};
        record = m;
        // Registered before the conversation is looked up, so that a lookup leading back to this
        // row would find this object and not build a second. This is why the message case returns
        // by itself instead of using the shared ending.
        record->m_rowId = rowId;
        record->m_sequence = row.value(1).toLongLong();
        record->m_context = this;
        record->setParent(this);
        map.insert(rowId, record);
        if (!conversationRow.isNull()) {
            if (Conversation* conversation = conversationForRow(conversationRow.toLongLong())) {
                // Assigned directly, because setConversation() would report a change and emit a
                // signal for what is only a read.
                m->m_conversation = conversation;
                // A list that is already loaded gets the message now; an unloaded one picks it up
                // in loadMessages().
                if (conversation->m_messagesLoaded && !conversation->m_messages.contains(m))
                    conversation->placeMessage(m);
            }
        }
        return record;
    }
    case RecordKind::memory: {
        auto* m = new Memory(Memory::LoadTag{});
        m->m_id = uuidFrom(next());
        m->m_content = next().toString();
        // Text that matches no category reads as a fact.
        m->m_category = memoryCategoryFromRawValue(next().toString()).value_or(MemoryCategory::fact);
        m->m_createdAt = dateFrom(next());
        m->m_updatedAt = dateFrom(next());
        m->m_accessCount = next().toLongLong();
        m->m_lastAccessedAt = dateFrom(next());
        m->m_sourceConversationId = uuidFrom(next());
        m->m_isManuallyAdded = next().toBool();
        m->m_contentHash = next().toString();
        record = m;
        break;
    }
    }
    record->m_rowId = rowId;
    record->m_sequence = row.value(1).toLongLong();
    record->m_context = this;
    record->setParent(this);
    map.insert(rowId, record);
    return record;
}

namespace {

// Builds the SELECT whose column order materialize() expects; callers append WHERE and ORDER BY
// using the alias t. For messages, pk, seq and eleven schema columns fill positions 0 to 12, and
// the two image tests come at 13 and 14, so presence is known without reading any bytes.
QString selectList(RecordKind kind)
{
    QStringList names{QStringLiteral("t.pk"), QStringLiteral("t.seq")};
    for (const Column& column : StoreSchema::columns(kind))
        names << QStringLiteral("t.") + QLatin1String(column.name);
    if (kind == RecordKind::message) {
        names << QStringLiteral("EXISTS (SELECT 1 FROM image_blobs b WHERE b.message = t.pk"
                                " AND b.attribute = 'imageData')")
              << QStringLiteral("EXISTS (SELECT 1 FROM image_blobs b WHERE b.message = t.pk"
                                " AND b.attribute = 'attachedImageData')");
    }
    return QStringLiteral("SELECT %1 FROM %2 t")
        .arg(names.join(QStringLiteral(", ")), StoreSchema::tableName(kind));
}

} // namespace

// A conversation already in memory costs no query. Null means that the query failed, the row is
// gone or its deletion is pending; materialize() then leaves the message without a conversation.
Conversation* ModelContext::conversationForRow(qint64 rowId)
{
    if (PersistentRecord* known = m_conversations.value(rowId))
        return static_cast<Conversation*>(known);
    QSqlQuery query(database());
    query.prepare(selectList(RecordKind::conversation) + QStringLiteral(" WHERE t.pk = ?"));
    query.addBindValue(rowId);
    if (!query.exec() || !query.next())
        return nullptr;
    return static_cast<Conversation*>(materialize(RecordKind::conversation, query));
}

// Saves, checks the descriptor, builds the SQL and materializes the rows. An empty list with true
// means nothing matched; false means a failure. Because of the save, a fetch also commits pending
// edits that have nothing to do with it, and it fails if they cannot be written.
bool ModelContext::fetchRows(RecordKind kind, const FetchDescriptor& descriptor,
                             QList<PersistentRecord*>* out, QString* error)
{
    out->clear();
    // Pending changes are written first, so that new records have their rows.
    if (hasChanges() && !save(error))
        return false;
    QString sql = selectList(kind);
    QVariant filter;
    bool filterIsNull = false;
    if (!descriptor.filterAttribute.isEmpty()) {
        // A column name cannot be bound, so the SQL text takes it from the schema, and an unknown
        // attribute ends the fetch before any query runs.
        const Column* column = StoreSchema::column(kind, descriptor.filterAttribute);
        if (!column) {
            setError(error, QStringLiteral("cannot filter on \"%1\"").arg(descriptor.filterAttribute));
            return false;
        }
        QString problem;
        std::optional<QVariant> value = columnValue(*column, descriptor.filterValue, &problem);
        if (!value) {
            setError(error, problem);
            return false;
        }
        if (column->type == ColumnType::conversationRef) {
            auto* conversation = descriptor.filterValue.value<Conversation*>();
            if (conversation->modelContext() != this || conversation->isDeleted()) {
                setError(error, QString()); // a conversation not in this store has no messages here
                return true;
            }
            // Replaces the placeholder from columnValue(). The save above has given a new
            // conversation its row by now.
            value = QVariant(conversation->m_rowId);
        }
        // In SQL nothing equals NULL, so a null filter needs IS NULL. That text has no mark, which
        // is why the bind further down is skipped for it.
        filterIsNull = value->isNull() || !value->isValid();
        filter = *value;
        sql += filterIsNull ? QStringLiteral(" WHERE t.%1 IS NULL").arg(QLatin1String(column->name))
                            : QStringLiteral(" WHERE t.%1 = ?").arg(QLatin1String(column->name));
    }
    const QString direction =
        descriptor.sortOrder == Qt::DescendingOrder ? QStringLiteral("DESC") : QStringLiteral("ASC");
    if (!descriptor.sortAttribute.isEmpty()) {
        const Column* column = StoreSchema::column(kind, descriptor.sortAttribute);
        if (!column || column->type == ColumnType::conversationRef) {
            setError(error, QStringLiteral("cannot sort on \"%1\"").arg(descriptor.sortAttribute));
            return false;
        }
        // Both %2 marks get the same direction: createdAt descending becomes "t.createdAt DESC,
        // t.seq DESC", so records with equal times are reversed too and the order stays fixed.
        sql += QStringLiteral(" ORDER BY t.%1 %2, t.seq %2").arg(QLatin1String(column->name), direction);
    } else if (kind == RecordKind::message) {
        sql += QStringLiteral(" ORDER BY t.createdAt, t.seq"); // the one message order
    } else {
        sql += QStringLiteral(" ORDER BY t.seq");
    }

    QSqlQuery query(database());
    // Rows are read once from first to last, so Qt need not cache them.
    query.setForwardOnly(true);
    query.prepare(sql);
    if (!descriptor.filterAttribute.isEmpty() && !filterIsNull)
        query.addBindValue(filter);
    if (!query.exec()) {
        setError(error, describe(query.lastError()));
        return false;
    }
    // Building a message may run a second query for its conversation while this one is still open;
    // each uses its own QSqlQuery.
    while (query.next()) {
        if (PersistentRecord* record = materialize(kind, query))
            out->append(record);
    }
    setError(error, QString());
    return true;
}

// A static_cast is enough, because fetchRows() was asked for one kind and materialize() builds the
// matching class for it.
template <typename T> static QList<T*> castAll(const QList<PersistentRecord*>& records)
{
    QList<T*> out;
    out.reserve(records.size());
    for (PersistentRecord* record : records)
        out.append(static_cast<T*>(record));
    return out;
}

QList<Conversation*> ModelContext::fetchConversations(const FetchDescriptor& descriptor, QString* error)
{
    QList<PersistentRecord*> rows;
    // The result flag is dropped, here and in the two methods below. Callers tell a failure from
    // an empty result by *error, which is cleared on success.
    fetchRows(RecordKind::conversation, descriptor, &rows, error);
    return castAll<Conversation>(rows);
}

QList<Message*> ModelContext::fetchMessages(const FetchDescriptor& descriptor, QString* error)
{
    QList<PersistentRecord*> rows;
    fetchRows(RecordKind::message, descriptor, &rows, error);
    return castAll<Message>(rows);
}

QList<Memory*> ModelContext::fetchMemories(const FetchDescriptor& descriptor, QString* error)
{
    QList<PersistentRecord*> rows;
    fetchRows(RecordKind::memory, descriptor, &rows, error);
    return castAll<Memory>(rows);
}

// Fills a conversation's list from its stored rows. Nothing is saved first, so memory may be ahead
// of the rows: a message just moved to another conversation still comes back here under its old
// one, and the test on conversation() leaves it out.
void ModelContext::loadMessages(Conversation* conversation)
{
    // An unsaved conversation has no stored messages to add.
    if (conversation->m_rowId == 0)
        return;
    QSqlQuery query(database());
    query.setForwardOnly(true);
    query.prepare(selectList(RecordKind::message) +
                  QStringLiteral(" WHERE t.conversation = ? ORDER BY t.createdAt, t.seq"));
    query.addBindValue(conversation->m_rowId);
    if (!query.exec()) {
        Console::line(QStringLiteral("[Store] Could not read messages: ") + describe(query.lastError()));
        conversation->m_messagesLoaded = false; // try again on the next read
        return;
    }
    while (query.next()) {
        auto* message = static_cast<Message*>(materialize(RecordKind::message, query));
        // materialize() may already have placed the message if the list counts as loaded, so
        // contains() prevents a second entry.
        if (message && message->conversation() == conversation && !conversation->m_messages.contains(message))
            conversation->placeMessage(message);
    }
}

// Serves Message::blobValue(). No row, a failed query and no stored bytes all give nullopt, on
// which the blob stays unloaded and is asked for again at the next read.
std::optional<QByteArray> ModelContext::loadImageBytes(const Message* message, const char* attribute)
{
    if (message->m_rowId == 0)
        return std::nullopt;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT data FROM image_blobs WHERE message = ? AND attribute = ?"));
    query.addBindValue(message->m_rowId);
    query.addBindValue(QLatin1String(attribute));
    if (!query.exec()) {
        Console::line(QStringLiteral("[Store] Could not read image bytes: ") + describe(query.lastError()));
        return std::nullopt;
    }
    if (!query.next())
        return std::nullopt;
    return query.value(0).toByteArray();
}

bool ModelContext::deleteAll(RecordKind kind, QString* error)
{
    return deleteAll(QList<RecordKind>{kind}, error);
}

// Empties whole tables and then brings the objects in line. Saving first gives new records their
// rows, so the identity maps hold the objects that have to be forgotten.
bool ModelContext::deleteAll(const QList<RecordKind>& kinds, QString* error)
{
    if (hasChanges() && !save(error))
        return false;
    QSqlDatabase db = database();
    if (!db.transaction()) {
        setError(error, describe(db.lastError()));
        return false;
    }
    // One transaction covers the whole list, so a failure on the second table also undoes the
    // first.
    for (RecordKind kind : kinds) {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("DELETE FROM %1").arg(StoreSchema::tableName(kind)))) {
            setError(error, describe(query.lastError()));
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        setError(error, describe(db.lastError()));
        db.rollback();
        return false;
    }
    // A set, because a message can be reached twice: by its own kind and through its conversation.
    // It is filled before any forget(), which removes entries from the same maps.
    QSet<PersistentRecord*> goneSet;
    for (RecordKind kind : kinds) {
        for (PersistentRecord* record : std::as_const(identityMap(kind)))
            goneSet.insert(record);
        if (kind != RecordKind::conversation)
            continue;
        // The cascade deletes only messages that belong to a conversation; one without keeps its
        // row and its object.
        for (PersistentRecord* message : std::as_const(m_messages)) {
            if (static_cast<Message*>(message)->conversation())
                goneSet.insert(message);
        }
    }
    QList<PersistentRecord*> gone(goneSet.begin(), goneSet.end());
    // Hash order is arbitrary. Sorting by sequence sends the removal signals in a repeatable
    // order, lowest number first.
    std::sort(gone.begin(), gone.end(), [](const PersistentRecord* a, const PersistentRecord* b) {
        return a->m_sequence < b->m_sequence;
    });
    for (PersistentRecord* record : std::as_const(gone))
        forget(record);
    setError(error, QString());
    return true;
}
