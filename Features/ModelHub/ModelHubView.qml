import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.ModelHub
import Quorlin.Shared

// The "Models" screen: tabs, search, the catalog's sections, the imported models and the
// import sheet. Every rule is the view-model's; this only lays it out.
Rectangle {
    id: root
    objectName: "modelHubView"

    readonly property ModelHubModel viewModel: vm
    // Handed in by the application: its current model and whether a model is loading.
    property string currentModelId
    property bool isModelLoading
    // The back button; the application decides where to.
    signal backRequested()
    // The current model was deleted: the application falls back to this one.
    signal currentModelDeleted(string defaultModelId)

    color: DS.backgroundPrimary

    ModelHubModel {
        id: vm
        currentModelId: root.currentModelId
        isModelLoading: root.isModelLoading
        onCurrentModelDeleted: (defaultId) => root.currentModelDeleted(defaultId)
        onDownloadFailed: (message) => { failedDialog.message = message; failedDialog.open() }
    }

    readonly property color orange: "#ff9500"
    readonly property color red: "#ff3b30"
    readonly property color green: "#34c759"
    readonly property color cyan: "#32ade6"
    function namedColor(name) {
        const colours = { blue: "#007aff", purple: "#af52de", orange: "#ff9500", red: "#ff3b30",
                          indigo: "#5856d6", teal: "#30b0c7", cyan: "#32ade6", yellow: "#ffcc00",
                          pink: "#ff2d55", green: "#34c759" }
        return colours[name] || colours.blue
    }
    function tint(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }

    component Caption: Text {
        textFormat: Text.PlainText
        font.family: DS.fontFamily
        font.pixelSize: 17
        font.weight: Font.DemiBold
        color: DS.textMuted
    }

    component Badge: Rectangle {
        id: badge
        property string text
        property color tone: DS.textMuted
        property color textColor: root.tint(tone, 0.8)
        property int weight: Font.Medium
        visible: text !== ""
        implicitWidth: badgeText.implicitWidth + 12
        implicitHeight: badgeText.implicitHeight + 4
        radius: 4
        color: root.tint(tone, 0.1)
        Text {
            id: badgeText
            anchors.centerIn: parent
            text: badge.text
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 10
            font.weight: badge.weight
            color: badge.textColor
        }
    }

    component HubLink: Item {
        id: link
        signal clicked()
        implicitWidth: linkRow.implicitWidth
        implicitHeight: linkRow.implicitHeight
        RowLayout {
            id: linkRow
            spacing: 4
            SymbolIcon {
                symbol: "link"
                size: 11
                color: DS.accent
            }
            Text {
                text: "View on HuggingFace"
                textFormat: Text.PlainText
                font.family: DS.fontFamily
                font.pixelSize: 11
                font.weight: Font.Medium
                color: DS.accent
            }
        }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: link.clicked() }
    }

    component CircleButton: Rectangle {
        id: circle
        property string symbol
        property real symbolSize: 14
        property int symbolWeight: Font.Medium
        property color tint
        property bool active: true
        // A waiting download button's circle is drawn half-transparent.
        property bool faded: false
        signal clicked()
        implicitWidth: 36
        implicitHeight: 36
        radius: 18
        color: faded ? root.tint(DS.backgroundTertiary, 0.5) : DS.backgroundTertiary
        SymbolIcon {
            anchors.centerIn: parent
            symbol: circle.symbol
            size: circle.symbolSize
            font.weight: circle.symbolWeight
            color: circle.tint
        }
        MouseArea {
            anchors.fill: parent
            enabled: circle.active
            cursorShape: Qt.PointingHandCursor
            onClicked: circle.clicked()
        }
    }

    component CatalogCard: Rectangle {
        id: card
        property var entry
        objectName: "catalogCard_" + entry.id
        Layout.fillWidth: true
        implicitHeight: cardRow.implicitHeight + 32
        radius: 20
        color: DS.backgroundElevated
        border.color: DS.border
        readonly property color iconTone: root.namedColor(entry.iconColor)
        // A downloaded model's context menu; beneath the row, so the row's own buttons keep
        // their clicks.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton
            enabled: card.entry.isDownloaded
            onClicked: (mouse) => cardMenu.popup(card, mouse.x, mouse.y)
        }
        Menu {
            id: cardMenu
            objectName: "cardMenu"
            MenuItem {
                objectName: "deleteModelItem"
                enabled: card.entry.deleteEnabled
                contentItem: Row {
                    spacing: 8
                    leftPadding: 8
                    opacity: enabled ? 1 : 0.5
                    SymbolIcon {
                        symbol: "trash"
                        size: 14
                        color: root.red
                    }
                    Text {
                        text: "Delete Model"
                        font.family: DS.fontFamily
                        font.pixelSize: 13
                        color: root.red
                    }
                }
                onTriggered: confirmDialog.openFor(card.entry.deleteMessage, () => vm.deleteCatalogModel(card.entry.id))
            }
        }
        RowLayout {
            id: cardRow
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
            spacing: 14
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 44
                implicitHeight: 44
                radius: 22
                color: root.tint(card.iconTone, 0.12)
                border.color: root.tint(card.iconTone, 0.2)
                SymbolIcon {
                    anchors.centerIn: parent
                    symbol: Symbols.glyph(card.entry.icon) !== "" ? card.entry.icon : "cpu"
                    size: 20
                    color: card.iconTone
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    // Its own width at most, less when the badges need the room: cut to one line.
                    Text {
                        objectName: "cardName"
                        Layout.fillWidth: true
                        Layout.maximumWidth: Math.ceil(implicitWidth)
                        text: card.entry.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: DS.fontFamily
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: DS.textPrimary
                    }
                    Badge { text: card.entry.sizeText }
                    Badge { text: card.entry.quantization; tone: "#007aff" }
                    Badge { text: card.entry.contextLength; tone: "#af52de" }
                    Item { Layout.fillWidth: true }
                }
                Text {
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: card.entry.description
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.family: DS.fontFamily
                    font.pixelSize: 13
                    color: DS.textMuted
                }
                HubLink { Layout.topMargin: 2; onClicked: vm.openModelPage(card.entry.huggingFaceId || "") }
                ColumnLayout {
                    visible: card.entry.isDownloading
                    Layout.topMargin: 4
                    Layout.fillWidth: true
                    spacing: 4
                    RowLayout {
                        spacing: 12
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: 6
                            radius: 3
                            color: DS.backgroundTertiary
                            Rectangle {
                                objectName: "cardProgressFill"
                                // The progress glides; the track's own resizing does not.
                                property real progress: card.entry.downloadProgress
                                Behavior on progress { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
                                width: parent.width * progress
                                height: parent.height
                                radius: 3
                                color: DS.accent
                            }
                        }
                        Text {
                            objectName: "cardPercent"
                            Layout.preferredWidth: 36
                            horizontalAlignment: Text.AlignRight
                            text: card.entry.percentText
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: DS.accent
                        }
                    }
                    RowLayout {
                        spacing: 8
                        Text {
                            visible: text !== ""
                            text: card.entry.downloadSpeed
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily
                            font.pixelSize: 10
                            font.weight: Font.Medium
                            color: DS.textMuted
                        }
                        // The separator goes with the time left.
                        Text {
                            visible: card.entry.downloadRemaining !== ""
                            text: "•"
                            font.family: DS.fontFamily
                            font.pixelSize: 10
                            opacity: 0.5
                            color: DS.textMuted
                        }
                        Text {
                            visible: text !== ""
                            text: card.entry.downloadRemaining
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily
                            font.pixelSize: 10
                            font.weight: Font.Medium
                            color: DS.textMuted
                        }
                    }
                }
            }
            CircleButton {
                objectName: "cardActionButton"
                Layout.alignment: Qt.AlignTop
                symbol: card.entry.actionSymbol
                symbolSize: card.entry.action === "download" ? 16 : 14
                symbolWeight: card.entry.action === "delete" ? Font.Medium : Font.DemiBold
                active: card.entry.actionEnabled
                faded: card.entry.action === "download" && card.entry.blocked
                tint: card.entry.action === "download" ? (card.entry.blocked ? DS.textMuted : DS.accent)
                    : card.entry.actionEnabled ? root.tint(root.red, 0.8) : root.tint("#8e8e93", 0.5)
                onClicked: {
                    if (card.entry.action === "delete") {
                        confirmDialog.openFor(card.entry.deleteMessage, () => vm.deleteCatalogModel(card.entry.id))
                    } else if (card.entry.action === "cancel") {
                        vm.cancelCatalogDownload(card.entry.id)
                    } else {
                        const prompt = vm.requestDownload(card.entry.id)
                        if (prompt !== "")
                            storageDialog.openFor(prompt, card.entry.id)
                    }
                }
            }
        }
    }

    // A catalog section. Its cards are kept by count, so that a card stays in place while its
    // entry changes (a download's progress) instead of being built again at every change.
    component CatalogSection: ColumnLayout {
        id: section
        property string title
        property var cards: []
        property bool always: false
        objectName: "section_" + title
        visible: vm.showCatalogSections && (always || cards.length > 0)
        Layout.fillWidth: true
        spacing: 14
        Caption { text: section.title }
        Repeater {
            model: section.cards.length
            CatalogCard { required property int index; entry: section.cards[index] }
        }
    }

    component CustomCard: Rectangle {
        id: custom
        property var entry
        objectName: "customCard_" + entry.uuid
        Layout.fillWidth: true
        implicitHeight: customRow.implicitHeight + 32
        radius: 20
        color: DS.backgroundElevated
        border.color: entry.broken ? root.tint(root.red, 0.3) : DS.border
        RowLayout {
            id: customRow
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 16 }
            spacing: 14
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 44
                implicitHeight: 44
                radius: 22
                color: root.tint(root.cyan, 0.12)
                border.color: root.tint(root.cyan, 0.2)
                SymbolIcon {
                    anchors.centerIn: parent
                    symbol: "cube.fill"
                    size: 20
                    color: root.cyan
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        Layout.fillWidth: true
                        Layout.maximumWidth: Math.ceil(implicitWidth)
                        text: custom.entry.displayName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: DS.fontFamily
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: DS.textPrimary
                    }
                    Badge {
                        text: custom.entry.sizeText
                        color: DS.backgroundTertiary
                        textColor: DS.textMuted
                        weight: Font.Bold
                    }
                    SymbolIcon {
                        visible: custom.entry.statusSymbol !== ""
                        symbol: custom.entry.statusSymbol
                        size: 12
                        color: custom.entry.broken ? root.red : root.green
                    }
                    Item { Layout.fillWidth: true }
                }
                Text {
                    Layout.fillWidth: true
                    text: custom.entry.huggingFaceId
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: DS.monoFontFamily
                    font.pixelSize: 12
                    color: DS.textMuted
                }
                HubLink { Layout.topMargin: 2; onClicked: vm.openModelPage(custom.entry.huggingFaceId) }
                Text {
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: custom.entry.errorText
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.family: DS.fontFamily
                    font.pixelSize: 11
                    color: root.red
                }
            }
            CircleButton {
                objectName: "customDeleteButton"
                Layout.alignment: Qt.AlignTop
                symbol: "trash"
                active: custom.entry.deleteEnabled
                tint: root.tint(root.red, 0.8)
                onClicked: confirmDialog.openFor(custom.entry.deleteMessage, () => vm.deleteCustomModel(custom.entry.uuid), true)
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header
        RowLayout {
            Layout.maximumWidth: 800
            Layout.alignment: Qt.AlignHCenter
            Layout.margins: 8
            Item {
                implicitWidth: 40
                implicitHeight: 40
                SymbolIcon { anchors.centerIn: parent; symbol: "chevron.left"; font.weight: Font.DemiBold; color: DS.textPrimary }
                MouseArea { anchors.fill: parent; onClicked: root.backRequested() }
            }
            Item { Layout.fillWidth: true }
            Text {
                text: "Models"
                textFormat: Text.PlainText
                font.family: DS.fontFamily
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            Item { Layout.fillWidth: true }
            Item {
                objectName: "importButton"
                implicitWidth: 40
                implicitHeight: 40
                SymbolIcon { anchors.centerIn: parent; symbol: "plus"; font.weight: Font.DemiBold; color: DS.accent }
                MouseArea { anchors.fill: parent; onClicked: importSheet.open() }
            }
        }

        // Search
        Rectangle {
            Layout.fillWidth: true
            Layout.maximumWidth: 800
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            implicitHeight: searchRow.implicitHeight + 24
            radius: 12
            color: DS.backgroundSecondary
            RowLayout {
                id: searchRow
                anchors { fill: parent; leftMargin: 14; rightMargin: 14 }
                spacing: 10
                SymbolIcon { symbol: "magnifyingglass"; size: 16; color: DS.textMuted }
                TextField {
                    objectName: "searchField"
                    Layout.fillWidth: true
                    placeholderText: "Search models"
                    text: vm.searchText
                    onTextEdited: vm.searchText = text
                    font.family: DS.fontFamily
                    font.pixelSize: 15
                    color: DS.textPrimary
                    background: null
                }
                Item {
                    objectName: "clearSearchButton"
                    visible: vm.searchText !== ""
                    implicitWidth: 16
                    implicitHeight: 16
                    SymbolIcon { anchors.centerIn: parent; symbol: "xmark.circle.fill"; size: 16; color: DS.textMuted }
                    MouseArea { anchors.fill: parent; onClicked: vm.searchText = "" }
                }
            }
        }

        // Category tabs
        Flickable {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 800
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.bottomMargin: 20
            implicitHeight: tabRow.implicitHeight
            contentWidth: tabRow.implicitWidth + 56
            flickableDirection: Flickable.HorizontalFlick
            clip: true
            Row {
                id: tabRow
                x: Math.max(28, (parent.parent.width - implicitWidth) / 2)
                spacing: 14
                Repeater {
                    model: vm.tabs.length
                    Rectangle {
                        id: tab
                        required property int index
                        readonly property var modelData: vm.tabs[index]
                        objectName: "categoryTab_" + modelData.title
                        implicitWidth: tabContent.implicitWidth + 28
                        implicitHeight: tabContent.implicitHeight + 16
                        radius: height / 2
                        color: modelData.selected ? DS.textPrimary : DS.backgroundTertiary
                        border.color: modelData.selected ? "transparent" : DS.border
                        RowLayout {
                            id: tabContent
                            anchors.centerIn: parent
                            spacing: 6
                            SymbolIcon {
                                symbol: tab.modelData.icon
                                size: 12
                                color: tab.modelData.selected ? "white" : DS.textPrimary
                            }
                            ColumnLayout {
                                spacing: 1
                                Text {
                                    text: tab.modelData.title
                                    textFormat: Text.PlainText
                                    font.family: DS.fontFamily
                                    font.pixelSize: 13
                                    font.weight: Font.Medium
                                    color: tab.modelData.selected ? "white" : DS.textPrimary
                                }
                                Text {
                                    text: tab.modelData.subtitle
                                    textFormat: Text.PlainText
                                    font.family: DS.fontFamily
                                    font.pixelSize: 9
                                    opacity: 0.7
                                    color: tab.modelData.selected ? "white" : DS.textPrimary
                                }
                            }
                        }
                        MouseArea { anchors.fill: parent; onClicked: vm.selectedCategory = tab.modelData.category }
                    }
                }
            }
        }

        // The list
        ScrollView {
            id: listScroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            // 20 above and below the list, whichever of its items show.
            contentHeight: listColumn.implicitHeight + 40
            ColumnLayout {
                id: listColumn
                width: Math.min(listScroll.availableWidth, 800) - 56
                x: (listScroll.availableWidth - width) / 2
                y: 20
                spacing: 28

                Rectangle {
                    objectName: "catalogErrorBanner"
                    visible: vm.backendError !== ""
                    Layout.fillWidth: true
                    implicitHeight: bannerRow.implicitHeight + 40
                    radius: 12
                    color: root.tint(root.orange, 0.1)
                    border.color: root.tint(root.orange, 0.3)
                    RowLayout {
                        id: bannerRow
                        anchors { fill: parent; margins: 20 }
                        spacing: 14
                        SymbolIcon { symbol: "exclamationmark.triangle.fill"; color: root.orange }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            Text {
                                text: "Failed to load model catalog"
                                textFormat: Text.PlainText
                                font.family: DS.fontFamily
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                                color: DS.textPrimary
                            }
                            Text {
                                Layout.fillWidth: true
                                text: vm.backendError
                                textFormat: Text.PlainText
                                wrapMode: Text.WordWrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                font.family: DS.fontFamily
                                font.pixelSize: 12
                                color: DS.textSecondary
                            }
                        }
                        Rectangle {
                            implicitWidth: retryText.implicitWidth + 24
                            implicitHeight: retryText.implicitHeight + 12
                            radius: height / 2
                            color: DS.accent
                            Text {
                                id: retryText
                                anchors.centerIn: parent
                                text: "Retry"
                                textFormat: Text.PlainText
                                font.family: DS.fontFamily
                                font.pixelSize: 13
                                font.weight: Font.Medium
                                color: "white"
                            }
                            MouseArea { anchors.fill: parent; onClicked: vm.retryCatalog() }
                        }
                    }
                }

                ColumnLayout {
                    objectName: "customSection"
                    visible: vm.showCustomSection
                    Layout.fillWidth: true
                    spacing: 14
                    RowLayout {
                        Caption { text: "My Custom Models" }
                        Item { Layout.fillWidth: true }
                        Text {
                            text: vm.customCountText
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily
                            font.pixelSize: 13
                            color: DS.textMuted
                        }
                    }
                    Repeater {
                        model: vm.customCards.length
                        CustomCard { required property int index; entry: vm.customCards[index] }
                    }
                }

                CatalogSection { title: "Downloading"; cards: vm.downloadingCards }
                CatalogSection { title: "Downloaded"; cards: vm.downloadedCards }
                CatalogSection { title: "Available"; cards: vm.availableCards; always: true }

                ColumnLayout {
                    objectName: "importPrompt"
                    visible: vm.showImportPrompt
                    Layout.fillWidth: true
                    spacing: 14
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: promptRow.implicitHeight + 40
                        radius: 16
                        color: root.tint(DS.accent, 0.05)
                        border.color: root.tint(DS.accent, 0.2)
                        RowLayout {
                            id: promptRow
                            anchors { fill: parent; margins: 20 }
                            spacing: 20
                            SymbolIcon { symbol: "plus.circle.fill"; size: 32; color: root.tint(DS.accent, 0.7) }
                            ColumnLayout {
                                spacing: 4
                                Text {
                                    text: "Import Custom Model"
                                    textFormat: Text.PlainText
                                    font.family: DS.fontFamily
                                    font.pixelSize: 15
                                    font.weight: Font.Medium
                                    color: DS.textPrimary
                                }
                                Text {
                                    text: "Download models from HuggingFace"
                                    textFormat: Text.PlainText
                                    font.family: DS.fontFamily
                                    font.pixelSize: 13
                                    color: DS.textSecondary
                                }
                            }
                            Item { Layout.fillWidth: true }
                            SymbolIcon { symbol: "chevron.right"; size: 14; color: DS.textMuted }
                        }
                        MouseArea { anchors.fill: parent; onClicked: importSheet.open() }
                    }
                    Item {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: browseRow.implicitWidth
                        implicitHeight: browseRow.implicitHeight
                        RowLayout {
                            id: browseRow
                            spacing: 6
                            SymbolIcon { symbol: "globe"; size: 13; color: DS.accent }
                            Text {
                                text: "Browse MLX Models on HuggingFace"
                                textFormat: Text.PlainText
                                font.family: DS.fontFamily
                                font.pixelSize: 13
                                font.weight: Font.Medium
                                color: DS.accent
                            }
                            SymbolIcon { symbol: "arrow.up.right"; size: 10; color: DS.accent }
                        }
                        MouseArea { anchors.fill: parent; onClicked: vm.openMLXCommunity() }
                    }
                }
            }
        }
    }

    // The import sheet; a new sheet each time it opens.
    Popup {
        id: importSheet
        objectName: "importSheet"
        modal: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(root.width - 40, 560)
        height: Math.min(root.height - 40, 760)
        padding: 0
        background: Rectangle { radius: 12; color: DS.backgroundSecondary }
        contentItem: Loader {
            active: importSheet.visible
            sourceComponent: CustomModelImportView { onCloseRequested: importSheet.close() }
        }
    }

    // The delete alerts: the catalog card's offers Cancel first, the imported card's Delete first.
    HubAlert {
        id: confirmDialog
        objectName: "deleteAlert"
        property var action
        function openFor(text, run, imported) {
            message = text
            action = run
            heading = imported ? "Delete Custom Model?" : "Delete Model?"
            labels = imported ? ["Delete", "Cancel"] : ["Cancel", "Delete"]
            open()
        }
        destructiveLabel: "Delete"
        onChosen: (label) => {
            if (label === "Delete")
                action()
        }
    }

    HubAlert {
        id: storageDialog
        objectName: "storageAlert"
        property string modelId
        function openFor(text, id) {
            message = text
            modelId = id
            open()
        }
        heading: "Storage Space Needed"
        labels: ["Cancel", "Continue"]
        destructiveLabel: "Continue"
        onChosen: (label) => {
            if (label === "Continue")
                vm.confirmDownload(modelId)
        }
    }

    HubAlert {
        id: failedDialog
        objectName: "downloadFailedAlert"
        heading: "Download Failed"
        labels: ["OK"]
    }
}
