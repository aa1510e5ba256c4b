import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Onboarding
import Quorlin.Shared

// First-run setup: welcome, the default model's download, then ready or failed.
Rectangle {
    id: root
    objectName: "onboardingView"

    readonly property OnboardingModel viewModel: vm

    signal downloadActivityChanged(bool active)
    signal progressReported(real fraction)
    signal completed(bool openModelHub)
    signal selectModelRequested(string modelId)

    color: DS.backgroundPrimary

    // Room between a step's items: less in a short window.
    readonly property real gap: height < 960 ? 20 : 40
    readonly property real logoSize: height < 960 ? 150 : 200

    OnboardingModel {
        id: vm
        onDownloadActivityChanged: (active) => root.downloadActivityChanged(active)
        onProgressReported: (fraction) => root.progressReported(fraction)
        onCompleted: (openModelHub) => root.completed(openModelHub)
        onSelectModelRequested: (modelId) => root.selectModelRequested(modelId)
    }

    Component.onCompleted: vm.appeared()

    // One step: fades in and out, and scrolls when the window is shorter than it.
    component StepPage: Flickable {
        property int step
        property Item content
        anchors.fill: parent
        contentWidth: width
        contentHeight: content ? content.height : 0
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        visible: opacity > 0
        opacity: vm.step === step ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
    }

    // A wide button of the steps: symbol and text on a filled, rounded shape.
    component WideButton: Rectangle {
        id: wide
        property string iconSymbol
        property string label
        property color startColor: DS.accent
        property color endColor: DS.accent
        signal clicked()
        Layout.fillWidth: true
        Layout.maximumWidth: 400
        Layout.alignment: Qt.AlignHCenter
        implicitHeight: wideRow.implicitHeight + 40
        radius: 26
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: wide.startColor }
            GradientStop { position: 1; color: wide.endColor }
        }
        RowLayout {
            id: wideRow
            anchors.centerIn: parent
            spacing: 14
            SymbolIcon {
                symbol: wide.iconSymbol
                size: 16
                font.weight: Font.Medium
                color: "white"
            }
            Text {
                text: wide.label
                font: DS.headline
                color: "white"
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: wide.clicked()
        }
    }

    // Welcome
    StepPage {
        id: welcomePage
        objectName: "welcomeStep"
        step: OnboardingModel.Step.welcome
        content: welcome
    }
    ColumnLayout {
        id: welcome
        parent: welcomePage.contentItem
        width: welcomePage.width
        height: Math.max(implicitHeight, welcomePage.height)
        spacing: root.gap

        Item { Layout.fillHeight: true }

        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: root.logoSize
            implicitHeight: root.logoSize
            RadialGlow {
                anchors.fill: parent
                tint: DS.accent
            }
            LaunchLogo {
                objectName: "launchLogo"
                anchors.centerIn: parent
                width: root.logoSize * 0.6
                height: width
            }
        }

        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Your private AI assistant.\nNo cloud. No tracking. Just you."
            horizontalAlignment: Text.AlignHCenter
            lineHeightMode: Text.FixedHeight
            lineHeight: DS.body.pixelSize + 4 + 6
            font: DS.body
            color: DS.textSecondary
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            Layout.fillWidth: true
            Layout.maximumWidth: 400
            spacing: 14
            FeatureCard {
                Layout.fillWidth: true
                iconSymbol: "cpu.fill"
                title: "On-Device AI"
                description: "Runs 100% locally on your device"
            }
            FeatureCard {
                Layout.fillWidth: true
                iconSymbol: "lock.shield.fill"
                title: "Private"
                description: "Your data never leaves your device"
            }
            FeatureCard {
                Layout.fillWidth: true
                iconSymbol: "bolt.fill"
                title: "Fast"
                description: "Native CPU performance"
            }
        }

        Item { Layout.fillHeight: true }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.maximumWidth: 400
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            Layout.bottomMargin: 40
            spacing: 14

            Rectangle {
                id: downloadButton
                objectName: "downloadButton"
                readonly property bool busy: vm.isLoadingCatalog || vm.isRetryingCatalog
                Layout.fillWidth: true
                implicitHeight: downloadRow.implicitHeight + 40
                radius: 16
                enabled: vm.canDownload
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: vm.canDownload ? DS.accent : DS.textMuted }
                    GradientStop { position: 1; color: vm.canDownload ? DS.accentLight : DS.textMuted }
                }
                RowLayout {
                    id: downloadRow
                    anchors.fill: parent
                    anchors.leftMargin: 28
                    anchors.rightMargin: 28
                    spacing: 14
                    BusyIndicator {
                        visible: downloadButton.busy
                        running: visible
                        Layout.preferredWidth: 18
                        Layout.preferredHeight: 18
                        palette.dark: "white"
                    }
                    SymbolIcon {
                        visible: !downloadButton.busy
                        symbol: vm.catalogFailed ? "exclamationmark.triangle.fill" : "arrow.down.circle.fill"
                        size: 18
                        font.weight: Font.Medium
                        color: "white"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            objectName: "downloadTitle"
                            Layout.fillWidth: true
                            text: vm.downloadTitle
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.family: DS.fontFamily
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            color: "white"
                        }
                        Text {
                            text: vm.downloadSubtitle
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily
                            font.pixelSize: 12
                            color: Qt.rgba(1, 1, 1, 0.8)
                        }
                    }
                    SymbolIcon {
                        visible: vm.canDownload
                        symbol: "chevron.right"
                        size: 14
                        font.weight: Font.DemiBold
                        color: "white"
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: vm.canDownload ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: vm.startDownload()
                }
            }

            // Only after a failed catalog fetch: fetch it again.
            Text {
                objectName: "retryCatalogButton"
                Layout.alignment: Qt.AlignHCenter
                visible: vm.catalogFailed && !vm.isRetryingCatalog
                text: "Retry"
                font.family: DS.fontFamily
                font.pixelSize: 14
                font.weight: Font.Medium
                color: DS.accent
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -8
                    cursorShape: Qt.PointingHandCursor
                    onClicked: vm.retryCatalog()
                }
            }

            Rectangle {
                objectName: "chooseModelButton"
                Layout.fillWidth: true
                implicitHeight: chooseRow.implicitHeight + 40
                radius: 16
                color: DS.backgroundSecondary
                RowLayout {
                    id: chooseRow
                    anchors.centerIn: parent
                    spacing: 14
                    SymbolIcon {
                        symbol: "square.grid.2x2"
                        size: 16
                        color: DS.textSecondary
                    }
                    Text {
                        text: "Choose a Different Model"
                        font.family: DS.fontFamily
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: DS.textSecondary
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: vm.chooseDifferentModel()
                }
            }
        }
    }

    // Downloading
    StepPage {
        id: downloadingPage
        objectName: "downloadingStep"
        step: OnboardingModel.Step.downloading
        content: downloading
    }
    ColumnLayout {
        id: downloading
        parent: downloadingPage.contentItem
        width: downloadingPage.width
        height: Math.max(implicitHeight, downloadingPage.height)
        spacing: root.gap

        Item { Layout.fillHeight: true }

        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 120
            implicitHeight: 120

            ProgressRing {
                anchors.fill: parent
                progress: vm.progress
            }
            SymbolIcon {
                anchors.centerIn: parent
                symbol: "arrow.down"
                size: 32
                font.weight: Font.Medium
                color: DS.accent
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 14
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Downloading AI Model"
                font: DS.title
                color: DS.textPrimary
            }
            Text {
                objectName: "modelLine"
                Layout.alignment: Qt.AlignHCenter
                text: vm.modelLine
                textFormat: Text.PlainText
                font: DS.callout
                color: DS.textSecondary
            }
        }

        Text {
            objectName: "percentText"
            Layout.alignment: Qt.AlignHCenter
            text: vm.percentText
            font.family: DS.fontFamily
            font.pixelSize: 48
            font.weight: Font.Bold
            color: DS.textPrimary
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            Text {
                visible: vm.speedText.length > 0
                text: vm.speedText
                font.family: DS.fontFamily
                font.pixelSize: 14
                font.weight: Font.Medium
                color: DS.textSecondary
            }
            Text {
                visible: vm.remainingText.length > 0
                text: "•"
                font.family: DS.fontFamily
                font.pixelSize: 14
                color: DS.textMuted
            }
            Text {
                visible: vm.remainingText.length > 0
                text: vm.remainingText
                font.family: DS.fontFamily
                font.pixelSize: 14
                font.weight: Font.Medium
                color: DS.textSecondary
            }
        }

        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            text: "This only happens once.\nThe model will be stored locally for offline use."
            horizontalAlignment: Text.AlignHCenter
            font: DS.caption
            color: DS.textMuted
        }

        Item { Layout.fillHeight: true }

        Item {
            objectName: "cancelDownloadButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 40
            implicitWidth: cancelRow.implicitWidth + 56
            implicitHeight: cancelRow.implicitHeight + 28
            enabled: !vm.isCancelling
            RowLayout {
                id: cancelRow
                anchors.centerIn: parent
                spacing: 6
                BusyIndicator {
                    visible: vm.isCancelling
                    running: visible
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                }
                Text {
                    objectName: "cancelLabel"
                    text: vm.isCancelling ? "Cancelling..." : "Cancel"
                    font.family: DS.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: DS.textMuted
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: vm.cancelDownload()
            }
        }
    }

    // Ready: success or failure
    StepPage {
        id: readyPage
        objectName: "readyStep"
        step: OnboardingModel.Step.ready
        content: ready
    }
    ColumnLayout {
        id: ready
        parent: readyPage.contentItem
        width: readyPage.width
        height: Math.max(implicitHeight, readyPage.height)
        spacing: root.gap

        // The success emblem's entrance plays each time the success variant comes up.
        property bool showCheckmark: false
        Connections {
            target: vm
            function onStepChanged() {
                ready.showCheckmark = vm.step === OnboardingModel.Step.ready && !vm.hasDownloadError
            }
        }

        Item { Layout.fillHeight: true }

        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 160
            implicitHeight: 160
            readonly property color tone: vm.hasDownloadError ? DS.error : DS.success
            readonly property real appear: vm.hasDownloadError || ready.showCheckmark ? 1 : 0

            RadialGlow {
                anchors.fill: parent
                tint: parent.tone
                innerFraction: 30 / 160
                outerFraction: 80 / 160
                scale: vm.hasDownloadError ? 1 : 0.5 + 0.5 * parent.appear
                opacity: parent.appear
                Behavior on scale { SpringAnimation { spring: 5; damping: 0.4; epsilon: 0.005 } }
                Behavior on opacity { NumberAnimation { duration: 300 } }
            }
            Rectangle {
                anchors.centerIn: parent
                width: 100
                height: 100
                radius: 50
                color: parent.tone
                scale: parent.appear
                Behavior on scale { SpringAnimation { spring: 5; damping: 0.4; epsilon: 0.005 } }
                SymbolIcon {
                    anchors.centerIn: parent
                    symbol: vm.hasDownloadError ? "exclamationmark.triangle.fill" : "checkmark"
                    size: vm.hasDownloadError ? 40 : 44
                    font.weight: Font.Bold
                    color: "white"
                }
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            spacing: 20
            Text {
                objectName: "readyTitle"
                Layout.alignment: Qt.AlignHCenter
                text: vm.hasDownloadError ? "Download Failed" : "Download Complete!"
                font: DS.largeTitle
                color: DS.textPrimary
            }
            Text {
                objectName: "readyText"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 640
                text: vm.hasDownloadError ? vm.downloadError : vm.readyText
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                lineHeightMode: Text.FixedHeight
                lineHeight: DS.body.pixelSize + 4 + 6
                font: DS.body
                color: vm.hasDownloadError ? DS.error : DS.textSecondary
            }
            Text {
                visible: vm.hasDownloadError
                Layout.alignment: Qt.AlignHCenter
                text: "You can try again or download a model later from the Model Hub."
                horizontalAlignment: Text.AlignHCenter
                font: DS.caption
                color: DS.textSecondary
            }
        }

        Item { Layout.fillHeight: true }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.maximumWidth: 400
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            Layout.bottomMargin: 40
            spacing: 14

            WideButton {
                objectName: "startChattingButton"
                visible: !vm.hasDownloadError
                iconSymbol: "bubble.left.fill"
                label: "Start Chatting"
                endColor: DS.accentLight
                onClicked: vm.complete()
            }
            WideButton {
                objectName: "retryDownloadButton"
                visible: vm.hasDownloadError
                iconSymbol: "arrow.clockwise"
                label: "Retry Download"
                onClicked: vm.retryDownload()
            }
            Text {
                objectName: "continueWithoutModelButton"
                visible: vm.hasDownloadError
                Layout.alignment: Qt.AlignHCenter
                text: "Continue Without Model"
                font: DS.callout
                color: DS.textSecondary
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: vm.complete()
                }
            }
        }
    }
}
