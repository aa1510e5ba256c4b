import QtQuick
import QtQuick.Controls
import Quorlin.Shared

// One conversation of the sidebar: its title, the selected and hover looks, and
// Delete in its context menu.
Item {
    id: row

    property string rowTitle
    property bool selected: false
    readonly property bool hovered: area.containsMouse

    signal clicked()
    signal deleteRequested()

    implicitHeight: label.implicitHeight + 12 + 2

    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 1
        anchors.bottomMargin: 1
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        radius: 6
        color: row.selected ? Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.12)
             : row.hovered ? Qt.rgba(DS.backgroundTertiary.r, DS.backgroundTertiary.g, DS.backgroundTertiary.b, 0.6)
             : "transparent"

        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            text: row.rowTitle
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.family: DS.fontFamily
            font.pixelSize: 13
            color: DS.textPrimary
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: (mouse) => {
            // At the click, not wherever the system last saw the pointer.
            if (mouse.button === Qt.RightButton)
                menu.popup(area, mouse.x, mouse.y)
            else
                row.clicked()
        }
    }

    Menu {
        id: menu
        objectName: "conversationMenu"
        MenuItem {
            objectName: "deleteConversationItem"
            contentItem: Row {
                spacing: 8
                leftPadding: 8
                SymbolIcon {
                    symbol: "trash"
                    size: 14
                    color: DS.error
                }
                Text {
                    text: "Delete"
                    font.family: DS.fontFamily
                    font.pixelSize: 13
                    color: DS.error
                }
            }
            onTriggered: row.deleteRequested()
        }
    }
}
