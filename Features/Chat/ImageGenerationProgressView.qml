import QtQuick
import QtQuick.Controls
import Quorlin.Chat
import Quorlin.Shared

// The card shown in place of the coming picture while the image service works for this
// conversation: a spinner and title, an optional Stop button, the step counter with its
// bar once progress is reported, and a dashed placeholder. It holds no state.
Item {
    id: card

    property string modelName
    // {currentStep, totalSteps, secondsPerStep}, or undefined before the first report.
    property var progress
    property bool hasStop: true
    signal stopRequested()

    readonly property bool hasProgress: progress !== undefined && progress !== null
    readonly property real fraction: hasProgress && progress.totalSteps > 0
                                     ? Math.max(0, Math.min(1, progress.currentStep / progress.totalSteps)) : 0

    implicitHeight: frame.height + 40

    Rectangle {
        id: frame
        objectName: "imageProgressCard"
        x: 28
        y: 20
        width: Math.min(320, card.width - 56)
        height: content.height + 40
        radius: 16
        color: DS.backgroundSecondary
        border.color: DS.border
        border.width: 1

        Column {
            id: content
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 20

            Item {
                width: parent.width
                height: Math.max(24, stopButton.height)
                BusyIndicator {
                    id: spinner
                    anchors.verticalCenter: parent.verticalCenter
                    width: 24
                    height: 24
                    running: card.visible
                    palette.dark: DS.textSecondary
                }
                Text {
                    anchors.left: spinner.right
                    anchors.leftMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Generating image..."
                    textFormat: Text.PlainText
                    font.family: DS.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: DS.textPrimary
                }
                Rectangle {
                    id: stopButton
                    objectName: "imageStopButton"
                    visible: card.hasStop
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: stopLabel.implicitWidth + 24
                    height: stopLabel.implicitHeight + 12
                    radius: 14
                    color: Qt.rgba(DS.error.r, DS.error.g, DS.error.b, 0.85)
                    Row {
                        id: stopLabel
                        anchors.centerIn: parent
                        spacing: 4
                        SymbolIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "stop.fill"
                            size: 11
                            color: "white"
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Stop"
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: "white"
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: card.stopRequested()
                    }
                }
            }

            Column {
                objectName: "imageProgressSection"
                visible: card.hasProgress
                width: parent.width
                spacing: 6
                Rectangle {
                    width: parent.width
                    height: 6
                    radius: 3
                    color: DS.backgroundTertiary
                    Rectangle {
                        objectName: "imageProgressFill"
                        height: parent.height
                        radius: 3
                        width: parent.width * card.fraction
                        color: DS.accent
                        Behavior on width { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
                    }
                }
                Item {
                    width: parent.width
                    height: stepText.implicitHeight
                    Text {
                        id: stepText
                        objectName: "imageStepText"
                        text: card.hasProgress ? "Step " + card.progress.currentStep + "/" + card.progress.totalSteps : ""
                        textFormat: Text.PlainText
                        font.family: DS.fontFamily
                        font.pixelSize: 11
                        font.weight: Font.Medium
                        color: DS.textSecondary
                    }
                    Text {
                        objectName: "imageSpeedText"
                        anchors.right: parent.right
                        text: card.hasProgress ? card.progress.secondsPerStep.toFixed(1) + "s/step" : ""
                        textFormat: Text.PlainText
                        font.family: DS.monoFontFamily
                        font.pixelSize: 11
                        font.weight: Font.Medium
                        color: DS.accent
                    }
                }
            }

            Item {
                objectName: "imagePlaceholder"
                width: parent.width
                height: width * 3 / 4
                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    color: DS.backgroundTertiary
                }
                Canvas {
                    // A dashed edge: 6-point dashes with 4-point gaps.
                    anchors.fill: parent
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        ctx.strokeStyle = DS.border
                        ctx.lineWidth = 2
                        ctx.setLineDash([3, 2])
                        ctx.beginPath()
                        ctx.roundedRect(1, 1, width - 2, height - 2, 11, 11)
                        ctx.stroke()
                    }
                }
                Column {
                    anchors.centerIn: parent
                    spacing: 8
                    opacity: 0.5
                    SymbolIcon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        symbol: "photo"
                        size: 34
                        color: DS.textMuted
                    }
                    Text {
                        text: "Preview loading..."
                        textFormat: Text.PlainText
                        font.family: DS.fontFamily
                        font.pixelSize: 10
                        color: DS.textMuted
                    }
                }
            }
        }
    }
}
