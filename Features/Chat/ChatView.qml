import QtQuick
import QtQuick.Dialogs
import QtQuick.Layouts
import Quorlin.Chat
import Quorlin.Shared

// The chat screen: header, the conversation or the empty state, and the input bar in
// one column; over it, while their conditions hold, the default-model download, the
// loading pill and the no-model card.
Rectangle {
    id: root
    objectName: "chatView"

    readonly property ChatController controller: chat

    // Navigation the application performs.
    signal browseModelsRequested()
    signal settingsRequested()

    color: DS.backgroundPrimary

    ChatController {
        id: chat
    }

    // Images dropped anywhere on the screen; the controller takes or refuses them.
    DropArea {
        anchors.fill: parent
        onEntered: (drag) => { drag.accepted = drag.hasUrls }
        onDropped: (drop) => {
            if (drop.hasUrls && chat.handleImageDrop(drop.urls))
                drop.acceptProposedAction()
        }
    }

    ColumnLayout {
        id: mainColumn
        objectName: "chatMainColumn"
        anchors.fill: parent
        spacing: 0

        ChatHeader {
            Layout.fillWidth: true
            controller: chat
            onBrowseModelsRequested: root.browseModelsRequested()
            onSettingsRequested: root.settingsRequested()
        }

        Loader {
            id: body
            objectName: "chatBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: chat.currentConversation ? messageList : emptyState
        }

        InputBar {
            objectName: "inputBar"
            Layout.fillWidth: true
            controller: chat
            onPhotoPickerRequested: {
                chat.showPhotoPicker = true
                imageImporter.open()
            }
        }
    }

    Component {
        id: messageList
        MessageListView {
            objectName: "messageListView"
            controller: chat
        }
    }

    Component {
        id: emptyState
        EmptyStateView {
            objectName: "emptyStateView"
            controller: chat
        }
    }

    ModelDownloadOverlay {
        objectName: "downloadOverlay"
        anchors.fill: parent
        visible: chat.showsDownloadOverlay
        controller: chat
    }

    // Lets every click through to the screen below: nothing in it takes the pointer.
    Item {
        objectName: "loadingPillLayer"
        anchors.fill: parent
        visible: chat.showsLoadingPill

        ModelLoadingPill {
            objectName: "loadingPill"
            anchors.top: parent.top
            anchors.topMargin: 60
            anchors.horizontalCenter: parent.horizontalCenter
            text: chat.loadingPillText
        }
    }

    Item {
        objectName: "noModelLayer"
        anchors.fill: parent
        visible: chat.shouldShowNoModelPrompt

        Rectangle {
            objectName: "noModelBackdrop"
            anchors.fill: parent
            color: Qt.rgba(0, 0, 0, 0.4)

            // The chat below takes no clicks, wheel turns or hovers while the card shows.
            MouseArea {
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.AllButtons
                onWheel: (wheel) => { wheel.accepted = true }
            }
        }

        NoModelPromptView {
            objectName: "noModelCard"
            anchors.centerIn: parent
            width: Math.min(420, parent.width - 32)
            onDownloadDefault: chat.startDefaultModelDownload()
            onBrowseModels: root.browseModelsRequested()
        }
    }

    FileDialog {
        id: imageImporter
        objectName: "imageImporter"
        title: "Choose an Image"
        fileMode: FileDialog.OpenFile
        nameFilters: ["Images (*.png *.jpg *.jpeg *.heic *.heif *.gif *.webp)"]
        onAccepted: {
            chat.handleImageImport([selectedFile])
            chat.showPhotoPicker = false
        }
        onRejected: chat.showPhotoPicker = false
    }
}
