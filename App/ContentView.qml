import QtQuick
import QtQuick.Layouts
import Quorlin
import Quorlin.Chat
import Quorlin.Shared

// The root layout: the conversation sidebar and the screen that the app
// state names.
Item {
    id: root

    required property AppState appState
    // All conversations, newest update first.
    required property var conversations

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            id: sidebar
            objectName: "sidebar"
            visible: !root.appState.isSidebarCollapsed
            Layout.fillHeight: true
            Layout.preferredWidth: root.appState.sidebarWidth
            color: DS.backgroundSecondary

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12

                Text {
                    text: "Quorlin"
                    font: DS.headline
                    color: DS.textPrimary
                }

                Text {
                    text: "Conversations"
                    font: DS.captionBold
                    color: DS.textSecondary
                }

                ListView {
                    id: conversationList
                    objectName: "conversationList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    spacing: 2
                    model: root.conversations

                    delegate: Rectangle {
                        required property var model
                        width: ListView.view.width
                        height: 40
                        radius: 8
                        color: "transparent"

                        Text {
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                            text: model.title !== undefined ? model.title : ""
                            font: DS.callout
                            color: DS.textPrimary
                        }
                    }

                    Text {
                        anchors.top: parent.top
                        anchors.topMargin: 4
                        visible: conversationList.count === 0
                        text: "No conversations yet"
                        font: DS.caption
                        color: DS.textMuted
                    }
                }
            }

            Rectangle {
                anchors.right: parent.right
                width: 1
                height: parent.height
                color: DS.border
            }
        }

        StackLayout {
            id: screens
            objectName: "screens"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // The children follow the order of AppState.Screen.
            currentIndex: root.appState.currentScreen

            ChatView {
                objectName: "chatScreen"
                onBrowseModelsRequested: root.appState.showScreen(AppState.Screen.modelHub)
                onSettingsRequested: root.appState.showScreen(AppState.Screen.settings)
            }
            PlaceholderScreen {
                objectName: "modelHubScreen"
                title: "Model Hub"
                subtitle: "Browse and download models"
            }
            PlaceholderScreen {
                objectName: "settingsScreen"
                title: "Settings"
                subtitle: "Models, auto-unload, offline mode and data"
            }
            PlaceholderScreen {
                objectName: "memorySettingsScreen"
                title: "Memory"
                subtitle: "What the assistant remembers about you"
            }
            PlaceholderScreen {
                objectName: "privacySettingsScreen"
                title: "Privacy"
                subtitle: "Private mode and data sharing"
            }
            PlaceholderScreen {
                objectName: "onboardingScreen"
                title: "Welcome to Quorlin"
                subtitle: "Your assistant, running on your own machine"
            }
        }
    }
}
