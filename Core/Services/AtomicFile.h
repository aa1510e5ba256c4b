#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The one writer of the files that can be lost (settings, model bookkeeping).
// The bytes go to a temporary file in the target's folder; every write, the
// sync to disk and the close are checked, and only then is the temporary file
// renamed over the target. On any failure the old file stays exactly as it
// was, the temporary file is removed and the failure is returned; the caller
// logs it with its own prefix. Safe to call from any thread.
namespace AtomicFile {

// Replaces `path` with `bytes`, creating its folder when absent. None on
// success, else a text naming the file and the cause ("No space left on device").
std::optional<QString> write(const QString& path, const QByteArray& bytes);

// The steps of a write, in order.
enum class Step { createFolder, createTemp, write, sync, close, rename };

// Test seam: makes `step` of every following write fail with the errno `error`,
// as the file system would; `clearFailure` ends it.
void injectFailure(Step step, int error);
void clearFailure();

} // namespace AtomicFile
