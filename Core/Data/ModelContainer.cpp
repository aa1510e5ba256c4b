#include "ModelContainer.h"

#include "ModelContext.h"
#include "PersistentRecord.h"
#include "StoreSchema.h"

#include "Core/Services/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using StoreSchema::describe;

namespace {

// Qt keeps connections in a process-wide registry by name, so each open needs its own number; the
// first is quorlin-store-1.
std::atomic<int> g_connections{0};

bool pragma(QSqlDatabase& db, const QString& statement, QString* error, QVariant* result = nullptr)
{
    QSqlQuery query(db);
    if (!query.exec(statement)) {
        *error = describe(query.lastError());
        return false;
    }
    // A statement that returns no row leaves *result as it was.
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
    // SQLite leaves foreign keys off for a new connection, and the cascade from conversations to
    // their messages depends on them.
    QVariant mode;
    if (!pragma(db, QStringLiteral("PRAGMA foreign_keys = ON"), error) ||
        !pragma(db, QStringLiteral("PRAGMA journal_mode = WAL"), error, &mode) ||
        !pragma(db, QStringLiteral("PRAGMA synchronous = NORMAL"), error))
        return false;
    // SQLite answers with the mode in effect instead of failing, so a refused switch shows only in
    // the reply, for example "delete".
    if (mode.toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        *error =
            QStringLiteral("the store cannot use write-ahead logging (journal mode %1)").arg(mode.toString());
        return false;
    }
    if (isEmpty && !StoreSchema::create(db, error))
        return false;
    // Conversations, messages and memories share one sequence. With highest values of 12, 40 and
    // 7, the numbers through 40 are reserved. An empty store gives NULL, which reads as 0.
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

QString systemError(int error)
{
    return qt_error_string(error);
}

// The real reason a store at `path` cannot be used, found before SQLite gives its
// vaguer "unable to open database file"; empty when nothing stands in the way.
QString accessProblem(const QString& path)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QByteArray folderName = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(folderName.constData(), &st) != 0) {
        // Copied at once, since later calls may overwrite errno.
        const int cause = errno;
        if (cause != ENOENT)
            return QStringLiteral("the folder %1 cannot be reached: %2").arg(folder, systemError(cause));
        // Say why it is missing when the nearest folder that exists cannot take it.
        QString parent = QFileInfo(folder).absolutePath();
        // Climbs to the nearest existing folder: for /a/b/c/store with only /a present, it goes
        // from /a/b to /a. The second test stops at the root, which is its own parent.
        while (!QFileInfo::exists(parent) && parent != QFileInfo(parent).absolutePath())
            parent = QFileInfo(parent).absolutePath();
        if (::faccessat(AT_FDCWD, QFile::encodeName(parent).constData(), W_OK | X_OK, AT_EACCESS) != 0)
            return QStringLiteral("the folder %1 does not exist and cannot be created in %2: %3")
                .arg(folder, parent, systemError(errno));
        return QStringLiteral("the folder %1 does not exist").arg(folder);
    }
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder").arg(folder);
    // The store keeps its write-ahead log next to the file.
    if (::faccessat(AT_FDCWD, folderName.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return QStringLiteral("the folder %1 is not writable: %2").arg(folder, systemError(errno));
    const QByteArray fileName = QFile::encodeName(info.absoluteFilePath());
    // A missing file is no obstacle, because SQLite creates it in the folder just checked.
    if (::stat(fileName.constData(), &st) != 0)
        return errno == ENOENT ? QString() : systemError(errno);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("%1 is not a file").arg(path);
    if (::faccessat(AT_FDCWD, fileName.constData(), R_OK | W_OK, AT_EACCESS) != 0)
        return QStringLiteral("the file cannot be read and written: %1").arg(systemError(errno));
    return {};
}

} // namespace

ModelContainer::ModelContainer(const QString& path, const QString& connectionName)
    : m_path(path), m_connectionName(connectionName), m_mainContext(new ModelContext(connectionName))
{
}

ModelContainer::~ModelContainer()
{
    // Must come first, because the context's destructor writes through the connection closed
    // below.
    m_mainContext.reset(); // saves what is pending
    {
        // The handle lives in its own block, because removeDatabase() expects no QSqlDatabase
        // object to be using the connection.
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
    // If the folder cannot be made, open() finds it missing and reports why.
    QDir().mkpath(folder);
    return folder + QStringLiteral("/Quorlin.sqlite");
}

std::unique_ptr<ModelContainer> ModelContainer::open(const QString& path, QString* error)
{
    QString problem = path.isEmpty() ? QStringLiteral("no store path given") : accessProblem(path);
    if (!problem.isEmpty()) {
        if (error)
            *error = path.isEmpty() ? problem
                                    : QStringLiteral("cannot open the store at %1: %2").arg(path, problem);
        return nullptr;
    }

    // Taken only after the path checks, so a refused path registers no connection.
    const QString name = QStringLiteral("quorlin-store-%1").arg(++g_connections);
    bool ready = false;
    {
        // As in the destructor, the handle must be gone before removeDatabase() runs on failure.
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
    // The constructor is private, so std::make_unique cannot be used.
    return std::unique_ptr<ModelContainer>(new ModelContainer(path, name));
}
