import QtQuick
import QtQuick.Layouts
import Quorlin.Chat
import Quorlin.Shared

// The card shown while there is no model to chat with: the recommended model as a
// one-click download (or the catalog's state), and the way to the model hub.
Item {
    id: root

    readonly property NoModelCardModel card: cardModel

    signal downloadDefault()
    signal browseModels()

    implicitWidth: 420
    implicitHeight: body.implicitHeight

    NoModelCardModel {
        id: cardModel
    }

    // Shadow: black at 15%, 10 down, blurred over about 20 points.
    Repeater {
        model: 5
        Rectangle {
            required property int index
            readonly property real spread: 4 * (index + 1)
            x: body.x - spread
            y: body.y + 10 - spread
            width: body.width + 2 * spread
            height: body.height + 2 * spread
            radius: 24 + spread
            color: Qt.rgba(0, 0, 0, 0.03)
        }
    }

    Rectangle {
        id: body
        width: parent.width
        implicitHeight: column.implicitHeight + 80
        radius: 24
        color: DS.backgroundElevated

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 40
            spacing: 28

            Rectangle {
                objectName: "variantIcon"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 80
                Layout.preferredHeight: 80
                radius: 40
                readonly property color tint: DS[cardModel.colorToken]
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.1)
                SymbolIcon {
                    anchors.centerIn: parent
                    symbol: cardModel.symbol
                    size: 36
                    font.weight: Font.Medium
                    color: parent.tint
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 14
                Text {
                    objectName: "noModelTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: cardModel.title
                    font.family: DS.fontFamily
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                    color: DS.textPrimary
                }
                Text {
                    objectName: "noModelMessage"
                    Layout.fillWidth: true
                    // Each sentence keeps its line where the card's padding allows.
                    Layout.leftMargin: -12
                    Layout.rightMargin: -12
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 21
                    text: cardModel.message
                    font.family: DS.fontFamily
                    font.pixelSize: 14
                    color: DS.textSecondary
                }
            }

            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                Layout.maximumWidth: 360
                spacing: 20

                // The catalog slot.
                Rectangle {
                    objectName: "recommendedModelRow"
                    visible: cardModel.slot === NoModelCardModel.Slot.recommendedModel
                    Layout.fillWidth: true
                    implicitHeight: modelRow.implicitHeight + 28
                    radius: 16
                    color: rowArea.containsMouse ? DS.backgroundTertiary : DS.backgroundSecondary
                    border.width: 1
                    border.color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.3)

                    RowLayout {
                        id: modelRow
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 12

                        Rectangle {
                            Layout.preferredWidth: 44
                            Layout.preferredHeight: 44
                            radius: 22
                            color: Qt.rgba(cardModel.modelColor.r, cardModel.modelColor.g, cardModel.modelColor.b, 0.12)
                            SymbolIcon {
                                anchors.centerIn: parent
                                symbol: cardModel.modelSymbol
                                size: 20
                                font.weight: Font.Medium
                                color: cardModel.modelColor
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            RowLayout {
                                spacing: 6
                                Layout.fillWidth: true
                                Text {
                                    objectName: "recommendedModelName"
                                    Layout.fillWidth: true
                                    Layout.maximumWidth: implicitWidth
                                    text: cardModel.modelName
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font.family: DS.fontFamily
                                    font.pixelSize: 15
                                    font.weight: Font.DemiBold
                                    color: DS.textPrimary
                                }
                                Rectangle {
                                    implicitWidth: badge.implicitWidth + 12
                                    implicitHeight: badge.implicitHeight + 4
                                    radius: 4
                                    color: DS.accent
                                    Text {
                                        id: badge
                                        anchors.centerIn: parent
                                        text: "Recommended"
                                        font.family: DS.fontFamily
                                        font.pixelSize: 10
                                        font.weight: Font.Bold
                                        color: "white"
                                    }
                                }
                            }
                            Text {
                                objectName: "recommendedModelDetail"
                                text: cardModel.modelDetail
                                textFormat: Text.PlainText
                                font.family: DS.fontFamily
                                font.pixelSize: 12
                                color: DS.textMuted
                            }
                        }
                        SymbolIcon {
                            symbol: "arrow.down.circle.fill"
                            size: 24
                            color: DS.accent
                        }
                    }
                    MouseArea {
                        id: rowArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.downloadDefault()
                    }
                }

                Rectangle {
                    objectName: "catalogStatusBox"
                    visible: cardModel.slot !== NoModelCardModel.Slot.recommendedModel
                    Layout.fillWidth: true
                    implicitHeight: statusRow.implicitHeight + 28
                    radius: 16
                    color: DS.backgroundSecondary
                    readonly property bool failed: cardModel.slot === NoModelCardModel.Slot.failed

                    RowLayout {
                        id: statusRow
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 12

                        Item {
                            Layout.preferredWidth: 44
                            Layout.preferredHeight: 44
                            Rectangle {
                                anchors.fill: parent
                                visible: statusRow.parent.failed
                                radius: 22
                                color: Qt.rgba(1, 0.584, 0, 0.12)
                                SymbolIcon {
                                    anchors.centerIn: parent
                                    symbol: "exclamationmark.triangle.fill"
                                    size: 20
                                    font.weight: Font.Medium
                                    color: DS.systemOrange
                                }
                            }
                            Spinner {
                                anchors.centerIn: parent
                                visible: !statusRow.parent.failed
                                width: 20
                                height: 20
                                color: DS.textSecondary
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "catalogStatusText"
                                text: statusRow.parent.failed ? "Failed to load models" : "Loading models..."
                                font.family: DS.fontFamily
                                font.pixelSize: 15
                                font.weight: statusRow.parent.failed ? Font.DemiBold : Font.Normal
                                color: statusRow.parent.failed ? DS.textPrimary : DS.textSecondary
                            }
                            Text {
                                visible: statusRow.parent.failed
                                text: "Check your connection"
                                font.family: DS.fontFamily
                                font.pixelSize: 12
                                color: DS.textMuted
                            }
                        }
                        Rectangle {
                            objectName: "retryButton"
                            visible: statusRow.parent.failed
                            implicitWidth: retryText.implicitWidth + 24
                            implicitHeight: retryText.implicitHeight + 12
                            radius: height / 2
                            color: DS.accent
                            Text {
                                id: retryText
                                anchors.centerIn: parent
                                text: "Retry"
                                font.family: DS.fontFamily
                                font.pixelSize: 13
                                font.weight: Font.Medium
                                color: "white"
                            }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: cardModel.retry()
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "browseModelsButton"
                    Layout.fillWidth: true
                    implicitHeight: browseRow.implicitHeight + 24
                    radius: 12
                    color: browseArea.containsMouse ? DS.border : DS.backgroundTertiary
                    RowLayout {
                        id: browseRow
                        anchors.centerIn: parent
                        spacing: 8
                        SymbolIcon {
                            symbol: "square.grid.2x2"
                            size: 14
                            color: DS.textSecondary
                        }
                        Text {
                            text: "Browse All Models"
                            font.family: DS.fontFamily
                            font.pixelSize: 14
                            font.weight: Font.Medium
                            color: DS.textSecondary
                        }
                    }
                    MouseArea {
                        id: browseArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.browseModels()
                    }
                }
            }
        }
    }
}
