/*
 * Defines the SQLite layout of the store and decides whether an opened database has it. check()
 * accepts an empty database and reports it through *isEmpty, so that create() can then add the
 * tables and the version entry; a filled one passes only with the exact schema version and its
 * tables present. The remaining functions touch no database and map a record kind to its table and
 * attributes. A column changed in the SQL must therefore change in the matching columns() list
 * too.
 */
#include "StoreSchema.h"

#include <QSqlError>
#include <QSqlQuery>

namespace StoreSchema {

namespace {

// AUTOINCREMENT keys start at 1 and are not reused, which lets a row id of 0 mean "not saved" and
// keeps a deleted row's id from returning on a new record. The cascades act only on connections
// with foreign_keys switched on, which SQLite normally leaves off.
const char* const createStatements[] = {
    "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE conversations ("
    " pk INTEGER PRIMARY KEY AUTOINCREMENT, seq INTEGER NOT NULL,"
    " id TEXT NOT NULL, title TEXT NOT NULL, createdAt INTEGER NOT NULL, updatedAt INTEGER NOT NULL,"
    " isArchived INTEGER NOT NULL, modelId TEXT NOT NULL, systemPrompt TEXT)",
    "CREATE INDEX conversations_updatedAt ON conversations (updatedAt)",
    "CREATE TABLE messages ("
    " pk INTEGER PRIMARY KEY AUTOINCREMENT, seq INTEGER NOT NULL,"
    " id TEXT NOT NULL, content TEXT NOT NULL,"
    " role TEXT NOT NULL CHECK (role IN ('user', 'assistant', 'system')),"
    " createdAt INTEGER NOT NULL, tokenCount INTEGER NOT NULL, isComplete INTEGER NOT NULL,"
    " conversation INTEGER REFERENCES conversations (pk) ON DELETE CASCADE,"
    " isImageGeneration INTEGER NOT NULL, generationTime REAL, imageSeed INTEGER, generationModel TEXT)",
    "CREATE INDEX messages_conversation ON messages (conversation, createdAt, seq)",
    "CREATE TABLE image_blobs ("
    " message INTEGER NOT NULL REFERENCES messages (pk) ON DELETE CASCADE,"
    " attribute TEXT NOT NULL CHECK (attribute IN ('imageData', 'attachedImageData')),"
    " data BLOB NOT NULL, PRIMARY KEY (message, attribute))",
    "CREATE TABLE memories ("
    " pk INTEGER PRIMARY KEY AUTOINCREMENT, seq INTEGER NOT NULL,"
    " id TEXT NOT NULL, content TEXT NOT NULL,"
    " category TEXT NOT NULL CHECK (category IN ('personal', 'preference', 'fact', 'context', "
    "'relationship')),"
    " createdAt INTEGER NOT NULL, updatedAt INTEGER NOT NULL, accessCount INTEGER NOT NULL,"
    " lastAccessedAt INTEGER, sourceConversationId TEXT, isManuallyAdded INTEGER NOT NULL,"
    " contentHash TEXT NOT NULL)",
    "CREATE INDEX memories_contentHash ON memories (contentHash)",
    "CREATE INDEX memories_updatedAt ON memories (updatedAt)",
};

QString describe(const QSqlError& error)
{
    // text() joins the driver's wording to the database's, so the database's own message is
    // preferred when there is one.
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown database error") : text;
}

} // namespace

// Both pointers must be non-null. *isEmpty is set once the tables are listed, so it holds even
// when a later test fails, but stays untouched if the listing itself fails.
bool check(QSqlDatabase& db, bool* isEmpty, QString* error)
{
    QSqlQuery tables(db);
    if (!tables.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        *error = describe(tables.lastError());
        return false;
    }
    QStringList names;
    while (tables.next())
        names << tables.value(0).toString();
    *isEmpty = names.isEmpty();
    if (names.isEmpty())
        return true;
    // Tested before the version query, which would otherwise fail with a raw SQL error about a
    // missing table.
    if (!names.contains(QStringLiteral("metadata"))) {
        *error = QStringLiteral("the database is not a Quorlin store (it has no schema version)");
        return false;
    }
    QSqlQuery versionQuery(db);
    versionQuery.prepare(QStringLiteral("SELECT value FROM metadata WHERE key = ?"));
    versionQuery.addBindValue(QStringLiteral("schemaVersion"));
    if (!versionQuery.exec()) {
        *error = describe(versionQuery.lastError());
        return false;
    }
    if (!versionQuery.next()) {
        *error = QStringLiteral("the database is not a Quorlin store (it has no schema version)");
        return false;
    }
    const QString found = versionQuery.value(0).toString();
    // Compared as text for equality, so older and newer stores are both refused and nothing is
    // migrated here.
    if (found != QLatin1String(version)) {
        *error = QStringLiteral("the store has schema version %1; this version of Quorlin reads only %2")
                     .arg(found, QLatin1String(version));
        return false;
    }
    for (const char* table : {"conversations", "messages", "image_blobs", "memories"}) {
        if (!names.contains(QLatin1String(table))) {
            *error = QStringLiteral("the store lacks its table %1").arg(QLatin1String(table));
            return false;
        }
    }
    return true;
}

// Everything goes into one transaction, so a failure midway leaves no half-built store for check()
// to reject later. The statements lack IF NOT EXISTS: a second run fails at the first table and
// rolls back.
bool create(QSqlDatabase& db, QString* error)
{
    if (!db.transaction()) {
        *error = describe(db.lastError());
        return false;
    }
    QSqlQuery query(db);
    for (const char* statement : createStatements) {
        if (!query.exec(QLatin1String(statement))) {
            *error = describe(query.lastError());
            db.rollback();
            return false;
        }
    }
    query.prepare(QStringLiteral("INSERT INTO metadata (key, value) VALUES (?, ?)"));
    query.addBindValue(QStringLiteral("schemaVersion"));
    query.addBindValue(QLatin1String(version));
    if (!query.exec()) {
        *error = describe(query.lastError());
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        *error = describe(db.lastError());
        // A failed commit can leave the transaction open, for instance when the database is busy;
        // rolling back ends it.
        db.rollback();
        return false;
    }
    return true;
}

QString tableName(RecordKind kind)
{
    switch (kind) {
    case RecordKind::conversation:
        return QStringLiteral("conversations");
    case RecordKind::message:
        return QStringLiteral("messages");
    case RecordKind::memory:
        return QStringLiteral("memories");
    }
    return QString();
}

// The lists omit pk and seq, and for messages the image bytes, which sit in image_blobs. They are
// built on first use and live until exit, so the references returned here and the pointers from
// column() stay valid.
const QList<Column>& columns(RecordKind kind)
{
    static const QList<Column> conversation = {
        {"id", ColumnType::uuid},
        {"title", ColumnType::text},
        {"createdAt", ColumnType::date},
        {"updatedAt", ColumnType::date},
        {"isArchived", ColumnType::boolean},
        {"modelId", ColumnType::text},
        {"systemPrompt", ColumnType::text},
    };
    static const QList<Column> message = {
        {"id", ColumnType::uuid},
        {"content", ColumnType::text},
        {"role", ColumnType::role},
        {"createdAt", ColumnType::date},
        {"tokenCount", ColumnType::integer},
        {"isComplete", ColumnType::boolean},
        {"conversation", ColumnType::conversationRef},
        {"isImageGeneration", ColumnType::boolean},
        {"generationTime", ColumnType::real},
        {"imageSeed", ColumnType::integer},
        {"generationModel", ColumnType::text},
    };
    static const QList<Column> memory = {
        {"id", ColumnType::uuid},
        {"content", ColumnType::text},
        {"category", ColumnType::category},
        {"createdAt", ColumnType::date},
        {"updatedAt", ColumnType::date},
        {"accessCount", ColumnType::integer},
        {"lastAccessedAt", ColumnType::date},
        {"sourceConversationId", ColumnType::uuid},
        {"isManuallyAdded", ColumnType::boolean},
        {"contentHash", ColumnType::text},
    };
    switch (kind) {
    case RecordKind::conversation:
        return conversation;
    case RecordKind::message:
        return message;
    case RecordKind::memory:
        return memory;
    }
    return memory;
}

// Matching is case-sensitive. "title" finds an entry for a conversation but gives null for a
// memory, as "imageData" does for a message.
const Column* column(RecordKind kind, const QString& attribute)
{
    for (const Column& c : columns(kind)) {
        if (attribute == QLatin1String(c.name))
            return &c;
    }
    return nullptr;
}

} // namespace StoreSchema
