/*
 * Presents the download manager's queue to QML as list rows plus header values, and keeps the
 * panel's offset. The manager's signals drive it: a list change copies the downloads into the rows
 * and resets the model, while visibility and the header's texts are read from the manager on every
 * call. Retry goes the other way, from a row to whichever manager starts that kind of download.
 * The offset is separate from the queue: it is loaded at construction, limited to the area that
 * setArea gives, and stored after each drag.
 */
#include "DownloadQueueModel.h"

#include "Core/AI/CustomModelManager.h"
#include "Core/AI/ModelManager.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Services/Console.h"
#include "Core/Services/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

using Status = DownloadItem::DownloadStatus;

QString statusName(Status status)
{
    switch (status) {
    case Status::queued:
        return QStringLiteral("queued");
    case Status::downloading:
        return QStringLiteral("downloading");
    case Status::completed:
        return QStringLiteral("completed");
    case Status::failed:
        return QStringLiteral("failed");
    case Status::cancelled:
        return QStringLiteral("cancelled");
    }
    return {};
}

// Null when no entry has the id. ownerCanRetry treats that as not retryable, and retry relies on
// this check when it dereferences the result.
const ImageGenModel* imageCatalogEntry(const QString& id)
{
    for (const ImageGenModel& model : ImageGenerationManager::availableModels()) {
        if (model.id == id)
            return &model;
    }
    return nullptr;
}

bool ownerCanRetry(const DownloadItem& item)
{
    if (item.status != Status::failed)
        return false;
    // An image model is started again from its entry of the image catalog.
    return item.type != DownloadItem::DownloadType::imageGen || imageCatalogEntry(item.id);
}

} // namespace

DownloadQueueModel::DownloadQueueModel(QObject* parent) : QAbstractListModel(parent)
{
    // No area is known yet, so the loaded offset stays unlimited until setArea is called.
    m_position = loadSavedPosition();
    DownloadQueueManager& queue = DownloadQueueManager::shared();
    connect(&queue, &DownloadQueueManager::downloadsChanged, this, &DownloadQueueModel::reload);
    connect(&queue, &DownloadQueueManager::isQueueVisibleChanged, this, &DownloadQueueModel::changed);
    // The signals report only later changes; this call picks up downloads that are already in the
    // queue.
    reload();
}

void DownloadQueueModel::reload()
{
    // A full reset, so a view drops its delegates and builds them again on each change. data reads
    // the copy taken here, which keeps row numbers and contents in step between resets.
    beginResetModel();
    m_rows = DownloadQueueManager::shared().downloads();
    endResetModel();
    emit changed();
}

int DownloadQueueModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant DownloadQueueModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const DownloadItem& item = m_rows[index.row()];
    switch (role) {
    case NameRole:
        return item.name;
    case TypeLabelRole:
        return DownloadItem::typeRawValue(item.type);
    case StatusRole:
        return statusName(item.status);
    case StatusTextRole:
        switch (item.status) {
        case Status::downloading:
            // The cast truncates, so 0.425 gives 42% and 0.999 gives 99%.
            return QString::number(static_cast<long long>(item.progress * 100)) + QLatin1Char('%');
        case Status::completed:
            return QStringLiteral("Done");
        case Status::failed:
            return item.error.value_or(QStringLiteral("Failed"));
        case Status::queued:
        case Status::cancelled:
            return QString();
        }
        return QString();
    case SpeedRole:
        return item.status == Status::downloading ? item.speed : QString();
    case ProgressRole:
        // A negative progress becomes 0; the upper end is not limited here.
        return std::max(0.0, item.progress);
    case IconRole:
        switch (item.status) {
        case Status::queued:
            return QStringLiteral("clock");
        case Status::downloading:
            return QStringLiteral("arrow.down");
        case Status::completed:
            return QStringLiteral("checkmark");
        case Status::failed:
            return QStringLiteral("exclamationmark.triangle");
        case Status::cancelled:
            return QStringLiteral("xmark");
        }
        return QString();
    case MarkRole:
        switch (item.status) {
        case Status::queued:
            return QStringLiteral("clock");
        case Status::downloading:
            return QString();
        case Status::completed:
            return QStringLiteral("checkmark.circle.fill");
        case Status::failed:
            return QStringLiteral("arrow.clockwise");
        case Status::cancelled:
            return QStringLiteral("xmark.circle");
        }
        return QString();
    case CanRetryRole:
        return ownerCanRetry(item);
    case IsLastRole:
        return index.row() == m_rows.size() - 1;
    }
    return {};
}

QHash<int, QByteArray> DownloadQueueModel::roleNames() const
{
    return {{NameRole, "name"},         {TypeLabelRole, "typeLabel"},
            {StatusRole, "status"},     {StatusTextRole, "statusText"},
            {SpeedRole, "speed"},       {ProgressRole, "progress"},
            {IconRole, "icon"},         {MarkRole, "mark"},
            {CanRetryRole, "canRetry"}, {IsLastRole, "isLast"}};
}

bool DownloadQueueModel::shown() const
{
    const DownloadQueueManager& queue = DownloadQueueManager::shared();
    // The manager's flag alone is not enough: an empty list hides the panel even while the flag is
    // set.
    return queue.isQueueVisible() && !queue.downloads().isEmpty();
}

