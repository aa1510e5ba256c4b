import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// One stored memory: category badge, text (two lines at most), details and delete.
Item {
    id: row

    property string content
    property string categoryName
    property string icon
    property string useCount
    property string updated
    property string iconFont
    property string deleteIcon
    signal deleteClicked()

    implicitHeight: layout.implicitHeight + 24

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 12

        Rectangle {
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: 32
            implicitHeight: 32
            radius: 8
            color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.1)
            Text {
                anchors.centerIn: parent
                text: row.icon
                font.family: row.iconFont
                font.pixelSize: 16
                color: DS.accent
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 4

            Text {
                objectName: "memoryContent"
                Layout.fillWidth: true
                text: row.content
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.family: DS.fontFamily
                font.pixelSize: 14
                font.weight: Font.Medium
                color: DS.textPrimary
            }
            RowLayout {
                spacing: 8
                Repeater {
                    model: [row.categoryName, row.useCount, row.updated].filter(t => t !== "")
                    Text {
                        required property string modelData
                        text: modelData
                        font.family: DS.fontFamily
                        font.pixelSize: 11
                        color: DS.textMuted
                    }
                }
            }
        }

        Item {
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: 32
            implicitHeight: 32
            Text {
                anchors.centerIn: parent
                text: row.deleteIcon
                font.family: row.iconFont
                font.pixelSize: 14
                color: DS.error
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: row.deleteClicked()
            }
        }
    }
}
