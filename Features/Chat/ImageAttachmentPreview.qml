import QtQuick
import QtQuick.Layouts
import Quorlin.Chat
import Quorlin.Shared

// The picture attached to the next message, with a control that removes it.
Rectangle {
    id: card

    // The decoded picture (a QImage).
    required property var image
    signal removeClicked()

    implicitHeight: row.implicitHeight + 16
    radius: 12
    color: DS.backgroundSecondary

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        AttachmentThumbnail {
            objectName: "attachmentThumbnail"
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            image: card.image
            radius: 8
            borderColor: DS.border
        }

        Column {
            Layout.alignment: Qt.AlignVCenter
            spacing: 2

            Text {
                text: "Image attached"
                font.family: DS.fontFamily
                font.pixelSize: 12
                font.weight: Font.Medium
                color: DS.textPrimary
            }
            Text {
                text: "Will be analyzed with your message"
                font.family: DS.fontFamily
                font.pixelSize: 10
                color: DS.textMuted
            }
        }

        Item {
            Layout.fillWidth: true
        }

        SymbolIcon {
            objectName: "removeAttachment"
            Layout.alignment: Qt.AlignVCenter
            symbol: "xmark.circle.fill"
            size: 18
            color: DS.textMuted

            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: card.removeClicked()
            }
        }
    }
}
