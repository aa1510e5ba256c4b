import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Chat
import Quorlin.Shared

// The bar across the top of the chat: the model menu, the offline badge, the reasoning
// toggle and the system-prompt button, gathered at its right end.
Rectangle {
    id: root
    objectName: "chatHeader"

    required property ChatController controller
    readonly property ChatHeaderModel header: headerModel
    readonly property SystemPromptEditorModel promptEditor: editorModel

    signal browseModelsRequested()
    signal settingsRequested()

    implicitHeight: 8 + 52
    color: DS.backgroundPrimary

    ChatHeaderModel {
        id: headerModel
    }

    SystemPromptEditorModel {
        id: editorModel
    }

    RowLayout {
        anchors.fill: parent
        anchors.topMargin: 8
        spacing: 8

        Item {
            Layout.fillWidth: true
        }

        // The model menu's label; the menu opens below it.
        Rectangle {
            id: menuButton
            objectName: "modelMenuButton"
            enabled: headerModel.isMenuEnabled
            opacity: enabled ? 1 : 0.6
            implicitWidth: labelRow.implicitWidth + 32
            implicitHeight: labelRow.implicitHeight + 20
            radius: 20
            color: headerModel.isModelLoaded ? DS.backgroundSecondary : Qt.rgba(1, 0.584, 0, 0.1)
            border.width: 1
            border.color: headerModel.isModelLoaded ? "transparent" : Qt.rgba(1, 0.584, 0, 0.3)

            RowLayout {
                id: labelRow
                anchors.centerIn: parent
                spacing: 4

                Spinner {
                    visible: headerModel.statusMark === ChatHeaderModel.StatusMark.spinner
                    Layout.preferredWidth: 12
                    Layout.preferredHeight: 12
                    color: DS.textSecondary
                }
                Rectangle {
                    visible: headerModel.statusMark === ChatHeaderModel.StatusMark.dot
                    Layout.preferredWidth: 8
                    Layout.preferredHeight: 8
                    radius: 4
                    color: DS.systemOrange
                }
                Text {
                    objectName: "modelSelectorTitle"
                    text: headerModel.modelSelectorTitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    Layout.maximumWidth: 280
                    font.family: DS.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: headerModel.isModelLoaded ? DS.textPrimary : DS.systemOrange
                }
                SymbolIcon {
                    symbol: "chevron.down"
                    size: 10
                    font.weight: Font.DemiBold
                    color: DS.textMuted
                }
            }

            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: modelMenu.open()
            }

            ModelMenu {
                id: modelMenu
                objectName: "modelMenu"
                y: menuButton.height + 4
                x: menuButton.width - width
                menuModel: headerModel
                onBrowseModelsRequested: root.browseModelsRequested()
            }
        }

        // Offline badge: the settings hold the switch.
        Rectangle {
            objectName: "offlineBadge"
            visible: headerModel.showsOfflineBadge
            implicitWidth: offlineRow.implicitWidth + 24
            implicitHeight: offlineRow.implicitHeight + 16
            radius: 16
            color: DS.backgroundSecondary

            RowLayout {
                id: offlineRow
                anchors.centerIn: parent
                spacing: 6
                Rectangle {
                    Layout.preferredWidth: 8
                    Layout.preferredHeight: 8
                    radius: 4
                    color: DS.systemOrange
                }
                Text {
                    text: "Offline"
                    font.family: DS.fontFamily
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: DS.textSecondary
                }
                SymbolIcon {
                    symbol: "chevron.right"
                    size: 10
                    font.weight: Font.DemiBold
                    color: DS.textMuted
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.settingsRequested()
            }
        }

        // Reasoning toggle: a circle while off, a capsule reading "Think" while on.
        Rectangle {
            id: thinkToggle
            objectName: "thinkingToggle"
            readonly property bool on: root.controller.thinkingEnabled
            visible: headerModel.showsThinkingToggle
            implicitWidth: on ? thinkRow.implicitWidth + 24 : 36
            implicitHeight: 36
            radius: 18
            color: on ? Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.1) : DS.backgroundSecondary

            RowLayout {
                id: thinkRow
                anchors.centerIn: parent
                spacing: 4
                SymbolIcon {
                    symbol: "brain.head.profile"
                    size: 14
                    font.weight: Font.Medium
                    color: thinkToggle.on ? DS.accent : DS.textMuted
                }
                Text {
                    visible: thinkToggle.on
                    text: "Think"
                    font.family: DS.fontFamily
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: DS.accent
                }
            }
            MouseArea {
                id: thinkArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: root.controller.thinkingEnabled = !root.controller.thinkingEnabled
            }
            ToolTip.visible: thinkArea.containsMouse
            ToolTip.delay: 600
            ToolTip.text: headerModel.thinkingHelpText(thinkToggle.on)
        }

        Rectangle {
            objectName: "systemPromptButton"
            Layout.rightMargin: 12
            implicitWidth: 36
            implicitHeight: 36
            radius: 18
            color: DS.backgroundSecondary

            SymbolIcon {
                anchors.centerIn: parent
                symbol: "doc.text"
                size: 16
                font.weight: Font.Medium
                color: DS.textMuted
            }
            MouseArea {
                id: promptArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: editorModel.open()
            }
            ToolTip.visible: promptArea.containsMouse
            ToolTip.delay: 600
            ToolTip.text: "Edit System Prompt"
        }
    }

    // The editor's sheet, over the whole window.
    Popup {
        id: editorSheet
        objectName: "systemPromptSheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        padding: 0
        // Escape is the sheet's cancellation, as its Cancel button.
        closePolicy: Popup.CloseOnEscape
        onClosed: if (editorModel.isOpen) editorModel.cancel()
        background: Rectangle {
            color: DS.backgroundPrimary
            radius: 12
            border.color: DS.border
        }
        Overlay.modal: Rectangle {
            color: Qt.rgba(0, 0, 0, 0.25)
        }

        SystemPromptEditor {
            editor: editorModel
        }
    }

    Connections {
        target: editorModel
        function onIsOpenChanged() {
            if (editorModel.isOpen)
                editorSheet.open()
            else
                editorSheet.close()
        }
    }
}
