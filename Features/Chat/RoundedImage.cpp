/*
 * Paints one image centred in a Quick item, with rounded corners and an optional edge drawn over
 * it. The setters store a value, signal the change and schedule a repaint, and paint then works
 * from paintedRect, so the rectangle reported to QML is the one drawn. That rectangle depends on
 * both the image and the item's size, so setImage and geometryChange both announce it.
 */
#include "RoundedImage.h"

#include <QPainter>
#include <QPainterPath>

RoundedImage::RoundedImage(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void RoundedImage::setImage(const QImage& image)
{
    m_image = image;
    setImplicitSize(image.width(), image.height());
    emit imageChanged();
    emit paintedRectChanged();
    update();
}

void RoundedImage::setRadius(qreal radius)
{
    if (qFuzzyCompare(m_radius, radius))
        return;
    m_radius = radius;
    emit styleChanged();
    update();
}

void RoundedImage::setBorderColor(const QColor& color)
{
    if (m_borderColor == color)
        return;
    m_borderColor = color;
    emit styleChanged();
    update();
}

void RoundedImage::setBorderWidth(qreal width)
{
    if (qFuzzyCompare(m_borderWidth, width))
        return;
    m_borderWidth = width;
    emit styleChanged();
    update();
}

QRectF RoundedImage::paintedRect() const
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return {};
    // A 400x200 image in a 100x100 item is fitted to 100x50 and placed at (0, 25).
    const QSizeF fitted = QSizeF(m_image.size()).scaled(size(), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void RoundedImage::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        emit paintedRectChanged();
}

void RoundedImage::paint(QPainter* painter)
{
    const QRectF target = paintedRect();
    if (target.isEmpty())
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(target, m_radius, m_radius);
    painter->save();
    painter->setClipPath(clip);
    painter->drawImage(target, m_image);
    painter->restore();
    if (m_borderWidth > 0 && m_borderColor.alpha() > 0) {
        // The pen straddles its path, so moving in by half its width keeps the edge inside the
        // picture: a width of 4 insets by 2.
        const qreal inset = m_borderWidth / 2;
        painter->setPen(QPen(m_borderColor, m_borderWidth));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(target.adjusted(inset, inset, -inset, -inset), m_radius, m_radius);
    }
}
