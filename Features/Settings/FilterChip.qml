import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// One category filter of the memory screen: icon, title and count.
Rectangle {
    id: chip

    property string title
    property string icon
    property string iconFont
    property int count
    property bool isSelected
    signal clicked()

    readonly property color contentColor: isSelected ? "white" : DS.textPrimary

    implicitWidth: content.implicitWidth + 24
    implicitHeight: content.implicitHeight + 16
    radius: 20
    color: isSelected ? DS.accent : DS.backgroundElevated
    border.width: 1
    border.color: isSelected ? "transparent" : DS.border

    RowLayout {
        id: content
        anchors.centerIn: parent
        spacing: 6

        Text {
            visible: chip.icon !== ""
            text: chip.icon
            font.family: chip.iconFont
            font.pixelSize: 12
            color: chip.contentColor
        }
        Text {
            text: chip.title
            font.family: DS.fontFamily
            font.pixelSize: 13
            font.weight: Font.Medium
            color: chip.contentColor
        }
        Rectangle {
            implicitWidth: countText.implicitWidth + 12
            implicitHeight: countText.implicitHeight + 4
            radius: 8
            color: chip.isSelected ? Qt.rgba(1, 1, 1, 0.2) : DS.backgroundSecondary
            Text {
                id: countText
                anchors.centerIn: parent
                text: chip.count
                font.family: DS.fontFamily
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: chip.contentColor
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.clicked()
    }
}
