import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// One suggestion: its symbol, title and description; tinted while the pointer is over it.
Rectangle {
    id: root

    property string symbol
    property color iconColor: DS.accent
    property string title
    property string description
    readonly property bool isHovered: area.containsMouse

    signal clicked()

    implicitHeight: content.implicitHeight + 32
    radius: 16
    color: isHovered ? Qt.rgba(DS.backgroundTertiary.r, DS.backgroundTertiary.g, DS.backgroundTertiary.b, 0.5)
                     : "transparent"
    border.width: 1
    border.color: DS.border

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 16
        spacing: 6

        SymbolIcon {
            Layout.bottomMargin: 2
            symbol: root.symbol
            size: 22
            font.weight: Font.Medium
            color: root.iconColor
        }
        Text {
            Layout.fillWidth: true
            text: root.title
            elide: Text.ElideRight
            font.family: DS.fontFamily
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: DS.textPrimary
        }
        Text {
            Layout.fillWidth: true
            visible: root.description.length > 0
            text: root.description
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.family: DS.fontFamily
            font.pixelSize: 12
            color: DS.textMuted
        }
        Item {
            Layout.fillHeight: true
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
