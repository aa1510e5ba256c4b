/*
 * Downloads the listed files of a model repository over HTTP into a local folder and reports
 * progress as text and fractions. The work runs in stages: all paths are resolved first, then the
 * files are streamed one after another to temporary names, then sizes and digests are compared
 * with the listing, and only then do the files get their final names. Faults met inside the
 * streaming callbacks travel as exceptions and are turned into a returned error at the end of each
 * file's try block. An empty result means success.
 */
#include "RepositoryDownload.h"

#include <hub/CancelToken.h>
#include <hub/HubError.h>
#include <hub/HubRequests.h>
#include <hub/RepoPaths.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <cmath>

namespace {

// The hub package's message without its component prefix: the user reads it.
QString messageOf(const hub::HubError& error)
{
    // The prefix is six characters long, so "[hub] timed out" becomes "timed out"; a message
    // without it passes unchanged.
    QString text = QString::fromStdString(error.what());
    if (text.startsWith(QLatin1String("[hub] ")))
        text.remove(0, 6);
    return text;
}

// A null token is allowed and counts as not cancelled.
bool cancelled(const hub::CancelToken* cancel)
{
    return cancel && cancel->isCancelled();
}

// A fault found while streaming; carried out of the HTTP layer's callbacks.
struct StreamFault {
    // The callbacks given to the stream call cannot return from the enclosing function, so they
    // throw this and the catch around the request returns the error it holds.
    CustomModelError error;
};

// One fully received file that still waits under its temporary name. Records are appended in
// listing order, so a record and its listing entry share an index, which the verifying loop relies
// on.
struct Downloaded {
    QString temporary;
    QString destination;
    qint64 written = 0;
    QString sha256;
};

// A name next to the destination that no other file of the download uses.
QString temporaryNameFor(const QString& destination)
{
    // The temporary name stays in the destination's own folder, so the later rename does not have
    // to cross file systems. For "config.json" it is ".config.json.", twelve hex digits and
    // ".part".
    const QFileInfo info(destination);
    return info.dir().filePath(QStringLiteral(".") + info.fileName() + QLatin1Char('.') +
                               QUuid::createUuid().toString(QUuid::Id128).left(12) + QStringLiteral(".part"));
}

} // namespace

