import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.ModelHub
import Quorlin.Shared

// The import sheet: a repository id or Hub address in, validation, review, download, result.
// Every rule is the view-model's; this only lays it out.
Rectangle {
    id: root
    objectName: "customModelImportView"

    readonly property CustomModelImportModel viewModel: vm
    // The sheet asks whoever shows it to close it.
    signal closeRequested()

    implicitWidth: 560
    implicitHeight: 720
    color: DS.backgroundSecondary

    CustomModelImportModel {
        id: vm
        onCloseRequested: root.closeRequested()
        onInputFocusReleased: field.focus = false
    }
    // However the sheet goes away, the shown state goes back to the start.
    Component.onDestruction: vm.sheetClosed()

    readonly property color orange: "#ff9500"
    readonly property color green: "#34c759"
    readonly property color red: "#ff3b30"

    component Label13: Text {
        font.family: DS.fontFamily
        font.pixelSize: 13
        color: DS.textSecondary
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
    }

    component FilledButton: Rectangle {
        id: filled
        property string label
        property string symbol
        signal clicked()
        Layout.fillWidth: true
        implicitHeight: 58
        radius: 12
        color: DS.accent
        RowLayout {
            anchors.centerIn: parent
            spacing: 8
            SymbolIcon {
                visible: filled.symbol !== ""
                symbol: filled.symbol
                size: 17
                color: "white"
            }
            Text {
                text: filled.label
                textFormat: Text.PlainText
                font.family: DS.fontFamily
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: "white"
            }
        }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: filled.clicked() }
    }

    component TextButton: Text {
        id: textButton
        signal clicked()
        textFormat: Text.PlainText
        font.family: DS.fontFamily
        font.pixelSize: 15
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: textButton.clicked() }
    }

    // Title bar with the toolbar's "Cancel".
    Rectangle {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 52
        color: DS.backgroundPrimary
        TextButton {
            objectName: "toolbarCancel"
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            text: "Cancel"
            color: DS.accent
            onClicked: vm.cancel()
        }
        Text {
            anchors.centerIn: parent
            text: "Import Custom Model"
            textFormat: Text.PlainText
            font.family: DS.fontFamily
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: DS.textPrimary
        }
        Rectangle {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: 1
            color: DS.border
        }
    }

    ScrollView {
        id: scroll
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            width: scroll.availableWidth - 56
            x: 28
            spacing: 40

            // Header
            ColumnLayout {
                Layout.topMargin: 48
                Layout.alignment: Qt.AlignHCenter
                spacing: 14
                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    symbol: "arrow.down.circle.fill"
                    size: 48
                    color: DS.accent
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Import from HuggingFace"
                    textFormat: Text.PlainText
                    font.family: DS.fontFamily; font.pixelSize: 22; font.weight: Font.DemiBold
                    color: DS.textPrimary
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Download MLX-compatible models directly from HuggingFace"
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    font.family: DS.fontFamily; font.pixelSize: 15
                    color: DS.textSecondary
                }
            }

            // Input
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: inputColumn.implicitHeight + 40
                radius: 16
                color: DS.backgroundPrimary
                ColumnLayout {
                    id: inputColumn
                    anchors { fill: parent; margins: 20 }
                    spacing: 14
                    Text {
                        text: "Model ID or URL"
                        textFormat: Text.PlainText
                        font.family: DS.fontFamily; font.pixelSize: 13; font.weight: Font.Medium
                        color: DS.textSecondary
                    }
                    RowLayout {
                        spacing: 14
                        TextField {
                            id: field
                            objectName: "inputField"
                            Layout.fillWidth: true
                            text: vm.inputText
                            onTextEdited: vm.inputText = text
                            enabled: vm.inputEnabled
                            placeholderText: "mlx-community/Llama-3.2-1B-Instruct-4bit"
                            font.family: DS.monoFontFamily
                            font.pixelSize: 15
                            leftPadding: 20; rightPadding: 20; topPadding: 14; bottomPadding: 14
                            background: Rectangle { radius: 12; color: DS.backgroundPrimary; border.color: DS.border; border.width: 1 }
                            onAccepted: vm.validateInput()
                        }
                        Rectangle {
                            objectName: "validateButton"
                            implicitWidth: 44; implicitHeight: 44
                            radius: 12
                            color: DS.accent
                            opacity: vm.validateEnabled || vm.isValidating ? 1 : 0.4
                            // A white ring with a turning head: the platform spinner, tinted white.
                            Item {
                                objectName: "validateSpinner"
                                anchors.centerIn: parent
                                visible: vm.isValidating
                                width: 22
                                height: 22
                                Rectangle {
                                    anchors.fill: parent
                                    radius: width / 2
                                    color: "transparent"
                                    border.color: Qt.rgba(1, 1, 1, 0.35)
                                    border.width: 3
                                }
                                Rectangle {
                                    x: parent.width / 2 - 3
                                    width: 6
                                    height: 6
                                    radius: 3
                                    color: "white"
                                }
                                RotationAnimator on rotation {
                                    running: vm.isValidating
                                    from: 0
                                    to: 360
                                    duration: 900
                                    loops: Animation.Infinite
                                }
                            }
                            SymbolIcon {
                                anchors.centerIn: parent
                                visible: !vm.isValidating
                                symbol: "magnifyingglass"
                                size: 16
                                color: "white"
                            }
                            MouseArea {
                                anchors.fill: parent
                                enabled: vm.validateEnabled
                                cursorShape: Qt.PointingHandCursor
                                onClicked: vm.validateInput()
                            }
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "Examples: mlx-community/Qwen2-VL-7B-4bit or full HuggingFace URL"
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.family: DS.fontFamily; font.pixelSize: 13
                        color: DS.textMuted
                    }
                }
            }

            // The card the state chooses.
            Loader {
                objectName: "stateCard"
                Layout.fillWidth: true
                Layout.bottomMargin: 40
                sourceComponent: vm.card === "warning" ? warningCard
                               : vm.card === "validating" ? validatingCard
                               : vm.card === "validated" ? validatedCard
                               : vm.card === "downloading" ? downloadingCard
                               : vm.card === "completed" ? completedCard : errorCard
            }
        }
    }

    Component {
        id: warningCard
        Rectangle {
            objectName: "warningCard"
            implicitHeight: warningColumn.implicitHeight + 40
            radius: 16
            color: Qt.rgba(1, 0.584, 0, 0.1)
            border.color: Qt.rgba(1, 0.584, 0, 0.3)
            ColumnLayout {
                id: warningColumn
                anchors { fill: parent; margins: 20 }
                spacing: 20
                RowLayout {
                    spacing: 14
                    SymbolIcon {
                        symbol: "exclamationmark.triangle.fill"
                        color: root.orange
                    }
                    Text {
                        text: "At Your Own Risk"
                        textFormat: Text.PlainText
                        font.family: DS.fontFamily; font.pixelSize: 17; font.weight: Font.DemiBold
                        color: DS.textPrimary
                    }
                }
                ColumnLayout {
                    spacing: 10
                    Repeater {
                        model: ["Model compatibility is not guaranteed", "May consume significant storage space",
                                "Could crash or perform poorly on your device", "Not optimized for your hardware"]
                        RowLayout {
                            spacing: 14
                            SymbolIcon {
                                Layout.alignment: Qt.AlignTop
                                Layout.topMargin: 6
                                symbol: "circle.fill"
                                size: 6
                                color: DS.textMuted
                            }
                            Text {
                                text: modelData
                                textFormat: Text.PlainText
                                font.family: DS.fontFamily; font.pixelSize: 15
                                color: DS.textSecondary
                            }
                        }
                    }
                }
                Text {
                    Layout.fillWidth: true
                    // A fixed text of our own: the one place the organisation's name is bold.
                    text: "Only import models from trusted sources. Look for models in the <b>mlx-community</b> organization for best compatibility."
                    textFormat: Text.StyledText
                    wrapMode: Text.WordWrap
                    font.family: DS.fontFamily; font.pixelSize: 13
                    color: DS.textSecondary
                }
                Item {
                    objectName: "browseLink"
                    Layout.topMargin: 10
                    implicitWidth: linkRow.implicitWidth
                    implicitHeight: linkRow.implicitHeight
                    RowLayout {
                        id: linkRow
                        spacing: 10
                        SymbolIcon {
                            symbol: "globe"
                            size: 14
                            color: DS.accent
                        }
                        Text {
                            text: "Browse MLX Models on HuggingFace"
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily; font.pixelSize: 14; font.weight: Font.Medium
                            color: DS.accent
                        }
                        SymbolIcon {
                            symbol: "arrow.up.right"
                            size: 11
                            color: DS.accent
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: vm.openBrowseLink()
                    }
                }
            }
        }
    }

    Component {
        id: validatingCard
        Rectangle {
            objectName: "validatingCard"
            implicitHeight: validatingRow.implicitHeight + 40
            radius: 16
            color: DS.backgroundPrimary
            RowLayout {
                id: validatingRow
                anchors { fill: parent; margins: 20 }
                spacing: 20
                BusyIndicator { running: true; implicitWidth: 32; implicitHeight: 32 }
                ColumnLayout {
                    spacing: 4
                    Text {
                        text: "Validating model..."
                        textFormat: Text.PlainText
                        font.family: DS.fontFamily; font.pixelSize: 15; font.weight: Font.Medium
                        color: DS.textPrimary
                    }
                    Label13 { text: "Checking HuggingFace repository" }
                }
                Item { Layout.fillWidth: true }
            }
        }
    }

    Component {
        id: validatedCard
        Rectangle {
            objectName: "validatedCard"
            implicitHeight: validatedColumn.implicitHeight + 40
            radius: 16
            color: DS.backgroundPrimary
            border.color: vm.warnings.length === 0 ? Qt.rgba(0.204, 0.78, 0.349, 0.3) : Qt.rgba(1, 0.584, 0, 0.3)
            ColumnLayout {
                id: validatedColumn
                anchors { fill: parent; margins: 20 }
                spacing: 20
                RowLayout {
                    spacing: 20
                    Rectangle {
                        implicitWidth: 56; implicitHeight: 56
                        radius: 12
                        color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.1)
                        SymbolIcon {
                            anchors.centerIn: parent
                            symbol: vm.typeSymbol
                            size: 32
                            color: DS.accent
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            Layout.fillWidth: true
                            text: vm.displayName
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.family: DS.fontFamily; font.pixelSize: 17; font.weight: Font.DemiBold
                            color: DS.textPrimary
                        }
                        Text {
                            Layout.fillWidth: true
                            text: vm.huggingFaceId
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.family: DS.monoFontFamily; font.pixelSize: 13
                            color: DS.textMuted
                        }
                        RowLayout {
                            spacing: 20
                            RowLayout {
                                spacing: 6
                                SymbolIcon {
                                    symbol: "internaldrive"
                                    size: 13
                                    color: DS.textSecondary
                                }
                                Label13 { text: vm.sizeText; wrapMode: Text.NoWrap }
                            }
                            RowLayout {
                                spacing: 6
                                SymbolIcon {
                                    symbol: vm.typeSymbol
                                    size: 13
                                    color: DS.textSecondary
                                }
                                Label13 { text: vm.typeLabel; wrapMode: Text.NoWrap }
                            }
                        }
                    }
                    SymbolIcon {
                        objectName: "validatedStatus"
                        symbol: vm.warnings.length === 0 ? "checkmark.circle.fill" : "exclamationmark.circle.fill"
                        size: 24
                        color: vm.warnings.length === 0 ? root.green : root.orange
                    }
                }
                Rectangle {
                    objectName: "warningsBox"
                    visible: vm.warnings.length > 0
                    Layout.fillWidth: true
                    implicitHeight: warningList.implicitHeight + 28
                    radius: 8
                    color: Qt.rgba(1, 0.584, 0, 0.1)
                    ColumnLayout {
                        id: warningList
                        anchors { fill: parent; margins: 14 }
                        spacing: 10
                        Repeater {
                            model: vm.warnings
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 14
                                SymbolIcon {
                                    Layout.alignment: Qt.AlignTop
                                    symbol: "exclamationmark.triangle.fill"
                                    size: 12
                                    color: root.orange
                                }
                                Label13 { Layout.fillWidth: true; text: modelData }
                            }
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: DS.border }
                Rectangle {
                    objectName: "storageRow"
                    Layout.fillWidth: true
                    implicitHeight: storageContent.implicitHeight + 28
                    radius: 8
                    color: vm.storageSuffices ? Qt.rgba(0.204, 0.78, 0.349, 0.1) : Qt.rgba(1, 0.231, 0.188, 0.1)
                    RowLayout {
                        id: storageContent
                        anchors { fill: parent; margins: 14 }
                        ColumnLayout {
                            spacing: 4
                            Text {
                                text: "Storage"
                                textFormat: Text.PlainText
                                font.family: DS.fontFamily; font.pixelSize: 13; font.weight: Font.Medium
                                color: DS.textSecondary
                            }
                            RowLayout {
                                spacing: 14
                                Label13 { text: vm.requiredText; color: vm.storageSuffices ? DS.textMuted : root.red; wrapMode: Text.NoWrap }
                                Label13 { text: "•"; color: vm.storageSuffices ? DS.textMuted : root.red }
                                Label13 { text: vm.availableText; color: vm.storageSuffices ? DS.textMuted : root.red; wrapMode: Text.NoWrap }
                            }
                        }
                        Item { Layout.fillWidth: true }
                        SymbolIcon {
                            symbol: vm.storageSuffices ? "checkmark.circle.fill" : "exclamationmark.circle.fill"
                            color: vm.storageSuffices ? root.green : root.red
                        }
                    }
                }
                FilledButton {
                    objectName: "importButton"
                    label: "Import Model"
                    symbol: "arrow.down.circle.fill"
                    onClicked: vm.startImport()
                }
            }
        }
    }

    Component {
        id: downloadingCard
        Rectangle {
            objectName: "downloadingCard"
            implicitHeight: downloadingColumn.implicitHeight + 40
            radius: 16
            color: DS.backgroundPrimary
            ColumnLayout {
                id: downloadingColumn
                anchors { fill: parent; margins: 20 }
                spacing: 20
                RowLayout {
                    Text {
                        Layout.fillWidth: true
                        text: vm.modelName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: DS.fontFamily; font.pixelSize: 17; font.weight: Font.DemiBold
                        color: DS.textPrimary
                    }
                    Text {
                        text: vm.percentText
                        textFormat: Text.PlainText
                        font.family: DS.monoFontFamily; font.pixelSize: 15; font.weight: Font.Medium
                        color: DS.accent
                    }
                }
                ProgressBar {
                    Layout.fillWidth: true
                    from: 0; to: 1
                    value: vm.progress
                    background: Rectangle { implicitHeight: 6; radius: 3; color: DS.backgroundTertiary }
                    contentItem: Item {
                        implicitHeight: 6
                        Rectangle { width: parent.width * vm.progress; height: parent.height; radius: 3; color: DS.accent }
                    }
                }
                Label13 { Layout.fillWidth: true; text: vm.statusText }
                TextButton {
                    objectName: "downloadCancel"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Cancel"
                    color: DS.textSecondary
                    onClicked: vm.cancelImport()
                }
            }
        }
    }

    Component {
        id: completedCard
        Rectangle {
            objectName: "completedCard"
            implicitHeight: completedColumn.implicitHeight + 56
            radius: 16
            color: DS.backgroundPrimary
            ColumnLayout {
                id: completedColumn
                anchors { fill: parent; margins: 28 }
                spacing: 20
                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    symbol: "checkmark.circle.fill"
                    size: 48
                    color: root.green
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Import Complete!"
                    textFormat: Text.PlainText
                    font.family: DS.fontFamily; font.pixelSize: 17; font.weight: Font.DemiBold
                    color: DS.textPrimary
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: vm.completedText
                    textFormat: Text.PlainText
                    font.family: DS.fontFamily; font.pixelSize: 15
                    color: DS.textSecondary
                }
                FilledButton { objectName: "doneButton"; label: "Done"; onClicked: vm.done() }
            }
        }
    }

    Component {
        id: errorCard
        Rectangle {
            objectName: "errorCard"
            implicitHeight: errorColumn.implicitHeight + 56
            radius: 16
            color: DS.backgroundPrimary
            border.color: Qt.rgba(1, 0.231, 0.188, 0.3)
            ColumnLayout {
                id: errorColumn
                anchors { fill: parent; margins: 28 }
                spacing: 20
                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    symbol: "xmark.circle.fill"
                    size: 48
                    color: root.red
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Import Failed"
                    textFormat: Text.PlainText
                    font.family: DS.fontFamily; font.pixelSize: 17; font.weight: Font.DemiBold
                    color: DS.textPrimary
                }
                Text {
                    objectName: "errorText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: vm.errorText
                    textFormat: Text.PlainText
                    font.family: DS.fontFamily; font.pixelSize: 15
                    color: DS.textSecondary
                }
                TextButton {
                    objectName: "tryAgain"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Try Again"
                    font.weight: Font.Medium
                    color: DS.accent
                    onClicked: vm.tryAgain()
                }
            }
        }
    }
}
