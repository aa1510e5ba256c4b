import QtQuick
import QtQuick.Controls
import Quorlin.Chat
import Quorlin.Shared

// The open conversation's messages, oldest first, then (each while it applies) the
// image progress card or the typing indicator, the continue row and the bottom marker.
// It follows a streaming reply while its end is in view and offers a way back to the
// end once the user has scrolled more than 100 points up.
Item {
    id: root

    required property ChatController controller
    readonly property var conversation: controller.currentConversation
    readonly property alias list: list
    readonly property alias scroll: scrollState

    MessageListModel {
        id: rows
        conversation: root.conversation
        onMessagesCountChanged: {
            root.scrollToBottom(true)
            scrollState.reachedBottom()
        }
    }

    MessageListScroll {
        id: scrollState
        streaming: root.controller.isGenerating
        generatingImage: root.controller.isGeneratingImage
        onScrollToImageCard: root.scrollToBottom(true)
    }

    ListView {
        id: list
        objectName: "messageList"
        anchors.fill: parent
        clip: true
        model: rows
        spacing: 0
        cacheBuffer: 1200
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            id: verticalBar
            policy: ScrollBar.AsNeeded
        }

        delegate: MessageRow {
            required property int index
            required property bool isAssistant
            width: ListView.view.width
            offersActions: isAssistant
            onRegenerateRequested: root.controller.regenerateResponse(root.conversation, index)
            onStartOverRequested: root.controller.startOverAfterError()
        }

        footer: Column {
            width: list.width

            ImageGenerationProgressView {
                objectName: "imageProgress"
                visible: root.controller.showsImageProgress
                width: parent.width
                height: visible ? implicitHeight : 0
                progress: root.controller.imageGenProgress
                onStopRequested: root.controller.stopGeneration()
            }

            Loader {
                objectName: "typingIndicator"
                // A new indicator each time it shows, so its dots start afresh.
                active: root.controller.showsTypingIndicator
                width: parent.width
                sourceComponent: TypingIndicator {}
            }

            Item {
                objectName: "continueRow"
                visible: root.controller.showsContinueRow
                width: parent.width
                height: visible ? continueButton.height + 28 : 0

                Rectangle {
                    id: continueButton
                    anchors.centerIn: parent
                    width: continueLabel.implicitWidth + 40
                    height: continueLabel.implicitHeight + 28
                    radius: 20
                    color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.1)
                    Row {
                        id: continueLabel
                        anchors.centerIn: parent
                        spacing: 6
                        SymbolIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "arrow.forward.circle.fill"
                            size: 16
                            color: DS.accent
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Continue generating"
                            textFormat: Text.PlainText
                            font: DS.callout
                            color: DS.accent
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "(" + (root.controller.maxContinues - root.controller.continueCount) + " left)"
                            textFormat: Text.PlainText
                            font: DS.caption
                            color: DS.textMuted
                        }
                    }
                    MouseArea {
                        objectName: "continueButton"
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.controller.continueGeneration(root.conversation)
                    }
                }
            }

            Item {
                objectName: "bottomMarker"
                width: parent.width
                height: 1
            }
        }

        function reportGeometry() {
            // A scroll the list runs itself is no move of the user's.
            if (!scrollAnimation.running)
                scrollState.update(contentY - originY, contentHeight, height,
                                   moving || dragging || verticalBar.pressed)
        }
        onContentYChanged: reportGeometry()
        onMovingChanged: reportGeometry()
        onHeightChanged: reportGeometry()
        onContentHeightChanged: {
            reportGeometry()
            if (scrollState.followsReply)
                followLater.restart()
        }
    }

    // One follow-scroll per frame at most, without animation.
    Timer {
        id: followLater
        interval: 0
        onTriggered: if (scrollState.followsReply) root.scrollToBottom(false)
    }

    NumberAnimation {
        id: scrollAnimation
        target: list
        property: "contentY"
        duration: 200
        easing.type: Easing.OutQuad
        onFinished: list.reportGeometry()
    }

    function scrollToBottom(animated) {
        scrollAnimation.stop()
        if (!animated) {
            list.positionViewAtEnd()
            return
        }
        const from = list.contentY
        list.positionViewAtEnd()
        const to = list.contentY
        list.contentY = from
        scrollAnimation.from = from
        scrollAnimation.to = to
        scrollAnimation.start()
    }

    Rectangle {
        id: scrollButton
        objectName: "scrollToBottomButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 28
        anchors.bottomMargin: 20
        width: 36
        height: 36
        radius: 18
        color: DS.backgroundElevated
        border.color: DS.border
        border.width: 1
        visible: opacity > 0
        opacity: scrollState.showsScrollToBottom ? 1 : 0
        scale: scrollState.showsScrollToBottom ? 1 : 0.00001
        Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
        Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }

        // A soft shadow below the button.
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.topMargin: 2
            anchors.bottomMargin: -2
            radius: parent.radius
            color: Qt.rgba(0, 0, 0, 0.1)
        }
        SymbolIcon {
            anchors.centerIn: parent
            symbol: "chevron.down"
            size: 16
            font.weight: Font.DemiBold
            color: DS.textSecondary
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                root.scrollToBottom(true)
                scrollState.reachedBottom()
            }
        }
    }
}
