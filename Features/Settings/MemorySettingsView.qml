import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Settings
import Quorlin.Shared

// The memory screen: stored memories by category, adding and deleting them.
Rectangle {
    id: root
    objectName: "memorySettingsView"

    readonly property MemorySettingsModel viewModel: vm

    // The back button; the application that shows the screen handles it.
    signal backRequested()

    color: DS.backgroundPrimary

    MemorySettingsModel {
        id: vm
        onBackRequested: root.backRequested()
    }

    component PlainIconButton: Item {
        id: button
        property string glyph
        property color tint: DS.textPrimary
        signal clicked()
        implicitWidth: 40
        implicitHeight: 40
        Text {
            anchors.centerIn: parent
            text: button.glyph
            font.family: vm.iconFont
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: button.tint
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: button.clicked()
        }
    }

    component FilledButton: Rectangle {
        id: filled
        property string label
        property string glyph
        property bool enabledState: true
        signal clicked()
        implicitWidth: buttonRow.implicitWidth + 40
        implicitHeight: buttonRow.implicitHeight + 24
        radius: 12
        color: DS.accent
        opacity: enabledState ? 1 : 0.4
        RowLayout {
            id: buttonRow
            anchors.centerIn: parent
            spacing: 8
            Text {
                visible: filled.glyph !== ""
                text: filled.glyph
                font.family: vm.iconFont
                font.pixelSize: 15
                color: "white"
            }
            Text {
                text: filled.label
                font.family: DS.fontFamily
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: "white"
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: filled.enabledState
            cursorShape: Qt.PointingHandCursor
            onClicked: filled.clicked()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            PlainIconButton {
                objectName: "backButton"
                glyph: vm.icon("chevron.left")
                onClicked: vm.goBack()
            }
            Item { Layout.fillWidth: true }
            Text {
                text: "Memories"
                font.family: DS.fontFamily
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            Item { Layout.fillWidth: true }
            PlainIconButton {
                objectName: "addButton"
                glyph: vm.icon("plus")
                tint: DS.accent
                onClicked: vm.openAddSheet()
            }
        }

        // Empty state
        ColumnLayout {
            objectName: "emptyState"
            visible: !vm.hasMemories
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 20
            Item { Layout.fillHeight: true }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: vm.icon("brain.head.profile")
                font.family: vm.iconFont
                font.pixelSize: 48
                color: DS.textMuted
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "No Memories Yet"
                font.family: DS.fontFamily
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "I'll remember important facts and preferences you share with me during our conversations."
                font.family: DS.fontFamily
                font.pixelSize: 14
                color: DS.textSecondary
            }
            FilledButton {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 20
                glyph: vm.icon("plus.circle.fill")
                label: "Add Memory"
                onClicked: vm.openAddSheet()
            }
            Item { Layout.fillHeight: true }
        }

        // Filter bar
        Rectangle {
            objectName: "filterBar"
            visible: vm.hasMemories
            Layout.fillWidth: true
            implicitHeight: chips.implicitHeight + 28
            color: Qt.rgba(DS.backgroundSecondary.r, DS.backgroundSecondary.g, DS.backgroundSecondary.b, 0.5)
            Flickable {
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                contentWidth: chips.implicitWidth
                flickableDirection: Flickable.HorizontalFlick
                clip: true
                Row {
                    id: chips
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Repeater {
                        model: vm.filterChips
                        FilterChip {
                            required property var modelData
                            title: modelData.title
                            icon: modelData.icon
                            iconFont: vm.iconFont
                            count: modelData.count
                            isSelected: modelData.isSelected
                            onClicked: vm.selectCategory(modelData.category)
                        }
                    }
                }
            }
        }

        // Memory list
        ListView {
            objectName: "memoryList"
            visible: vm.hasMemories
            Layout.fillWidth: true
            Layout.fillHeight: true
            topMargin: 10
            bottomMargin: 10
            clip: true
            model: vm.memories
            delegate: Column {
                required property int index
                required property string content
                required property string categoryName
                required property string icon
                required property string useCount
                required property string updated
                width: ListView.view.width
                MemoryRow {
                    width: parent.width
                    content: parent.content
                    categoryName: parent.categoryName
                    icon: parent.icon
                    useCount: parent.useCount
                    updated: parent.updated
                    iconFont: vm.iconFont
                    deleteIcon: vm.icon("trash")
                    onDeleteClicked: vm.requestDelete(parent.index)
                }
                Rectangle {
                    visible: parent.index < vm.memories.count - 1
                    x: 56
                    width: parent.width - 56
                    height: 1
                    color: DS.border
                }
            }
        }
    }

    // Add sheet
    Popup {
        id: addSheet
        objectName: "addMemorySheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(root.width - 40, 520)
        height: Math.min(root.height - 40, 420)
        modal: true
        padding: 0
        visible: vm.isAddingMemory
        closePolicy: Popup.CloseOnEscape
        onClosed: if (vm.isAddingMemory) vm.cancelAdd()
        background: Rectangle {
            radius: 12
            color: DS.backgroundPrimary
            border.color: DS.border
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                Text {
                    text: "Cancel"
                    font.family: DS.fontFamily
                    font.pixelSize: 15
                    color: DS.accent
                    MouseArea { anchors.fill: parent; onClicked: vm.cancelAdd() }
                }
                Item { Layout.fillWidth: true }
                Text {
                    text: "Add Memory"
                    font.family: DS.fontFamily
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    color: DS.textPrimary
                }
                Item { Layout.fillWidth: true }
                Text {
                    text: "Save"
                    font.family: DS.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: vm.canSave ? DS.accent : DS.textMuted
                    MouseArea { anchors.fill: parent; enabled: vm.canSave; onClicked: vm.saveNewMemory() }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 28
                spacing: 28

                ColumnLayout {
                    spacing: 8
                    Text {
                        text: "CATEGORY"
                        font.family: DS.fontFamily
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        color: DS.textMuted
                    }
                    Flickable {
                        Layout.fillWidth: true
                        implicitHeight: pills.implicitHeight
                        contentWidth: pills.implicitWidth
                        flickableDirection: Flickable.HorizontalFlick
                        clip: true
                        Row {
                            id: pills
                            spacing: 8
                            Repeater {
                                model: vm.categoryPills
                                CategoryPill {
                                    required property var modelData
                                    title: modelData.title
                                    icon: modelData.icon
                                    iconFont: vm.iconFont
                                    isSelected: modelData.isSelected
                                    onClicked: vm.newMemoryCategory = modelData.category
                                }
                            }
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        text: "MEMORY"
                        font.family: DS.fontFamily
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        color: DS.textMuted
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.minimumHeight: 100
                        implicitHeight: Math.max(100, editor.implicitHeight)
                        radius: 12
                        color: DS.backgroundSecondary
                        border.color: DS.border
                        TextEdit {
                            id: editor
                            anchors.fill: parent
                            anchors.margins: 12
                            wrapMode: TextEdit.Wrap
                            font.family: DS.fontFamily
                            font.pixelSize: 15
                            color: DS.textPrimary
                            text: vm.newMemoryContent
                            onTextChanged: if (text !== vm.newMemoryContent) vm.newMemoryContent = text
                        }
                    }
                }
                Item { Layout.fillHeight: true }
            }
        }
    }

    // Delete confirmation
    Popup {
        objectName: "deleteConfirmation"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 300
        modal: true
        padding: 20
        visible: vm.showDeleteConfirmation
        onClosed: vm.showDeleteConfirmation = false
        background: Rectangle { radius: 14; color: DS.backgroundElevated; border.color: DS.border }

        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Delete Memory?"
                font.family: DS.fontFamily
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "This memory will be permanently deleted."
                font.family: DS.fontFamily
                font.pixelSize: 13
                color: DS.textSecondary
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 12
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Cancel"
                    font.family: DS.fontFamily
                    font.pixelSize: 15
                    color: DS.accent
                    MouseArea { anchors.fill: parent; onClicked: vm.showDeleteConfirmation = false }
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Delete"
                    font.family: DS.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: DS.error
                    MouseArea { anchors.fill: parent; onClicked: vm.confirmDelete() }
                }
            }
        }
    }
}
