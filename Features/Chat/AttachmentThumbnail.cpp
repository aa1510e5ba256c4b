/*
 * Paints a picture that fills a rounded frame, with an optional outline. The setters store a
 * value, signal it and ask for a repaint; paint() crops the picture through fillSourceRect(),
 * scales it and keeps the result in m_scaled for later repaints.
 */
#include "AttachmentThumbnail.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

AttachmentThumbnail::AttachmentThumbnail(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void AttachmentThumbnail::setImage(const QImage& image)
{
    m_image = image;
    // A null image has size 0 × 0, which differs from the wanted pixel size, so the next paint()
    // rebuilds the scaled copy. Without this a new picture would keep showing the old one at an
    // unchanged size.
    m_scaled = QImage();
    emit imageChanged();
    update();
}

void AttachmentThumbnail::setRadius(qreal radius)
{
    if (m_radius == radius)
        return;
    m_radius = radius;
    emit radiusChanged();
    update();
}

void AttachmentThumbnail::setBorderColor(const QColor& color)
{
    if (m_borderColor == color)
        return;
    m_borderColor = color;
    emit borderColorChanged();
    update();
}

QRectF AttachmentThumbnail::fillSourceRect(QSizeF source, QSizeF frame)
{
    if (source.isEmpty() || frame.isEmpty())
        return {};
    // The larger ratio covers the frame on both axes. For 4000 × 3000 in a 100 × 100 frame it is
    // 1/30, so 3000 × 3000 source pixels are visible, starting at (500, 0).
    const qreal scale = std::max(frame.width() / source.width(), frame.height() / source.height());
    const QSizeF visible(frame.width() / scale, frame.height() / scale);
    return {QPointF((source.width() - visible.width()) / 2, (source.height() - visible.height()) / 2),
            visible};
}

void AttachmentThumbnail::paint(QPainter* painter)
{
    const QRectF frame(0, 0, width(), height());
    if (frame.isEmpty())
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(frame, m_radius, m_radius);
    if (!m_image.isNull()) {
        // Scaled once per size: an attachment may have tens of millions of pixels.
        const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
        const QSize pixels = (frame.size() * ratio).toSize();
        if (m_scaled.size() != pixels) {
            // toAlignedRect() rounds outwards, so the intersection keeps the crop inside the
            // picture; copy() would fill pixels beyond its edge with blank ones.
            const QRect crop = fillSourceRect(m_image.size(), frame.size()).toAlignedRect() & m_image.rect();
            // The crop already has the frame's shape up to rounding, so ignoring the aspect ratio
            // hits the exact pixel size without visible distortion.
            m_scaled = m_image.copy(crop).scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            m_scaled.setDevicePixelRatio(ratio);
        }
        painter->save();
        painter->setClipPath(shape);
        painter->drawImage(frame, m_scaled);
        painter->restore();
    }
    if (m_borderColor.alpha() > 0) {
        // A 1-point line inside the shape, so the clip does not halve it.
        QPainterPath outline;
        outline.addRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), m_radius - 0.5, m_radius - 0.5);
        painter->setPen(QPen(m_borderColor, 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(outline);
    }
}
