import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// A titled card of the settings screen.
ColumnLayout {
    id: section

    property string title
    default property alias rows: body.data

    Layout.fillWidth: true
    spacing: 10

    Text {
        Layout.leftMargin: 20
        text: section.title.toUpperCase()
        font.family: DS.fontFamily
        font.pixelSize: 12
        font.weight: Font.Medium
        font.letterSpacing: 0.5
        color: DS.textMuted
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight
        radius: 16
        color: DS.backgroundElevated
        border.color: DS.border
        border.width: 1
        clip: true

        ColumnLayout {
            id: body
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 0
        }
    }
}
