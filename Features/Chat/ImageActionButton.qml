import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// A tile of the image card: an icon over its label, accent-coloured on a tinted ground
// while the pointer is over it.
Rectangle {
    id: tile

    property string iconSymbol
    property string label
    readonly property bool isHovered: area.containsMouse && enabled
    signal clicked()

    implicitWidth: 56
    implicitHeight: 44
    radius: 8
    opacity: enabled ? 1 : 0.4
    color: isHovered ? DS.backgroundTertiary : "transparent"

    Column {
        anchors.centerIn: parent
        spacing: 4
        SymbolIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: tile.iconSymbol
            size: 20
            color: tile.isHovered ? DS.accent : DS.textMuted
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: tile.label
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 10
            font.weight: Font.Medium
            color: tile.isHovered ? DS.accent : DS.textMuted
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: tile.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: tile.clicked()
    }
}
