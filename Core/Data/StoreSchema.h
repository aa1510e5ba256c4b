#pragma once

#include "PersistentRecord.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The on-disk layout: one table per record type, a table of image bytes kept
// apart from the message rows, and a metadata table holding the schema version.
namespace StoreSchema {

inline constexpr const char* version = "1.0.0";

// Checks an open database without writing to it. Sets *isEmpty when it holds
// no table at all (a new store). Returns false, with *error set, for a file
// that is not a database, not one of ours, or of another schema version.
bool check(QSqlDatabase& db, bool* isEmpty, QString* error);
// Creates every table and index and stores the version, in one transaction.
bool create(QSqlDatabase& db, QString* error);

// The kind of value an attribute column holds.
enum class ColumnType { uuid, text, date, boolean, integer, real, role, category, conversationRef };

struct Column {
    const char* name;
    ColumnType type;
};

QString tableName(RecordKind kind);
// The attribute columns of a record type, in the order the rows are read.
const QList<Column>& columns(RecordKind kind);
// The column of an attribute name, or null when the type has no such
// filterable, sortable attribute.
const Column* column(RecordKind kind, const QString& attribute);

} // namespace StoreSchema
