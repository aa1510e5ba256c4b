import QtQuick
import Quorlin.Shared

// An active tool on a faint accent capsule, with a small button that removes it.
Rectangle {
    id: pill

    required property string iconSymbol
    required property string label
    signal removeClicked()

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 12
    radius: height / 2
    color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.1)

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6

        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: pill.iconSymbol
            size: 12
            color: DS.accent
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: pill.label
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 12
            font.weight: Font.Medium
            color: DS.accent
        }
        // A plain push button, as the desktop draws one.
        Rectangle {
            objectName: "removeTool"
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 16
            radius: 4
            color: removeArea.pressed ? DS.backgroundTertiary : DS.backgroundPrimary
            border.width: 1
            border.color: DS.border

            SymbolIcon {
                anchors.centerIn: parent
                symbol: "xmark"
                size: 10
                font.weight: Font.Bold
                color: DS.accent
            }
            MouseArea {
                id: removeArea
                anchors.fill: parent
                onClicked: pill.removeClicked()
            }
        }
    }
}
