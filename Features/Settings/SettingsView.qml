import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Settings
import Quorlin.Shared

// The settings screen: models, auto-unload, offline mode, delete all data, about.
Rectangle {
    id: root
    objectName: "settingsView"

    // The app state's values the screen shows.
    property int idleTimeoutSeconds: 120
    property bool isOfflineMode: false
    readonly property SettingsModel viewModel: vm

    signal chatRequested()
    signal modelHubRequested()
    signal memoryRequested()
    signal apiKeysRequested()
    signal idleTimeoutChosen(int seconds)
    signal offlineModeChosen(bool offline)
    signal dataDeleted()

    color: DS.backgroundPrimary

    SettingsModel {
        id: vm
        idleTimeoutSeconds: root.idleTimeoutSeconds
        isOfflineMode: root.isOfflineMode
        onChatRequested: root.chatRequested()
        onModelHubRequested: root.modelHubRequested()
        onMemoryRequested: root.memoryRequested()
        onApiKeysRequested: root.apiKeysRequested()
        onIdleTimeoutChosen: (seconds) => root.idleTimeoutChosen(seconds)
        onOfflineModeChosen: (offline) => root.offlineModeChosen(offline)
        onDataDeleted: root.dataDeleted()
    }

    component Caption: Text {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        Layout.bottomMargin: 14
        wrapMode: Text.WordWrap
        font.family: DS.fontFamily
        font.pixelSize: 12
        color: DS.textMuted
    }

    // A button of the alerts: filled for the destructive choice, quiet otherwise.
    component AlertButton: Rectangle {
        id: alertButton
        property string label
        property bool destructive: false
        signal clicked()
        implicitWidth: alertLabel.implicitWidth + 28
        implicitHeight: alertLabel.implicitHeight + 14
        radius: 8
        color: destructive ? DS.error : DS.backgroundTertiary
        Text {
            id: alertLabel
            anchors.centerIn: parent
            text: alertButton.label
            font.family: DS.fontFamily
            font.pixelSize: 14
            font.weight: Font.Medium
            color: alertButton.destructive ? "white" : DS.textPrimary
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: alertButton.clicked()
        }
    }

    component Chevron: SymbolIcon {
        symbol: "chevron.right"
        size: 12
        font.weight: Font.DemiBold
        color: DS.textMuted
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ScreenHeader {
            title: "Settings"
            onBackRequested: vm.goBack()
        }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AsNeeded

            ColumnLayout {
                width: Math.min(scroll.availableWidth - 56, 800)
                x: (scroll.availableWidth - width) / 2
                spacing: 28

                Item { implicitHeight: 20 - 28 }

                SettingsSection {
                    title: "Models"
                    SettingsRow {
                        objectName: "manageModelsRow"
                        iconSymbol: "cpu"
                        title: "Manage Models"
                        value: vm.modelsValue
                        clickable: true
                        onClicked: vm.manageModels()
                        Chevron {}
                    }
                }

                SettingsSection {
                    title: "Memory"
                    Item {
                        Layout.fillWidth: true
                        implicitHeight: unloadRow.implicitHeight + 24
                        RowLayout {
                            id: unloadRow
                            anchors.fill: parent
                            anchors.leftMargin: 20
                            anchors.rightMargin: 20
                            spacing: 12
                            SymbolIcon {
                                Layout.preferredWidth: 28
                                symbol: "timer"
                                size: 17
                                color: DS.accent
                            }
                            Text {
                                text: "Auto-Unload After"
                                font.family: DS.fontFamily
                                font.pixelSize: 15
                                color: DS.textPrimary
                            }
                            Item { Layout.fillWidth: true }
                            Item {
                                objectName: "idleTimeoutMenuButton"
                                implicitWidth: menuLabel.implicitWidth + 16
                                implicitHeight: menuLabel.implicitHeight + 8
                                RowLayout {
                                    id: menuLabel
                                    anchors.centerIn: parent
                                    spacing: 4
                                    Text {
                                        objectName: "idleTimeoutLabel"
                                        text: vm.idleTimeoutLabel
                                        font.family: DS.fontFamily
                                        font.pixelSize: 15
                                        color: DS.textSecondary
                                    }
                                    SymbolIcon {
                                        symbol: "chevron.up.chevron.down"
                                        size: 10
                                        font.weight: Font.Medium
                                        color: DS.textMuted
                                    }
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: idleMenu.popup(parent, 0, parent.height)
                                }
                                Menu {
                                    id: idleMenu
                                    objectName: "idleTimeoutMenu"
                                    Repeater {
                                        model: vm.idleTimeoutOptions
                                        MenuItem {
                                            required property var modelData
                                            objectName: "idleTimeout" + modelData.seconds
                                            contentItem: RowLayout {
                                                spacing: 8
                                                Text {
                                                    Layout.fillWidth: true
                                                    text: modelData.label
                                                    font.family: DS.fontFamily
                                                    font.pixelSize: 14
                                                    color: DS.textPrimary
                                                }
                                                SymbolIcon {
                                                    visible: modelData.checked
                                                    symbol: "checkmark"
                                                    size: 14
                                                    color: DS.accent
                                                }
                                            }
                                            onTriggered: vm.chooseIdleTimeout(modelData.seconds)
                                        }
                                    }
                                }
                            }
                        }
                    }
                    Caption {
                        text: "Frees RAM by unloading models after inactivity."
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.leftMargin: 52
                        implicitHeight: 1
                        color: DS.border
                    }
                    SettingsRow {
                        objectName: "memoriesRow"
                        iconSymbol: "brain.head.profile"
                        title: "Memories"
                        clickable: true
                        onClicked: vm.openMemories()
                        Chevron {}
                    }
                }

                SettingsSection {
                    title: "Network"
                    SettingsRow {
                        objectName: "offlineRow"
                        iconSymbol: vm.networkSymbol
                        title: "Offline Mode"
                        Rectangle {
                            objectName: "offlineSwitch"
                            implicitWidth: 40
                            implicitHeight: 24
                            radius: 12
                            color: vm.isOfflineMode ? DS.accent : DS.backgroundTertiary
                            Behavior on color { ColorAnimation { duration: 150 } }
                            Rectangle {
                                width: 20
                                height: 20
                                radius: 10
                                y: 2
                                x: vm.isOfflineMode ? parent.width - width - 2 : 2
                                color: "white"
                                border.color: Qt.rgba(0, 0, 0, 0.08)
                                Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                            }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: vm.toggleOfflineMode(!vm.isOfflineMode)
                            }
                        }
                    }
                    Caption {
                        text: "Internet connection is required for model downloads, anonymous error reporting, and usage analytics. Your prompts, inputs, and outputs are never collected or stored."
                    }
                }

                SettingsSection {
                    title: "Data"
                    SettingsRow {
                        objectName: "deleteAllDataRow"
                        iconSymbol: "trash"
                        title: "Delete All Data"
                        isDestructive: true
                        clickable: true
                        onClicked: vm.requestDeleteAllData()
                    }
                }

                SettingsSection {
                    title: "About"
                    SettingsRow {
                        objectName: "versionRow"
                        iconSymbol: "info.circle"
                        title: "Version"
                        value: vm.versionText
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.leftMargin: 52
                        implicitHeight: 1
                        color: DS.border
                    }
                    SettingsRow {
                        objectName: "privacyPolicyRow"
                        iconSymbol: "lock.shield"
                        title: "Privacy Policy"
                        clickable: true
                        onClicked: vm.openPrivacyPolicy()
                        SymbolIcon {
                            symbol: "arrow.up.forward"
                            size: 12
                            font.weight: Font.Medium
                            color: DS.textMuted
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.leftMargin: 52
                        implicitHeight: 1
                        color: DS.border
                    }
                    SettingsRow {
                        objectName: "apiKeysRow"
                        iconSymbol: "key"
                        title: "API Keys"
                        clickable: true
                        onClicked: vm.openApiKeys()
                        Chevron {}
                    }
                }

                Item { implicitHeight: 40 + 20 - 28 }
            }
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteConfirmation"
        anchors.centerIn: parent
        width: Math.min(420, root.width - 40)
        modal: true
        visible: vm.showDeleteConfirmation
        onClosed: vm.showDeleteConfirmation = false
        padding: 24
        background: Rectangle {
            radius: 14
            color: DS.backgroundElevated
            border.color: DS.border
        }
        contentItem: ColumnLayout {
            spacing: 12
            Text {
                text: "Delete All Data?"
                font.family: DS.fontFamily
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            Text {
                Layout.fillWidth: true
                text: "This will permanently delete all conversations and downloaded models. You will be taken to setup to download a new model."
                wrapMode: Text.WordWrap
                font.family: DS.fontFamily
                font.pixelSize: 14
                color: DS.textSecondary
            }
            RowLayout {
                Layout.topMargin: 8
                Layout.alignment: Qt.AlignRight
                spacing: 10
                AlertButton {
                    objectName: "cancelDeleteButton"
                    label: "Cancel"
                    onClicked: deleteDialog.close()
                }
                AlertButton {
                    objectName: "deleteEverythingButton"
                    label: "Delete Everything"
                    destructive: true
                    onClicked: vm.deleteAllData()
                }
            }
        }
    }

    Dialog {
        id: deleteErrorDialog
        objectName: "deleteError"
        anchors.centerIn: parent
        width: Math.min(420, root.width - 40)
        modal: true
        visible: vm.deleteError.length > 0
        onClosed: vm.dismissDeleteError()
        padding: 24
        background: Rectangle {
            radius: 14
            color: DS.backgroundElevated
            border.color: DS.border
        }
        contentItem: ColumnLayout {
            spacing: 12
            Text {
                text: "Could Not Delete Your Data"
                font.family: DS.fontFamily
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            Text {
                Layout.fillWidth: true
                text: "Nothing was deleted: " + vm.deleteError
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: DS.fontFamily
                font.pixelSize: 14
                color: DS.error
            }
            AlertButton {
                Layout.alignment: Qt.AlignRight
                label: "OK"
                onClicked: deleteErrorDialog.close()
            }
        }
    }
}
