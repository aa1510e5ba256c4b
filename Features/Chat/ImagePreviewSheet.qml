import QtQuick
import QtQuick.Controls
import Quorlin.Chat
import Quorlin.Shared

// The full-size preview of a generated picture: a "Done" bar over the picture on black,
// sized to the picture within 1200 × 900.
Popup {
    id: sheet

    property var image
    property size imageSize: Qt.size(400, 300)

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Never larger than the window it sits in.
    readonly property real fit: parent ? Math.min(1, (parent.width - 40) / imageSize.width,
                                                  (parent.height - 40) / (imageSize.height + 50)) : 1
    width: imageSize.width * fit
    height: (imageSize.height + 50) * fit

    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.4) }
    background: Rectangle { color: "black"; radius: 10; clip: true }

    contentItem: Column {
        Rectangle {
            width: sheet.width
            height: 50 * sheet.fit
            color: Qt.rgba(0.95, 0.95, 0.95, 1)
            radius: 10
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 10
                color: parent.color
            }
            Text {
                id: done
                objectName: "previewDone"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "Done"
                textFormat: Text.PlainText
                font.family: DS.fontFamily
                font.pixelSize: 14
                font.weight: Font.Medium
                color: DS.textPrimary
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -8
                    cursorShape: Qt.PointingHandCursor
                    onClicked: sheet.close()
                }
            }
        }
        RoundedImage {
            width: sheet.width
            height: sheet.height - 50 * sheet.fit
            image: sheet.image
        }
    }
}