QString RepositoryDownload::formatSpeed(double bytesPerSecond)
{
    // Units are decimal: 1,500,000 gives "1.5 MB/s" and 2,340 gives "2 KB/s".
    if (bytesPerSecond >= 1'000'000)
        return QString::asprintf("%.1f MB/s", bytesPerSecond / 1'000'000);
    if (bytesPerSecond >= 1'000)
        return QString::asprintf("%.0f KB/s", bytesPerSecond / 1'000);
    return QString::asprintf("%.0f B/s", bytesPerSecond);
}

QString RepositoryDownload::formatTime(double seconds)
{
    if (seconds < 60)
        return QString::asprintf("%.0fs left", seconds);
    // From a minute upwards fractions are cut off, not rounded: 125.9 gives "2m 5s left". From an
    // hour upwards the seconds are dropped as well: 3725 gives "1h 2m left".
    const auto whole = static_cast<long long>(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1m %2s left").arg(whole / 60).arg(whole % 60);
    return QStringLiteral("%1h %2m left").arg(whole / 3600).arg((whole % 3600) / 60);
}

std::optional<CustomModelError> RepositoryDownload::run(const Request& request)
{
    using Status = CustomModelImportState::DownloadStatus;
    const std::string base = request.hubBase.toStdString() + "/" +
                             hub::HubRequests::encodePath(request.modelId.toStdString()) + "/resolve/main/";
    const int total = int(request.files.size());

    // Every path is checked before the first request, so a hostile listing writes nothing.
    QList<QString> destinations;
    QSet<QString> seen;
    for (const RepositoryFile& file : request.files) {
        // Two entries with the same path would share one destination, and the second rename would
        // fail because QFile::rename does not overwrite.
        if (seen.contains(file.path))
            return CustomModelError::downloadFailed(QStringLiteral("file listed twice: ") + file.path);
        seen.insert(file.path);
        if (file.size < 0)
            return CustomModelError::downloadFailed(QStringLiteral("negative size for ") + file.path);
        try {
            // Either yields the local path inside the request's folder or throws, which ends the
            // run before any folder is created.
            destinations.append(QString::fromStdString(
                hub::checkedRepoFilePath(request.folder.toStdString(), file.path.toStdString()).string()));
        } catch (const hub::HubError& error) {
            return CustomModelError::downloadFailed(messageOf(error));
        }
    }

    hub::HubRequests http(request.cancel);
    QList<Downloaded> done;
    for (int i = 0; i < total; ++i) {
        const RepositoryFile& file = request.files[i];
        if (cancelled(request.cancel))
            return CustomModelError::downloadFailed(QStringLiteral("cancelled"));
        const std::string source = base + hub::HubRequests::encodePath(file.path.toStdString());
        const QString destination = destinations[i];
        if (!QDir().mkpath(QFileInfo(destination).path()))
            return CustomModelError::downloadFailed(QStringLiteral("cannot create the folder of ") +
                                                    file.path);

        Downloaded current;
        current.destination = destination;
        current.temporary = temporaryNameFor(destination);
        // Only names the file here. It is opened once the response header has been accepted, so a
        // refused request creates no temporary file.
        QFile out(current.temporary);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        try {
            const hub::HubAnswer probe = http.head(source, std::chrono::seconds(60));
            if (probe.status != 200)
                return CustomModelError::downloadFailed(QStringLiteral("Failed to get file info: ") +
                                                        file.path);

            // The listing's size is what the file must have; an answer announcing another fails.
            const qint64 expected = file.size;
            // A negative length means the server announced none; the byte count then decides
            // during and after the transfer.
            if (probe.contentLength >= 0 && probe.contentLength != expected) {
                return CustomModelError::downloadFailed(
                    file.path + QStringLiteral(" is announced with another size than listed"));
            }
            // Asked again for each file, since the files already received take up space. Without
            // an answer only the listed size limits the transfer.
            const std::optional<qint64> free = request.freeSpace ? request.freeSpace() : std::nullopt;
            const qint64 limit = free ? std::min(expected, *free) : expected;

            QByteArray buffer;
            buffer.reserve(int(kBlockBytes));
            QElapsedTimer clock;
            double lastReportSeconds = 0;
            qint64 lastReported = 0;
            double speed = 0;
            qint64 received = 0;

            const auto flush = [&] {
                // Hashes the same bytes that are written, so verifying need not read the file
                // back. `written` counts flushed bytes only and can trail `received` while a block
                // is filling.
                if (out.write(buffer) != buffer.size())
                    throw StreamFault{CustomModelError::downloadFailed(QStringLiteral("cannot write ") +
                                                                       file.path + QStringLiteral(": ") +
                                                                       out.errorString())};
                hash.addData(buffer);
                current.written += buffer.size();
                buffer.clear();
            };
            const auto report = [&] {
                const double now = double(clock.nsecsElapsed()) / 1e9;
                const double elapsed = now - lastReportSeconds;
                const qint64 fresh = current.written - lastReported;
                // Reports once enough time or enough bytes have accumulated; either one suffices.
                // The speed covers only the span since the last report.
                if (elapsed < kReportSeconds && fresh < kReportBytes)
                    return;
                if (elapsed > 0)
                    speed = double(fresh) / elapsed;
                lastReportSeconds = now;
                lastReported = current.written;
                const QString remaining = speed > 0 && expected > 0
                                              ? formatTime(double(expected - current.written) / speed)
                                              : QString();
                const double fraction = expected > 0 ? double(current.written) / double(expected) : 0;
                // Each file has an equal share whatever its size, and downloading fills the first
                // 0.9 of the bar. Halfway through the second of four files: (1 + 0.5) / 4 * 0.9 =
                // 0.3375.
                const double overall = (i + fraction) / total * 0.9;
                if (request.publish)
                    request.publish(overall, Status::downloadingFile(i + 1, total, file.path, fraction,
                                                                     formatSpeed(speed), remaining));
            };

            const hub::HubAnswer answer = http.stream(
                source,
                [&](const hub::HubAnswer& head) {
                    if (head.status != 200)
                        throw StreamFault{CustomModelError::downloadFailed(
                            QStringLiteral("Failed to download ") + file.path)};
                    if (head.contentLength >= 0 && head.contentLength != expected)
                        throw StreamFault{CustomModelError::downloadFailed(
                            file.path + QStringLiteral(" is announced with another size than listed"))};
                    // NewOnly: nothing at the temporary name is followed or overwritten.
                    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                        throw StreamFault{CustomModelError::downloadFailed(QStringLiteral("cannot create ") +
                                                                           file.path + QStringLiteral(": ") +
                                                                           out.errorString())};
                    clock.start();
                },
                [&](const char* data, size_t size) {
                    received += qint64(size);
                    // Checked before the chunk is buffered, so the excess is never written. With
                    // 100 bytes expected and 60 free the limit is 60, and byte 61 fails for lack
                    // of space; with ample space byte 101 fails as too long.
                    if (received > limit) {
                        const bool space = free && *free < expected;
                        throw StreamFault{CustomModelError::downloadFailed(
                            file.path + (space ? QStringLiteral(" does not fit into the free space")
                                               : QStringLiteral(" is longer than announced")))};
                    }
                    const char* end = data + size;
                    while (data < end) {
                        // Chunks are cut to fill whole blocks: with 30 bytes of room, a 50-byte
                        // chunk completes the block with 30, which is flushed, and the other 20
                        // start the next. Cancellation and progress are looked at only after a
                        // full block.
                        const qint64 room = kBlockBytes - buffer.size();
                        const qint64 take = std::min<qint64>(room, end - data);
                        buffer.append(data, int(take));
                        data += take;
                        if (buffer.size() < kBlockBytes)
                            continue;
                        flush();
                        if (cancelled(request.cancel))
                            throw hub::HubError(hub::HubErrorKind::Cancelled, "download cancelled");
                        report();
                    }
                });
            if (answer.status != 200)
                return CustomModelError::downloadFailed(QStringLiteral("Failed to download ") + file.path);
            // Writes the last, partly filled block. A file of zero bytes has none.
            if (!buffer.isEmpty())
                flush();
        } catch (const StreamFault& fault) {
            return fault.error;
        } catch (const hub::HubError& error) {
            return CustomModelError::downloadFailed(messageOf(error));
        }
        // Written data may still sit in QFile's buffer, so an error can first show in the flush or
        // the close; both are checked before the file counts as received.
        if (!out.flush() || (out.close(), out.error() != QFileDevice::NoError))
            return CustomModelError::downloadFailed(QStringLiteral("cannot write ") + file.path);
        current.sha256 = QString::fromLatin1(hash.result().toHex());
        done.append(current);
    }

    // Verifying: sizes and digests against the listing, then the files take their names.
    if (cancelled(request.cancel))
        return CustomModelError::downloadFailed(QStringLiteral("cancelled"));
    // Lies above the 0.9 that downloading can reach, so the bar does not step back.
    if (request.publish)
        request.publish(0.92, Status::verifying());
    for (int i = 0; i < done.size(); ++i) {
        const RepositoryFile& file = request.files[i];
        // Catches a body that ended early, which the limit during streaming cannot notice.
        if (done[i].written != file.size) {
            return CustomModelError::downloadFailed(
                file.path +
                QStringLiteral(": received %1 bytes, expected %2").arg(done[i].written).arg(file.size));
        }
        // An entry without a digest is checked by size alone. The comparison is case-sensitive and
        // toHex writes lowercase, so the listing's digest must be lowercase too.
        if (!file.sha256.isEmpty() && done[i].sha256 != file.sha256)
            return CustomModelError::downloadFailed(file.path +
                                                    QStringLiteral(" does not match its checksum"));
    }
    // Starts only after every file has passed, so a mismatch in the last one leaves no file under
    // its final name.
    for (const Downloaded& file : done) {
        if (!QFile::rename(file.temporary, file.destination))
            return CustomModelError::downloadFailed(QStringLiteral("cannot move ") +
                                                    QFileInfo(file.destination).fileName() +
                                                    QStringLiteral(" into place"));
    }
    // Waits in steps of 10 ms so that a cancel cuts the pause short. The files are already in
    // place by then, so the run still ends as a success.
    for (int waited = 0; waited < request.verifyPauseMs && !cancelled(request.cancel); waited += 10)
        QThread::msleep(10);
    return std::nullopt;
}
