import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// An icon button of a reply's action row: muted, and darker on a tinted ground while
// the pointer is over it.
Rectangle {
    id: button

    property string iconSymbol
    property string label
    readonly property bool isHovered: area.containsMouse
    signal clicked()

    implicitWidth: content.implicitWidth + 16
    implicitHeight: content.implicitHeight + 12
    radius: 6
    color: isHovered ? DS.backgroundTertiary : "transparent"

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 4
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: button.iconSymbol
            size: 14
            color: button.isHovered ? DS.textPrimary : DS.textMuted
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.label !== ""
            text: button.label
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 12
            font.weight: Font.Medium
            color: button.isHovered ? DS.textPrimary : DS.textMuted
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
