#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<int> g_failStep{-1};
std::atomic<int> g_failError{0};

// True (with errno set) when a test asked this step to fail.
bool injected(AtomicFile::Step step)
{
    if (g_failStep.load() != static_cast<int>(step))
        return false;
    errno = g_failError.load();
    return true;
}

QString reason(int error)
{
    return qt_error_string(error);
}

// mkdir -p that keeps the cause of the first failure.
bool createFolder(const QString& folder, int* error)
{
    if (injected(AtomicFile::Step::createFolder)) {
        *error = errno;
        return false;
    }
    const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path.at(i) != '/')
            continue;
        const QByteArray part = path.left(i);
        if (::mkdir(part.constData(), 0755) == 0 || errno == EEXIST)
            continue;
        *error = errno;
        return false;
    }
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = ENOTDIR;
        return false;
    }
    return true;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    if (injected(AtomicFile::Step::write))
        return false;
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

// Follows the symbolic links that `path` (absolute) ends in, as the old file's writer
// did: the write then replaces the file they lead to and the links stay. A path that
// leads nowhere yet is the file to create.
bool resolveLinks(QByteArray* path, int* error)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path->constData(), &st) != 0) {
            if (errno == ENOENT)
                return true;
            *error = errno;
            return false;
        }
        if (!S_ISLNK(st.st_mode))
            return true;
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t n = ::readlink(path->constData(), target.data(), size_t(target.size()));
        if (n < 0 || n >= target.size()) {
            *error = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        target.truncate(n);
        if (!target.startsWith('/'))
            target.prepend(path->left(path->lastIndexOf('/') + 1));
        *path = target;
    }
    *error = ELOOP;
    return false;
}

} // namespace

namespace AtomicFile {

std::optional<QString> write(const QString& path, const QByteArray& bytes)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    int error = 0;
    if (!createFolder(folder, &error))
        return QStringLiteral("cannot create the folder %1: %2").arg(folder, reason(error));

    QByteArray target = QFile::encodeName(info.absoluteFilePath());
    if (!resolveLinks(&target, &error))
        return QStringLiteral("cannot follow the link %1: %2").arg(path, reason(error));
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray targetFolder = slash > 0 ? target.left(slash) : QByteArray("/");

    // A file that exists keeps its permissions, and one its owner made read-only is
    // left alone: replacing it would need only the folder's permission.
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.constData(), &st) == 0) {
        mode = st.st_mode & 07777;
        if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0) {
            const int cause = errno;
            return QStringLiteral("cannot replace %1: %2").arg(path, reason(cause));
        }
    }

    QByteArray temp = target.left(slash + 1) + '.' + target.mid(slash + 1) + ".XXXXXX";
    const int fd = injected(Step::createTemp) ? -1 : ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int cause = errno;
        return QStringLiteral("cannot create a file in %1: %2")
            .arg(QFile::decodeName(targetFolder), reason(cause));
    }

    QString failure;
    const auto fail = [&](const char* what) {
        const int cause = errno;
        failure = QString::fromLatin1(what).arg(path, reason(cause));
    };
    bool open = true;
    if (!writeAll(fd, bytes) || ::fchmod(fd, mode) != 0) {
        fail("cannot write %1: %2");
    } else if (injected(Step::sync) || ::fsync(fd) != 0) {
        fail("cannot sync %1 to disk: %2");
    } else {
        open = false;
        // Some file systems report a delayed write error only here.
        const bool closed = ::close(fd) == 0;
        if (injected(Step::close) || !closed)
            fail("cannot write %1: %2");
        else if (injected(Step::rename) || ::rename(temp.constData(), target.constData()) != 0)
            fail("cannot replace %1: %2");
    }
    if (open)
        ::close(fd);
    if (!failure.isEmpty()) {
        ::unlink(temp.constData());
        return failure;
    }

    // The new name is in place; syncing the folder makes the rename itself survive a
    // power loss. Its failure cannot undo the replacement, so it is not reported.
    const int dirFd = ::open(targetFolder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return std::nullopt;
}

RecordsRead readRecords(const QString& path, const std::function<bool(const QJsonDocument&)>& parse)
{
    // Bookkeeping is small; a file larger than this is not ours to load whole.
    constexpr qint64 kLimit = qint64(8) << 20;
    RecordsRead result;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        const int cause = errno;
        if (cause != ENOENT)
            result.unreadable = reason(cause);
        return result;
    }
    if (S_ISDIR(st.st_mode)) {
        result.unreadable = reason(EISDIR);
        return result;
    }
    if (st.st_size > kLimit) {
        result.unreadable = QStringLiteral("the file is larger than %1 MB").arg(kLimit >> 20);
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.unreadable = file.errorString();
        return result;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        result.unreadable = file.errorString();
        return result;
    }
    if (bytes.size() > kLimit) {
        result.unreadable = QStringLiteral("the file is larger than %1 MB").arg(kLimit >> 20);
        return result;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError && parse(doc))
        return result;
    const QString cause = bytes.isEmpty()                           ? QStringLiteral("the file is empty")
                          : error.error != QJsonParseError::NoError ? error.errorString()
                                                                    : QStringLiteral("unexpected records");
    // Kept aside before anything writes over it: the records may still be recovered by hand.
    const QString aside = path + QStringLiteral(".damaged");
    if (const auto failed = write(aside, bytes))
        result.unreadable =
            QStringLiteral("the file is damaged (%1) and could not be kept aside: %2").arg(cause, *failed);
    else
        result.keptAside = QStringLiteral("the file is damaged (%1); kept as %2").arg(cause, aside);
    return result;
}

void injectFailure(Step step, int error)
{
    g_failError.store(error);
    g_failStep.store(static_cast<int>(step));
}

void clearFailure()
{
    g_failStep.store(-1);
    g_failError.store(0);
}

} // namespace AtomicFile
