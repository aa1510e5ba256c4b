#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

// A picture scaled to fill the item, aspect kept and the overflow cut off (never
// letterboxed), clipped to a rounded rectangle with a hairline outline over it.
class AttachmentThumbnail : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY borderColorChanged)

public:
    explicit AttachmentThumbnail(QQuickItem* parent = nullptr);

    QImage image() const { return m_image; }
    void setImage(const QImage& image);
    qreal radius() const { return m_radius; }
    void setRadius(qreal radius);
    QColor borderColor() const { return m_borderColor; }
    void setBorderColor(const QColor& color);

    void paint(QPainter* painter) override;

    // The part of a picture of `source` pixels that fills `frame` when scaled: the
    // centred crop with the frame's aspect ratio.
    static QRectF fillSourceRect(QSizeF source, QSizeF frame);

signals:
    void imageChanged();
    void radiusChanged();
    void borderColorChanged();

private:
    QImage m_image;
    QImage m_scaled; // m_image cropped and scaled to the item's pixels
    qreal m_radius = 8;
    QColor m_borderColor = Qt::transparent;
};
