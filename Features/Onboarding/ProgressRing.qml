import QtQuick
import Quorlin.Shared

// A circular track with an arc from the top, clockwise, for a fraction 0 to 1.
Canvas {
    id: ring

    property real progress: 0
    property real lineWidth: 8
    property real shown: progress
    Behavior on shown { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
    onShownChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const r = (Math.min(width, height) - lineWidth) / 2
        ctx.lineWidth = lineWidth
        ctx.strokeStyle = DS.backgroundTertiary
        ctx.lineCap = "butt"
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI)
        ctx.stroke()
        const fraction = Math.max(0, Math.min(1, shown))
        if (fraction <= 0)
            return
        const gradient = ctx.createLinearGradient(0, 0, width, height)
        gradient.addColorStop(0, DS.accent)
        gradient.addColorStop(1, DS.accentLight)
        ctx.strokeStyle = gradient
        ctx.lineCap = "round"
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, r, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * fraction)
        ctx.stroke()
    }
}
