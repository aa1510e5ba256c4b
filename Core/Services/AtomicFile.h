#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <functional>
#include <optional>

// The one writer, and the reader, of the files that can be lost (settings, model bookkeeping).
// The bytes go to a temporary file in the target's folder; every write, the
// sync to disk and the close are checked, and only then is the temporary file
// renamed over the target. On any failure the old file stays exactly as it
// was, the temporary file is removed and the failure is returned; the caller
// logs it with its own prefix. Safe to call from any thread.
namespace AtomicFile {

// Replaces `path` with `bytes`, creating its folder when absent. A symbolic link
// is followed: the file it leads to is replaced and the link stays. A file its
// owner may not write (read-only) is refused. None on success, else a text
// naming the file and the cause ("No space left on device").
std::optional<QString> write(const QString& path, const QByteArray& bytes);

// What reading a file of JSON records found, told apart so that a file that is
// there but could not be read is never taken for an absent one.
struct RecordsRead {
    // The file is there but could not be read (permission, I/O error, too large),
    // or is damaged and could not be kept aside: the cause. The caller must not
    // write over it in this run. Empty otherwise.
    QString unreadable;
    // The file was damaged (not JSON, or records `parse` refused): the cause and
    // where its copy now is ("<path>.damaged"); writing over it is then safe.
    QString keptAside;
};

// Reads the records file `path` (absent: nothing to read) and hands its document
// to `parse`, which takes the records and returns false when their shape is wrong.
RecordsRead readRecords(const QString& path, const std::function<bool(const QJsonDocument&)>& parse);

// The steps of a write, in order.
enum class Step { createFolder, createTemp, write, sync, close, rename };

// Test seam: makes `step` of every following write fail with the errno `error`,
// as the file system would; `clearFailure` ends it.
void injectFailure(Step step, int error);
void clearFailure();

} // namespace AtomicFile
