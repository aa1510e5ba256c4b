import QtQuick
import QtQuick.Layouts
import Quorlin
import Quorlin.Chat
import Quorlin.Download
import Quorlin.ModelHub
import Quorlin.Onboarding
import Quorlin.Settings
import Quorlin.Shared
import Quorlin.Sidebar

// The root layout: onboarding over the whole window, or the sidebar, its resize
// handle and the screen the app state names; the error banner and the download
// panel's layer float above.
Item {
    id: root

    required property AppState appState
    // All conversations, newest update first.
    required property var conversations

    readonly property bool isOnboarding: appState.currentScreen === AppState.Screen.onboarding
    property bool isDraggingSidebar: false

    Component.onCompleted: appState.logRootShown()

    // The face: first-run onboarding ...
    Loader {
        id: onboarding
        anchors.fill: parent
        active: root.isOnboarding
        sourceComponent: OnboardingView {
            objectName: "onboardingScreen"
            onDownloadActivityChanged: (active) => {
                root.appState.isDownloadingModel = active
                root.appState.isModelLoading = active
                if (!active)
                    root.appState.modelLoadProgress = 0
            }
            onProgressReported: (fraction) => root.appState.modelLoadProgress = fraction
            onSelectModelRequested: (modelId) => root.appState.selectModel(modelId)
            onCompleted: (openModelHub) => root.appState.finishOnboarding(openModelHub)
        }
    }

    // ... or the desktop layout.
    RowLayout {
        id: desktop
        objectName: "desktopLayout"
        anchors.fill: parent
        spacing: 0
        visible: !root.isOnboarding

        SidebarView {
            id: sidebar
            objectName: "sidebar"
            visible: !root.appState.isSidebarCollapsed
            Layout.fillHeight: true
            Layout.preferredWidth: root.appState.sidebarWidth
            Layout.minimumWidth: root.appState.sidebarWidth
            Layout.maximumWidth: root.appState.sidebarWidth
            conversations: root.conversations
            selectedConversationId: root.appState.selectedConversationId
            isOnChatScreen: root.appState.currentScreen === AppState.Screen.chat
            onSelectConversationRequested: (id) => root.appState.selectConversation(id)
            onChatScreenRequested: root.appState.currentScreen = AppState.Screen.chat
            onShowChatRequested: root.appState.showScreen(AppState.Screen.chat)
            onSettingsRequested: root.appState.showScreen(AppState.Screen.settings)
            onSelectionClearRequested: root.appState.clearSelectedConversation()
            onFailed: (message) => root.appState.loadError = message
        }

        // The resize handle: a hairline, accent and wider while dragged.
        Item {
            id: handle
            objectName: "sidebarHandle"
            visible: sidebar.visible
            Layout.fillHeight: true
            Layout.preferredWidth: root.isDraggingSidebar ? 3 : 1
            z: 1

            Rectangle {
                objectName: "sidebarHandleRule"
                anchors.fill: parent
                color: root.isDraggingSidebar ? DS.accent : DS.border
            }

            MouseArea {
                id: handleArea
                objectName: "sidebarHandleArea"
                anchors.fill: parent
                anchors.margins: -4
                cursorShape: Qt.SplitHCursor
                preventStealing: true
                property real startX: 0
                property real startWidth: 0
                onPressed: (mouse) => {
                    startX = mapToItem(root, mouse.x, 0).x
                    startWidth = root.appState.sidebarWidth
                    root.isDraggingSidebar = true
                }
                onPositionChanged: (mouse) => {
                    if (pressed)
                        root.appState.sidebarWidth = startWidth + mapToItem(root, mouse.x, 0).x - startX
                }
                onReleased: {
                    root.isDraggingSidebar = false
                    root.appState.saveSidebarWidth()
                }
                onCanceled: root.isDraggingSidebar = false
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            OfflineBannerView {
                Layout.fillWidth: true
                visible: root.appState.isOfflineMode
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
                ModelHubView {
                    objectName: "modelHubScreen"
                    currentModelId: root.appState.currentModelId
                    isModelLoading: root.appState.isModelLoading
                    onBackRequested: root.appState.goBack()
                    // The deleted model was the current one: fall back to the default.
                    onCurrentModelDeleted: defaultModelId => {
                        root.appState.isModelLoaded = false
                        root.appState.currentModelId = defaultModelId
                    }
                }
                Loader {
                    objectName: "settingsScreen"
                    active: root.appState.currentScreen === AppState.Screen.settings
                    sourceComponent: SettingsView {
                        idleTimeoutSeconds: root.appState.idleTimeout
                        isOfflineMode: root.appState.isOfflineMode
                        onChatRequested: root.appState.showScreen(AppState.Screen.chat)
                        onModelHubRequested: root.appState.showScreen(AppState.Screen.modelHub)
                        onMemoryRequested: root.appState.showScreen(AppState.Screen.memorySettings)
                        onApiKeysRequested: root.appState.showScreen(AppState.Screen.privacySettings)
                        onIdleTimeoutChosen: (seconds) => root.appState.idleTimeout = seconds
                        onOfflineModeChosen: (offline) => root.appState.isOfflineMode = offline
                        onDataDeleted: {
                            root.appState.isModelLoaded = false
                            root.appState.clearSelectedConversation()
                            root.appState.resetOnboarding()
                        }
                    }
                }
                Loader {
                    objectName: "memorySettingsScreen"
                    active: root.appState.currentScreen === AppState.Screen.memorySettings
                    sourceComponent: MemorySettingsView {
                        onBackRequested: root.appState.returnFromMemoryScreen()
                    }
                }
                Loader {
                    objectName: "privacySettingsScreen"
                    active: root.appState.currentScreen === AppState.Screen.privacySettings
                    sourceComponent: PrivacySettingsView {
                        onBackRequested: root.appState.showScreen(AppState.Screen.settings)
                    }
                }
                // Onboarding is the other face; never shown here.
                Item {}
            }
        }
    }

    // The error banner across the top, over the sidebar and the main area.
    ErrorBannerView {
        id: banner
        objectName: "errorBanner"
        anchors.left: parent.left
        anchors.right: parent.right
        readonly property bool shown: root.appState.loadError.length > 0 && !root.isOnboarding
        message: root.appState.loadError
        y: shown ? 0 : -height
        opacity: shown ? 1 : 0
        visible: opacity > 0
        Behavior on y { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
        Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
        onCloseRequested: root.appState.loadError = ""
    }

    // Settings that cannot be stored: said once, at the bottom, until it is fixed.
    Rectangle {
        objectName: "settingsProblemBanner"
        visible: root.appState.settingsProblem.length > 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        implicitHeight: problemText.implicitHeight + 16
        color: DS.error
        Text {
            id: problemText
            anchors.fill: parent
            anchors.margins: 8
            anchors.leftMargin: 20
            text: "Settings are not being saved: " + root.appState.settingsProblem
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font: DS.caption
            color: "white"
        }
    }

    // The download panel's layer: the panel sits 28 points from the right edge and 100 from
    // the bottom (above the input bar; the view keeps 20 of its own) and can be dragged
    // within the layer; clicks elsewhere pass through.
    Item {
        id: downloadPanelLayer
        objectName: "downloadPanelLayer"
        visible: !root.isOnboarding && root.appState.currentScreen !== AppState.Screen.modelHub
        anchors.fill: parent
        anchors.rightMargin: 28 - 20
        anchors.bottomMargin: 100 - 20

        DownloadQueueView {
            anchors.fill: parent
        }
    }
}
