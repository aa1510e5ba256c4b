import QtQuick
import Quorlin.Shared

// One quick action: its symbol and title on a capsule, filled with the accent
// colour while selected. No hover look.
Rectangle {
    id: pill

    required property string iconSymbol
    required property string title
    required property bool isSelected
    signal tapped()

    readonly property color foreground: isSelected ? "white" : DS.textPrimary

    implicitWidth: label.implicitWidth + 28
    implicitHeight: label.implicitHeight + 16
    radius: height / 2
    color: isSelected ? DS.accent : DS.backgroundSecondary
    border.width: 1
    border.color: isSelected ? "transparent" : DS.border

    Row {
        id: label
        anchors.centerIn: parent
        spacing: 6

        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: pill.iconSymbol
            size: 14
            font.weight: Font.Medium
            color: pill.foreground
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: pill.title
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 13
            font.weight: Font.Medium
            color: pill.foreground
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: pill.tapped()
    }
}
