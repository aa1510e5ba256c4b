import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Quorlin.Chat
import Quorlin.Shared

// The chat before a conversation is open: the logo, a title for the current model's
// kind, the privacy line, the image-mode notice and four suggestion cards.
Item {
    id: root

    required property ChatController controller
    readonly property ChatEmptyState emptyState: emptyModel

    ChatEmptyState {
        id: emptyModel
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 40)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            // At most 500 wide, with 28 on either side.
            width: Math.min(500, root.width - 56)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(20, (parent.height - implicitHeight) / 2)
            spacing: 40

            // Logo: the mark on a soft accent glow.
            Item {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 160
                Layout.preferredHeight: 160

                Shape {
                    anchors.fill: parent
                    ShapePath {
                        strokeWidth: -1
                        fillGradient: RadialGradient {
                            centerX: 80; centerY: 80; centerRadius: 100
                            focalX: 80; focalY: 80; focalRadius: 40
                            GradientStop { position: 0; color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.3) }
                            GradientStop { position: 1; color: "transparent" }
                        }
                        PathAngleArc { centerX: 80; centerY: 80; radiusX: 80; radiusY: 80; startAngle: 0; sweepAngle: 360 }
                    }
                }
                // Shadow of the mark: accent at 0.3, 4 down.
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.verticalCenterOffset: 4
                    width: 84; height: 84; radius: 20
                    color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.18)
                }
                LaunchLogo {
                    objectName: "logo"
                    anchors.centerIn: parent
                    width: 80; height: 80; radius: 18
                }
            }

            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                spacing: 14
                Text {
                    objectName: "emptyStateTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: emptyModel.title
                    font: DS.title
                    color: DS.textPrimary
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: "100% private • On-device AI • No internet needed"
                    font: DS.callout
                    color: DS.textMuted
                }
            }

            Rectangle {
                objectName: "capabilityNotice"
                visible: emptyModel.showsCapabilityNotice
                Layout.alignment: Qt.AlignHCenter
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                Layout.maximumWidth: column.width - 80
                implicitWidth: noticeRow.implicitWidth + 40
                implicitHeight: noticeRow.implicitHeight + 28
                radius: 8
                color: DS.backgroundSecondary

                RowLayout {
                    id: noticeRow
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.width - 40)
                    spacing: 14
                    SymbolIcon {
                        symbol: "photo.badge.plus"
                        size: 14
                        font.weight: Font.Medium
                        color: DS.systemOrange
                    }
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: "Generate new images only (no editing)"
                        font: DS.caption
                        color: DS.textSecondary
                    }
                }
            }

            GridLayout {
                objectName: "suggestionGrid"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 20
                Layout.fillWidth: true
                Layout.maximumWidth: 400
                columns: 2
                columnSpacing: 8
                rowSpacing: 12

                Repeater {
                    model: emptyModel.cards
                    delegate: SuggestionCard {
                        required property var modelData
                        required property int index
                        objectName: "suggestionCard" + index
                        Layout.fillWidth: true
                        Layout.minimumWidth: 10
                        Layout.preferredWidth: 10
                        Layout.fillHeight: true
                        symbol: modelData.symbol
                        iconColor: DS[modelData.colorToken]
                        title: modelData.title
                        description: modelData.description
                        onClicked: root.controller.inputText = modelData.prompt
                    }
                }
            }
        }
    }
}
