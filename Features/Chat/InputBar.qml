import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quorlin.Chat
import Quorlin.Shared

// The bottom of the chat screen: where a message is typed and sent or a reply stopped,
// with the accessories above the field that show only while they apply. Every decision
// comes from the controller and the bar's rules.
Rectangle {
    id: bar

    required property ChatController controller
    // The add-image button asks the screen for its image importer.
    signal photoPickerRequested()

    readonly property alias rules: rules
    readonly property alias field: field

    implicitHeight: column.implicitHeight + 8
    color: DS.backgroundPrimary

    InputBarRules {
        id: rules
        controller: bar.controller
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 8
        spacing: 8

        // Another conversation holds an engine.
        Rectangle {
            objectName: "otherSessionNotice"
            visible: bar.controller.isOtherConversationGenerating
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: notice.implicitWidth + 40
            implicitHeight: notice.implicitHeight + 28
            radius: 12
            color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.1)

            Row {
                id: notice
                anchors.centerIn: parent
                spacing: 8

                // A small spinning ring.
                Canvas {
                    id: spinner
                    anchors.verticalCenter: parent.verticalCenter
                    width: 12
                    height: 12
                    onPaint: {
                        const ctx = getContext("2d");
                        ctx.reset();
                        ctx.lineWidth = 1.5;
                        ctx.lineCap = "round";
                        ctx.strokeStyle = DS.textSecondary;
                        ctx.beginPath();
                        ctx.arc(width / 2, height / 2, width / 2 - 1, 0, Math.PI * 1.5);
                        ctx.stroke();
                    }
                    RotationAnimation on rotation {
                        running: spinner.visible
                        from: 0
                        to: 360
                        duration: 900
                        loops: Animation.Infinite
                    }
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "AI processing in another session..."
                    font: DS.caption
                    color: DS.textSecondary
                }
            }
        }

        // Built anew each time it shows, so it starts with no action selected.
        Loader {
            id: quickActions
            objectName: "quickActions"
            active: rules.showsQuickActions
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: active ? 44 : 0
            sourceComponent: QuickActionsBar {
                inputText: bar.controller.inputText
                onActionSelected: text => {
                    bar.controller.inputText = text;
                    field.forceActiveFocus();
                }
            }
        }

        Loader {
            objectName: "voiceStrip"
            active: rules.showsVoiceStrip
            visible: active
            Layout.fillWidth: true
            sourceComponent: VoiceRecordingIndicator {
                text: rules.voiceStripText
                hasTranscription: rules.voiceStripHasTranscription
                onDoneClicked: rules.stopRecording()
            }
        }

        Flickable {
            objectName: "toolsRow"
            visible: rules.toolPills.length > 0
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            contentWidth: tools.width
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentWidth > width
            clip: true

            Row {
                id: tools
                anchors.verticalCenter: parent.verticalCenter
                leftPadding: 16
                rightPadding: 16
                spacing: 8

                Repeater {
                    model: rules.toolPills
                    delegate: ActiveToolPill {
                        required property var modelData
                        objectName: "toolPill_" + modelData.tool
                        iconSymbol: modelData.iconSymbol
                        label: modelData.label
                        onRemoveClicked: rules.removeTool(modelData.tool)
                    }
                }
            }
        }

        ImageAttachmentPreview {
            objectName: "imagePreview"
            visible: bar.controller.hasAttachedImage
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            image: rules.attachedPicture
            onRemoveClicked: bar.controller.removeAttachedImage()
        }

        StagedFilePill {
            objectName: "stagedFilePill"
            visible: bar.controller.hasStagedFile
            Layout.alignment: Qt.AlignHCenter
            maximumWidth: bar.width - 32
            filename: bar.controller.stagedFileName
            detail: rules.stagedFileDetail
            iconSymbol: rules.stagedFileSymbol
            iconColor: rules.stagedFileColor
            onRemoveClicked: bar.controller.removeStagedFile()
        }

        // The capsule: the field, the add-image button in vision mode, and send or stop.
        Rectangle {
            id: capsule
            objectName: "inputCapsule"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(700, bar.width - 32)
            implicitHeight: capsuleRow.implicitHeight
            radius: 22
            color: DS.backgroundSecondary
            border.width: 1
            border.color: Qt.rgba(DS.border.r, DS.border.g, DS.border.b, rules.capsuleBorderOpacity)
            opacity: rules.capsuleOpacity
            clip: true

            RowLayout {
                id: capsuleRow
                anchors.fill: parent
                spacing: 8

                ScrollView {
                    id: fieldScroll
                    objectName: "inputFieldScroll"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignBottom
                    // Whole lines, in the field's own line height.
                    readonly property real lineHeight: field.contentHeight / Math.max(1, field.lineCount)
                    Layout.preferredHeight: rules.visibleLines(field.lineCount) * lineHeight
                                            + field.topPadding + field.bottomPadding
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                    TextArea {
                        id: field
                        objectName: "inputField"
                        leftPadding: 16
                        rightPadding: 0
                        topPadding: 10
                        bottomPadding: 10
                        background: null
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font.family: DS.fontFamily
                        font.pixelSize: 15
                        color: bar.controller.isInputLocked ? DS.textMuted : DS.textPrimary
                        placeholderText: bar.controller.inputPlaceholder
                        placeholderTextColor: DS.textMuted
                        selectByMouse: true
                        enabled: !bar.controller.isInputLocked
                        focus: true
                        inputMethodHints: Qt.ImhNoPredictiveText

                        Component.onCompleted: text = bar.controller.inputText
                        onTextChanged: {
                            if (text !== bar.controller.inputText)
                                bar.controller.inputText = text;
                        }

                        // Return sends; Shift-Return adds a line at the end. The field never
                        // breaks a line on its own.
                        Keys.onPressed: event => {
                            if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                                return;
                            event.accepted = true;
                            if ((event.modifiers & Qt.ShiftModifier) && rules.shiftReturn())
                                return;
                            rules.submit();
                        }

                        Connections {
                            target: bar.controller
                            function onInputTextChanged() {
                                if (field.text === bar.controller.inputText)
                                    return;
                                field.text = bar.controller.inputText;
                                field.cursorPosition = field.length;
                            }
                        }
                    }
                }

                AddImageButton {
                    objectName: "addImageButton"
                    visible: rules.showsAddImageButton
                    Layout.alignment: Qt.AlignBottom
                    Layout.bottomMargin: 6
                    onClicked: {
                        rules.addImageTapped();
                        bar.photoPickerRequested();
                    }
                }

                Rectangle {
                    id: sendButton
                    objectName: "sendButton"
                    readonly property int look: bar.controller.sendButton
                    readonly property bool stops: look === ChatController.SendButton.stop
                    readonly property bool ready: look === ChatController.SendButton.ready
                    Layout.alignment: Qt.AlignBottom
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                    Layout.rightMargin: 6
                    Layout.bottomMargin: 6
                    radius: 14
                    enabled: rules.sendEnabled
                    color: stops ? DS.textPrimary : ready ? DS.accent : DS.backgroundTertiary

                    SymbolIcon {
                        objectName: "sendSymbol"
                        anchors.centerIn: parent
                        symbol: rules.sendSymbol
                        size: 14
                        font.weight: Font.Bold
                        color: sendButton.stops || sendButton.ready ? "white" : DS.textMuted
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: rules.sendOrStop()
                    }
                }
            }
        }

        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            text: "Runs 100% on-device • Private & offline"
            font.family: DS.fontFamily
            font.pixelSize: 11
            color: DS.textMuted
        }
    }
}
