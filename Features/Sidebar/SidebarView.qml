import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Sidebar
import Quorlin.Shared

// The left column: new chat, search, the conversations and the way to settings.
Rectangle {
    id: root
    objectName: "sidebarView"

    // The root's live list of all conversations (archived ones are left out here).
    property var conversations
    // The app state's selection and whether the chat screen shows.
    property var selectedConversationId
    property bool isOnChatScreen: true
    readonly property SidebarModel viewModel: sidebarModel

    signal selectConversationRequested(var id)
    signal chatScreenRequested()
    signal showChatRequested()
    signal settingsRequested()
    signal selectionClearRequested()
    signal failed(string message)

    color: DS.backgroundSecondary

    SidebarModel {
        id: sidebarModel
        conversations: root.conversations
        selectedConversationId: root.selectedConversationId
        isOnChatScreen: root.isOnChatScreen
        onSelectConversationRequested: (id) => root.selectConversationRequested(id)
        onChatScreenRequested: root.chatScreenRequested()
        onShowChatRequested: root.showChatRequested()
        onSettingsRequested: root.settingsRequested()
        onSelectionClearRequested: root.selectionClearRequested()
        onFailed: (message) => root.failed(message)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 52
            Layout.bottomMargin: 8
            spacing: 8

            Rectangle {
                id: newChatButton
                objectName: "newChatButton"
                Layout.fillWidth: true
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                implicitHeight: newChatRow.implicitHeight + 16
                radius: 6
                color: newChatArea.containsMouse ? Qt.rgba(0, 0, 0, 0.04) : "transparent"

                RowLayout {
                    id: newChatRow
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 8
                    SymbolIcon {
                        symbol: "square.and.pencil"
                        size: 14
                        font.weight: Font.Medium
                        color: DS.textPrimary
                    }
                    Text {
                        text: "New chat"
                        font.family: DS.fontFamily
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        color: DS.textPrimary
                    }
                    Item { Layout.fillWidth: true }
                }
                MouseArea {
                    id: newChatArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: sidebarModel.newChat()
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                implicitHeight: searchRow.implicitHeight + 8
                radius: 5
                color: Qt.rgba(DS.backgroundTertiary.r, DS.backgroundTertiary.g, DS.backgroundTertiary.b, 0.5)

                RowLayout {
                    id: searchRow
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    spacing: 6
                    SymbolIcon {
                        symbol: "magnifyingglass"
                        size: 11
                        color: DS.textMuted
                    }
                    TextField {
                        id: searchField
                        objectName: "searchField"
                        Layout.fillWidth: true
                        placeholderText: "Search"
                        placeholderTextColor: DS.textMuted
                        text: sidebarModel.searchText
                        onTextEdited: sidebarModel.searchText = text
                        font.family: DS.fontFamily
                        font.pixelSize: 12
                        color: DS.textPrimary
                        leftPadding: 0
                        rightPadding: 0
                        topPadding: 4
                        bottomPadding: 4
                        background: null
                        selectByMouse: true
                    }
                    SymbolIcon {
                        objectName: "clearSearchButton"
                        visible: sidebarModel.searchText.length > 0
                        symbol: "xmark.circle.fill"
                        size: 11
                        color: DS.textMuted
                        MouseArea {
                            anchors.fill: parent
                            anchors.margins: -4
                            cursorShape: Qt.PointingHandCursor
                            onClicked: sidebarModel.searchText = ""
                        }
                    }
                }
            }
        }

        ListView {
            id: list
            objectName: "conversationList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            topMargin: 4
            spacing: 2
            model: sidebarModel
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            delegate: ConversationRow {
                required property int index
                required property string title
                required property bool isSelected
                width: ListView.view.width
                rowTitle: title
                selected: isSelected
                onClicked: sidebarModel.select(index)
                onDeleteRequested: sidebarModel.remove(index)
            }

            Column {
                objectName: "noChatsFound"
                visible: sidebarModel.showsNoMatches
                width: list.width
                topPadding: 40
                bottomPadding: 40
                spacing: 14
                SymbolIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "magnifyingglass"
                    size: 24
                    color: DS.textMuted
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "No chats found"
                    font: DS.callout
                    color: DS.textMuted
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                implicitHeight: 1
                color: DS.border
            }

            Item {
                objectName: "settingsButton"
                Layout.fillWidth: true
                implicitHeight: settingsRow.implicitHeight + 16
                RowLayout {
                    id: settingsRow
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 6
                    SymbolIcon {
                        symbol: "gearshape"
                        size: 12
                        color: DS.textMuted
                    }
                    Text {
                        text: "Settings"
                        font.family: DS.fontFamily
                        font.pixelSize: 12
                        color: DS.textSecondary
                    }
                    Item { Layout.fillWidth: true }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: sidebarModel.openSettings()
                }
            }
        }
    }
}
