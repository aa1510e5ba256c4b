import QtQuick
import QtQuick.Layouts
import Quorlin.Chat
import Quorlin.Shared

// The default model's download over the whole chat: a ring, the model, megabytes,
// speed and percentage. The chat below takes no clicks meanwhile.
Rectangle {
    id: root

    required property ChatController controller
    readonly property real progress: Math.max(0, Math.min(1, controller.downloadProgress))

    color: Qt.rgba(DS.backgroundPrimary.r, DS.backgroundPrimary.g, DS.backgroundPrimary.b, 0.95)

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16

        Item {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 56
            Layout.preferredHeight: 56

            Canvas {
                id: ring
                objectName: "downloadRing"
                anchors.fill: parent
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    const r = width / 2 - 2
                    ctx.lineWidth = 4
                    ctx.strokeStyle = DS.backgroundTertiary
                    ctx.beginPath()
                    ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI)
                    ctx.stroke()
                    if (root.progress > 0) {
                        // From the top, clockwise.
                        ctx.strokeStyle = DS.accent
                        ctx.lineCap = "round"
                        ctx.beginPath()
                        ctx.arc(width / 2, height / 2, r, -Math.PI / 2, -Math.PI / 2 + root.progress * 2 * Math.PI)
                        ctx.stroke()
                    }
                }
                Connections {
                    target: root
                    function onProgressChanged() { ring.requestPaint() }
                }
            }
            SymbolIcon {
                anchors.centerIn: parent
                symbol: "arrow.down.circle"
                size: 18
                font.weight: Font.Medium
                color: DS.accent
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 4

            Text {
                objectName: "downloadTitle"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: root.width - 48
                elide: Text.ElideRight
                text: root.controller.downloadTitle
                textFormat: Text.PlainText
                font.family: DS.fontFamily
                font.pixelSize: 13
                font.weight: Font.Medium
                color: DS.textPrimary
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                Text {
                    objectName: "downloadSize"
                    text: root.controller.downloadSizeText
                    font.family: DS.fontFamily
                    font.pixelSize: 11
                    color: DS.textMuted
                }
                Text {
                    visible: root.controller.downloadRateText.length > 0
                    text: "•"
                    font.family: DS.fontFamily
                    font.pixelSize: 11
                    color: DS.textMuted
                }
                Text {
                    objectName: "downloadRate"
                    visible: root.controller.downloadRateText.length > 0
                    text: root.controller.downloadRateText
                    font.family: DS.fontFamily
                    font.pixelSize: 11
                    color: DS.textMuted
                }
            }
            Text {
                objectName: "downloadPercent"
                Layout.alignment: Qt.AlignHCenter
                text: root.controller.downloadPercentText
                font.family: DS.fontFamily
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: DS.accent
            }
        }
    }
}
