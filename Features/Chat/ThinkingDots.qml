import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// ".", "..", "..." every 0.4 seconds, in a fixed 20-point frame so the label beside it
// never shifts.
Item {
    id: dots

    property int dotCount: 0

    implicitWidth: 20
    implicitHeight: label.implicitHeight

    Text {
        id: label
        text: ".".repeat(dots.dotCount + 1)
        textFormat: Text.PlainText
        font.family: DS.fontFamily
        font.pixelSize: 14
        font.weight: Font.Medium
        color: DS.textMuted
    }
    Timer {
        interval: 400
        repeat: true
        running: dots.visible
        onTriggered: dots.dotCount = (dots.dotCount + 1) % 3
    }
}
