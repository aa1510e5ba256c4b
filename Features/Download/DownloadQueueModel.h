#pragma once

#include "Core/Download/DownloadItem.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

// The rules of the floating download panel: whether it shows, its header, one row per
// tracked download, collapsing and closing, and its remembered offset, kept inside the window.
class DownloadQueueModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool hasActiveDownloads READ hasActiveDownloads NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString headerSymbol READ headerSymbol NOTIFY changed)
    Q_PROPERTY(bool isExpanded READ isExpanded NOTIFY changed)
    // Offset from the panel's place in the bottom-right corner, in pixels.
    Q_PROPERTY(QPointF position READ position NOTIFY positionChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1, // the download's display name
        TypeLabelRole,               // "LLM", "Image" or "Custom"
        StatusRole,                  // "queued", "downloading", "completed", "failed" or "cancelled"
        StatusTextRole,              // "42%", "Done", the error, or empty
        SpeedRole,                   // shown after the percentage while downloading
        ProgressRole,                // 0...1, never below 0
        IconRole,                    // the symbol of the row's badge
        MarkRole,                    // the symbol at the row's end; empty for none
        CanRetryRole,                // a failed row whose owner can start it again
        IsLastRole,                  // no separator below the last row
    };

    static inline const QString positionKey = QStringLiteral("downloadQueuePosition");
    static constexpr qreal kPanelWidth = 340;

    explicit DownloadQueueModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool shown() const;
    bool hasActiveDownloads() const;
    QString title() const;
    QString subtitle() const;
    QString headerSymbol() const;
    bool isExpanded() const { return m_isExpanded; }
    QPointF position() const;

    Q_INVOKABLE void toggleExpanded();
    // Clears the finished rows and hides the panel until the next download is added.
    Q_INVOKABLE void close();
    // The space the panel lives in: the area, the panel's size and its margin from the corner.
    // The offset is kept so that the whole panel stays inside.
    Q_INVOKABLE void setArea(qreal width, qreal height, qreal panelHeight, qreal margin);
    // The end of a drag of the header by (dx, dy): the offset moves, stays inside, and is saved.
    Q_INVOKABLE void endDrag(qreal dx, qreal dy);
    // A failed row's retry, through the downloader that owns it.
    Q_INVOKABLE void retry(int row);

    // The offset stored under "downloadQueuePosition"; zero when none or unreadable.
    static QPointF loadSavedPosition();
    static void savePosition(const QPointF& position);
    // `offset` moved just enough that a panel of `panel` at the corner (with `margin`) of an
    // area of `area` stays inside it.
    static QPointF clamped(const QPointF& offset, const QSizeF& area, const QSizeF& panel, qreal margin);

signals:
    void changed();
    void positionChanged();

private:
    void reload();

    QList<DownloadItem> m_rows;
    bool m_isExpanded = true;
    QPointF m_position; // as saved
    QSizeF m_area;
    QSizeF m_panel;
    qreal m_margin = 0;
};
