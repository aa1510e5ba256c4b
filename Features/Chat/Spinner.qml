import QtQuick

// A small indeterminate spinner: an open arc turning once a second.
Item {
    id: root
    property color color: "white"
    property real lineWidth: Math.max(1.5, width / 8)

    implicitWidth: 16
    implicitHeight: 16

    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = root.lineWidth
            ctx.lineCap = "round"
            ctx.strokeStyle = root.color
            const r = Math.min(width, height) / 2 - root.lineWidth / 2
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        Connections {
            target: root
            function onColorChanged() { arc.requestPaint() }
        }
    }

    RotationAnimator on rotation {
        running: root.visible
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
    }
}
