#include "ModelContainer.h"

#include "ModelContext.h"
#include "PersistentRecord.h"
#include "StoreSchema.h"

#include "Core/Services/AppPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>

namespace {

std::atomic<int> g_connections{0};

QString describe(const QSqlError& error)
{
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown database error") : text;
}

bool pragma(QSqlDatabase& db, const QString& statement, QString* error, QVariant* result = nullptr)
{
    QSqlQuery query(db);
    if (!query.exec(statement)) {
        *error = describe(query.lastError());
        return false;
    }
    if (result && query.next())
        *result = query.value(0);
    return true;
}

// Opens the connection and leaves it ready, or closes it and says why.
bool prepare(QSqlDatabase& db, QString* error)
{
    if (!db.open()) {
        *error = describe(db.lastError());
        return false;
    }
    // Reads only, so that a file we cannot use is left exactly as it was.
    bool isEmpty = false;
    if (!StoreSchema::check(db, &isEmpty, error))
        return false;
    QVariant mode;
    if (!pragma(db, QStringLiteral("PRAGMA foreign_keys = ON"), error) ||
        !pragma(db, QStringLiteral("PRAGMA journal_mode = WAL"), error, &mode) ||
        !pragma(db, QStringLiteral("PRAGMA synchronous = NORMAL"), error))
        return false;
    if (mode.toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        *error =
            QStringLiteral("the store cannot use write-ahead logging (journal mode %1)").arg(mode.toString());
        return false;
    }
    if (isEmpty && !StoreSchema::create(db, error))
        return false;
    qint64 lastSequence = 0;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT max(seq) FROM (SELECT seq FROM conversations UNION ALL"
                                   " SELECT seq FROM messages UNION ALL SELECT seq FROM memories)"))) {
        *error = describe(query.lastError());
        return false;
    }
    if (query.next())
        lastSequence = query.value(0).toLongLong();
    PersistentRecord::reserveSequencesThrough(lastSequence);
    return true;
}

} // namespace

ModelContainer::ModelContainer(const QString& path, const QString& connectionName)
    : m_path(path), m_connectionName(connectionName), m_mainContext(new ModelContext(connectionName))
{
}

ModelContainer::~ModelContainer()
{
    m_mainContext.reset(); // saves what is pending
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

ModelContext* ModelContainer::mainContext()
{
    return m_mainContext.get();
}

QString ModelContainer::defaultStorePath()
{
    const QString folder = AppPaths::applicationSupport();
    QDir().mkpath(folder);
    return folder + QStringLiteral("/Quorlin.sqlite");
}

std::unique_ptr<ModelContainer> ModelContainer::open(const QString& path, QString* error)
{
    QString problem;
    const QFileInfo info(path);
    if (path.isEmpty()) {
        problem = QStringLiteral("no store path given");
    } else if (info.exists() && !info.isFile()) {
        problem = QStringLiteral("%1 is not a file").arg(path);
    } else if (!info.dir().exists()) {
        problem = QStringLiteral("the folder %1 does not exist").arg(info.dir().path());
    }
    if (!problem.isEmpty()) {
        if (error)
            *error = problem;
        return nullptr;
    }

    const QString name = QStringLiteral("quorlin-store-%1").arg(++g_connections);
    bool ready = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ready = prepare(db, &problem);
        if (!ready)
            db.close();
    }
    if (!ready) {
        QSqlDatabase::removeDatabase(name);
        if (error)
            *error = QStringLiteral("cannot open the store at %1: %2").arg(path, problem);
        return nullptr;
    }
    if (error)
        error->clear();
    return std::unique_ptr<ModelContainer>(new ModelContainer(path, name));
}
