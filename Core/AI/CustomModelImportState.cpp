/*
 * Builds the import states that carry data and turns a download status into the one line of text
 * shown for it. Each factory starts from of(kind) and fills in only the fields of that kind, so
 * the others keep their defaults and comparing two states stays meaningful. A downloading state
 * embeds a DownloadStatus, which is built separately by its own factories.
 */
#include "CustomModelImportState.h"

QString CustomModelImportState::DownloadStatus::displayText() const
{
    switch (kind) {
    case Kind::preparing:
        return QStringLiteral("Preparing download...");
    case Kind::verifying:
        return QStringLiteral("Verifying files...");
    case Kind::installing:
        return QStringLiteral("Installing model...");
    case Kind::downloadingFile: {
        // Names of up to 25 characters stay whole. A name of 30 is cut to its first 22 plus three
        // dots, which makes 25 again.
        const QString name = fileName.size() > 25 ? fileName.left(22) + QStringLiteral("...") : fileName;
        // The cast drops the fraction, so 0.999 shows as 99% and 100% appears only once the file's
        // progress reaches 1.
        QString text = QStringLiteral("[%1/%2] %3 %4%")
                           .arg(current)
                           .arg(total)
                           .arg(name)
                           .arg(static_cast<long long>(fileProgress * 100));
        if (!speed.isEmpty())
            text += QStringLiteral(" • ") + speed;
        if (!remaining.isEmpty())
            text += QStringLiteral(" • ") + remaining;
        return text;
    }
    }
    // Reached only when kind holds none of the enumerators.
    return {};
}

CustomModelImportState::DownloadStatus
CustomModelImportState::DownloadStatus::downloadingFile(int current, int total, const QString& fileName,
                                                        double fileProgress, const QString& speed,
                                                        const QString& remaining)
{
    DownloadStatus s = of(Kind::downloadingFile);
    s.current = current;
    s.total = total;
    s.fileName = fileName;
    s.fileProgress = fileProgress;
    s.speed = speed;
    s.remaining = remaining;
    return s;
}

CustomModelImportState CustomModelImportState::validated(const CustomModelInfo& info)
{
    CustomModelImportState s = of(Kind::validated);
    s.info = info;
    return s;
}

CustomModelImportState CustomModelImportState::downloading(const QString& modelName, double progress,
                                                           const DownloadStatus& status)
{
    CustomModelImportState s = of(Kind::downloading);
    s.modelName = modelName;
    s.progress = progress;
    s.status = status;
    return s;
}

CustomModelImportState CustomModelImportState::completed(const CustomModel& model)
{
    CustomModelImportState s = of(Kind::completed);
    s.model = model;
    return s;
}

CustomModelImportState CustomModelImportState::failed(const CustomModelError& error)
{
    CustomModelImportState s = of(Kind::failed);
    s.error = error;
    return s;
}