bool DownloadQueueModel::hasActiveDownloads() const
{
    return DownloadQueueManager::shared().hasActiveDownloads();
}

QString DownloadQueueModel::title() const
{
    return hasActiveDownloads() ? QStringLiteral("Downloads") : QStringLiteral("Complete");
}

QString DownloadQueueModel::subtitle() const
{
    if (!hasActiveDownloads())
        return {};
    return QString::number(DownloadQueueManager::shared().activeDownloadCount()) +
           QStringLiteral(" in progress");
}

QString DownloadQueueModel::headerSymbol() const
{
    return hasActiveDownloads() ? QStringLiteral("arrow.down.circle.fill")
                                : QStringLiteral("checkmark.circle.fill");
}

void DownloadQueueModel::toggleExpanded()
{
    m_isExpanded = !m_isExpanded;
    emit changed();
}

void DownloadQueueModel::close()
{
    DownloadQueueManager& queue = DownloadQueueManager::shared();
    queue.clearFinished();
    queue.setQueueVisible(false);
}

QPointF DownloadQueueModel::position() const
{
    // A saved offset from a larger window must not leave the panel out of reach; the saved
    // value itself stays until the next drag.
    return m_area.isEmpty() ? m_position : clamped(m_position, m_area, m_panel, m_margin);
}

void DownloadQueueModel::setArea(qreal width, qreal height, qreal panelHeight, qreal margin)
{
    if (width <= 0 || height <= 0)
        return; // not laid out yet
    m_area = QSizeF(width, height);
    m_panel = QSizeF(kPanelWidth, panelHeight);
    m_margin = margin;
    emit positionChanged();
}

void DownloadQueueModel::endDrag(qreal dx, qreal dy)
{
    // Starts from the limited offset that the user sees, not the stored one. With x stored as -900
    // but shown at -644, a drag by 10 gives -634; from -900 it would end at -644 again and the
    // panel would not move.
    m_position = position() + QPointF(dx, dy);
    if (!m_area.isEmpty())
        m_position = clamped(m_position, m_area, m_panel, m_margin);
    emit positionChanged();
    savePosition(m_position);
}

void DownloadQueueModel::retry(int row)
{
    if (row < 0 || row >= m_rows.size() || !ownerCanRetry(m_rows[row]))
        return;
    // A copy, because starting a download can change the queue, and reload would then replace
    // m_rows under a reference.
    const DownloadItem item = m_rows[row];
    if (item.type == DownloadItem::DownloadType::custom) {
        CustomModelManager::shared().retryImport(item.modelId);
        return;
    }
    if (item.type == DownloadItem::DownloadType::imageGen) {
        // A refusal (busy, memory) leaves the row as it was; a new failure marks it again.
        ImageGenerationManager::shared().downloadModel(
            *imageCatalogEntry(item.id), {},
            [](std::optional<ImageGenerationManager::DownloadFailure> failure) {
                if (failure && failure->refusal)
                    Console::line(QStringLiteral("[DownloadQueue] Retry refused: ") + failure->description);
            });
        return;
    }
    ModelManager& catalog = ModelManager::shared();
    // Downloads that are neither custom nor image models are matched by id in the catalog; without
    // a match nothing starts.
    for (const MLXModel& model : catalog.availableModels()) {
        if (model.id == item.id) {
            catalog.downloadModel(model, true, {}, [](const QList<MLXModel>&, std::optional<ModelError>) {});
            return;
        }
    }
}

QPointF DownloadQueueModel::loadSavedPosition()
{
    const QJsonDocument doc = QJsonDocument::fromJson(UserDefaults::standard().dataValue(positionKey));
    if (!doc.isObject())
        return {};
    const QJsonObject object = doc.object();
    // One value that is not a number discards the whole offset, while a missing key counts as 0: a
    // lone width of -40 loads as (-40, 0).
    for (const QString& key : object.keys()) {
        if (!object.value(key).isDouble())
            return {};
    }
    return QPointF(object.value(QStringLiteral("width")).toDouble(0),
                   object.value(QStringLiteral("height")).toDouble(0));
}

void DownloadQueueModel::savePosition(const QPointF& position)
{
    // The keys hold x as width and y as height; loadSavedPosition reads the same names.
    const QJsonObject object{{QStringLiteral("width"), position.x()},
                             {QStringLiteral("height"), position.y()}};
    UserDefaults::standard().setValue(positionKey, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The limits let the panel reach each edge of the area. With an area of 1000 by 700, a panel of
// 340 by 200 and a margin of 16, x stays within -644 to 16 and y within -484 to 16, so (-900, 50)
// becomes (-644, 16).
QPointF DownloadQueueModel::clamped(const QPointF& offset, const QSizeF& area, const QSizeF& panel,
                                    qreal margin)
{
    // At offset zero the panel's top-left corner sits at (area - margin - panel).
    const qreal left = -(area.width() - margin - panel.width());
    const qreal top = -(area.height() - margin - panel.height());
    // std::clamp needs a lower bound that does not exceed the upper one. In an area 300 wide the
    // left limit is 56, above the margin of 16, so std::min makes both bounds 16 and the panel
    // stays against the right edge.
    return QPointF(std::clamp(offset.x(), std::min(left, margin), margin),
                   std::clamp(offset.y(), std::min(top, margin), margin));
}
