import QtQuick
import QtQuick.Dialogs
import Quorlin.Chat
import Quorlin.Shared

// A generated picture: the card with the picture (a click opens the preview), the Save
// and Share tiles, and a caption naming the model and the time it took.
Column {
    id: view

    required property var message
    readonly property alias generated: generatedImage

    leftPadding: 28
    rightPadding: 28
    topPadding: 20
    bottomPadding: 20
    spacing: 14

    GeneratedImage {
        id: generatedImage
        message: view.message
    }

    Rectangle {
        id: card
        objectName: "imageCard"
        width: Math.min(400, view.width - 56)
        height: cardColumn.height
        radius: 16
        color: DS.backgroundSecondary
        border.color: DS.border
        border.width: 1

        Column {
            id: cardColumn
            width: parent.width

            Item {
                objectName: "imageArea"
                visible: generatedImage.decodes
                width: parent.width
                height: visible ? picture.height + 28 : 0

                RoundedImage {
                    id: picture
                    x: 14
                    y: 14
                    width: parent.width - 28
                    height: generatedImage.imageSize.width > 0
                            ? width * generatedImage.imageSize.height / generatedImage.imageSize.width : 0
                    image: generatedImage.image
                    radius: 12

                    Rectangle {
                        objectName: "expandBadge"
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.margins: 6
                        width: badgeIcon.implicitWidth + 12
                        height: badgeIcon.implicitHeight + 12
                        radius: 6
                        color: Qt.rgba(0, 0, 0, 0.5)
                        SymbolIcon {
                            id: badgeIcon
                            anchors.centerIn: parent
                            symbol: "arrow.up.left.and.arrow.down.right"
                            size: 12
                            color: "white"
                        }
                    }
                }
                // The whole padded area, margins and badge included, opens the preview.
                MouseArea {
                    objectName: "previewTarget"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: view.openPreview()
                }
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: 14
                bottomPadding: 14
                spacing: 28
                ImageActionButton {
                    objectName: "saveTile"
                    iconSymbol: "arrow.down.circle"
                    label: "Save"
                    enabled: generatedImage.canSave
                    onClicked: view.saveImage()
                }
                ImageActionButton {
                    objectName: "shareTile"
                    iconSymbol: "square.and.arrow.up"
                    label: "Share"
                    enabled: generatedImage.canShare
                    onClicked: generatedImage.copyToClipboard()
                }
            }
        }
    }

    Row {
        objectName: "imageCaption"
        leftPadding: 4
        spacing: 4
        Text {
            visible: generatedImage.modelText !== ""
            text: generatedImage.modelText
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 11
            font.weight: Font.Medium
            color: DS.textMuted
        }
        Text {
            visible: generatedImage.timeText !== ""
            text: "•"
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 11
            color: Qt.rgba(DS.textMuted.r, DS.textMuted.g, DS.textMuted.b, 0.5)
        }
        Text {
            visible: generatedImage.timeText !== ""
            text: generatedImage.timeText
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 11
            font.weight: Font.Medium
            color: DS.textMuted
        }
        Text {
            objectName: "imageNotice"
            leftPadding: 8
            visible: noticeTimer.running
            text: generatedImage.notice
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 11
            font.weight: Font.Medium
            color: DS.accent
        }
    }

    Timer {
        id: noticeTimer
        interval: 2500
    }
    Connections {
        target: generatedImage
        function onNoticeChanged() { noticeTimer.restart() }
    }

    function openPreview() {
        if (!generatedImage.decodes)
            return
        const sheet = previewSheet.createObject(view, {
            image: generatedImage.image,
            imageSize: generatedImage.previewSize(generatedImage.imageSize)
        })
        sheet.closed.connect(sheet.destroy)
        sheet.open()
    }

    function saveImage() {
        if (!generatedImage.canSave)
            return
        const dialog = saveDialog.createObject(view)
        dialog.accepted.connect(() => { generatedImage.saveTo(dialog.selectedFile); dialog.destroy() })
        dialog.rejected.connect(dialog.destroy)
        dialog.open()
    }

    Component {
        id: previewSheet
        ImagePreviewSheet {}
    }

    Component {
        id: saveDialog
        FileDialog {
            objectName: "imageSaveDialog"
            title: "Save Image"
            fileMode: FileDialog.SaveFile
            nameFilters: ["PNG image (*.png)"]
            defaultSuffix: "png"
            currentFolder: generatedImage.saveFolder
            selectedFile: generatedImage.proposedFile
        }
    }
}
