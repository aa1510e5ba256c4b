import QtQuick

// A soft disc: `tint` at 30 % in the centre fading to clear between the two radii
// (in proportion to the item's size, as drawn at 200 points: 50 and 120).
Canvas {
    id: glow

    property color tint
    property real innerFraction: 0.25
    property real outerFraction: 0.6

    onTintChanged: requestPaint()
    onWidthChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const cx = width / 2
        const cy = height / 2
        const gradient = ctx.createRadialGradient(cx, cy, width * innerFraction, cx, cy, width * outerFraction)
        gradient.addColorStop(0, Qt.rgba(tint.r, tint.g, tint.b, 0.3))
        gradient.addColorStop(1, Qt.rgba(tint.r, tint.g, tint.b, 0))
        // The disc itself bounds the glow, as the circle it is drawn in.
        ctx.fillStyle = gradient
        ctx.beginPath()
        ctx.arc(cx, cy, Math.min(width, height) / 2, 0, 2 * Math.PI)
        ctx.fill()
    }
}
