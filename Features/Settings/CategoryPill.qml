import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// A category choice in the add-memory sheet.
Rectangle {
    id: pill

    property string title
    property string icon
    property string iconFont
    property bool isSelected
    signal clicked()

    readonly property color contentColor: isSelected ? "white" : DS.textPrimary

    implicitWidth: content.implicitWidth + 28
    implicitHeight: content.implicitHeight + 16
    radius: 16
    color: isSelected ? DS.accent : DS.backgroundElevated
    border.width: 1
    border.color: isSelected ? "transparent" : DS.border

    RowLayout {
        id: content
        anchors.centerIn: parent
        spacing: 6

        Text {
            text: pill.icon
            font.family: pill.iconFont
            font.pixelSize: 12
            color: pill.contentColor
        }
        Text {
            text: pill.title
            font.family: DS.fontFamily
            font.pixelSize: 13
            font.weight: Font.Medium
            color: pill.contentColor
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: pill.clicked()
    }
}
