import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// One message of the list: a user bubble (with its attached picture), a generated
// picture's card, or a full-width assistant reply with its action row.
Item {
    id: row

    required property var message
    property bool offersActions: false
    readonly property alias rules: rowRules
    signal regenerateRequested()
    signal startOverRequested()

    implicitHeight: look.height

    MessageRowRules {
        id: rowRules
        message: row.message
        offersActions: row.offersActions
    }

    Loader {
        id: look
        width: row.width
        sourceComponent: rowRules.look === MessageRowRules.User ? userLook
                       : rowRules.look === MessageRowRules.Image ? imageLook : assistantLook
    }

    Component {
        id: userLook
        Item {
            objectName: "userLook"
            implicitHeight: stack.height + 28
            Column {
                id: stack
                y: 14
                anchors.right: parent.right
                anchors.rightMargin: 28
                // At least 60 points stay free on the left.
                readonly property real maxWidth: row.width - 56 - 60
                spacing: 8

                RoundedImage {
                    objectName: "attachedImage"
                    anchors.right: parent.right
                    visible: rowRules.hasAttachedImage
                    image: rowRules.attachedImage
                    // Fits inside 200 × 200 with its ratio kept.
                    readonly property real fit: implicitWidth > 0
                        ? Math.min(200 / implicitWidth, 200 / implicitHeight) : 0
                    width: visible ? Math.round(implicitWidth * fit) : 0
                    height: visible ? Math.round(implicitHeight * fit) : 0
                    radius: 12
                    borderColor: DS.border
                    borderWidth: 1
                }

                Rectangle {
                    objectName: "userBubble"
                    anchors.right: parent.right
                    visible: rowRules.hasDisplayContent
                    width: Math.min(bubbleText.implicitWidth, stack.maxWidth - 32) + 32
                    height: bubbleText.height + 24
                    radius: 20
                    color: DS.backgroundSecondary
                    TextEdit {
                        id: bubbleText
                        x: 16
                        y: 12
                        width: Math.min(implicitWidth, stack.maxWidth - 32)
                        text: rowRules.displayContent
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        readOnly: true
                        selectByMouse: true
                        activeFocusOnPress: false
                        font.family: DS.fontFamily
                        font.pixelSize: 15
                        color: DS.textPrimary
                        selectionColor: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.25)
                        selectedTextColor: DS.textPrimary
                    }
                }
            }
        }
    }

    Component {
        id: assistantLook
        Loader {
            sourceComponent: rowRules.showsWaiting ? waitingLook : replyLook
        }
    }

    Component {
        id: waitingLook
        TypingIndicator {
            objectName: "waitingIndicator"
            width: row.width
        }
    }

    Component {
        id: replyLook
        Column {
            objectName: "assistantLook"
            leftPadding: 28
            rightPadding: 28
            topPadding: 20
            bottomPadding: 20
            spacing: 14

            Row {
                objectName: "thinkingIndicator"
                visible: rowRules.isThinking
                topPadding: 4
                bottomPadding: 4
                spacing: 6
                Text {
                    text: "Thinking"
                    textFormat: Text.PlainText
                    font.family: DS.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: DS.textMuted
                }
                ThinkingDots {}
            }

            MarkdownView {
                objectName: "replyMarkdown"
                visible: !rowRules.isThinking && rowRules.hasDisplayContent
                width: row.width - 56
                blocks: rowRules.markdown
            }

            Row {
                objectName: "actionRow"
                visible: rowRules.showsActionRow
                topPadding: 4
                spacing: 20

                Rectangle {
                    objectName: "startOverButton"
                    visible: rowRules.showsStartOver
                    width: startOverLabel.implicitWidth + 24
                    height: startOverLabel.implicitHeight + 16
                    radius: 16
                    color: DS.accent
                    Row {
                        id: startOverLabel
                        anchors.centerIn: parent
                        spacing: 6
                        SymbolIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "arrow.counterclockwise"
                            size: 14
                            color: "white"
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Start Over"
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily
                            font.pixelSize: 13
                            font.weight: Font.Medium
                            color: "white"
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: row.startOverRequested()
                    }
                }
                ActionButton {
                    objectName: "copyButton"
                    visible: rowRules.showsCopy
                    iconSymbol: rowRules.copyIconSymbol
                    onClicked: rowRules.copyToClipboard()
                }
                ActionButton {
                    objectName: "regenerateButton"
                    visible: rowRules.showsRegenerate
                    iconSymbol: "arrow.clockwise"
                    onClicked: row.regenerateRequested()
                }
            }
        }
    }

    Component {
        id: imageLook
        GeneratedImageView {
            message: row.message
        }
    }
}
