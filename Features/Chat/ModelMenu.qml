import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Chat
import Quorlin.Shared

// The header's model menu: downloaded catalog models, imported models under
// "Custom Models", and the way to the model hub.
Popup {
    id: root

    required property ChatHeaderModel menuModel

    signal browseModelsRequested()

    padding: 6
    width: Math.max(240, Math.min(360, column.implicitWidth + leftPadding + rightPadding))
    background: Rectangle {
        color: DS.backgroundElevated
        radius: 10
        border.color: DS.border
    }

    ColumnLayout {
        id: column
        width: root.availableWidth
        spacing: 0

        Repeater {
            model: root.menuModel.menuItems

            delegate: Loader {
                id: entry
                required property var modelData
                required property int index
                Layout.fillWidth: true
                sourceComponent: {
                    switch (modelData.kind) {
                    case ChatHeaderModel.ItemKind.divider: return divider
                    case ChatHeaderModel.ItemKind.section: return section
                    default: return action
                    }
                }

                Component {
                    id: divider
                    Item {
                        implicitHeight: 9
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width
                            height: 1
                            color: DS.border
                        }
                    }
                }

                Component {
                    id: section
                    Text {
                        leftPadding: 10
                        topPadding: 4
                        bottomPadding: 4
                        text: entry.modelData.title
                        font.family: DS.fontFamily
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: DS.textMuted
                    }
                }

                Component {
                    id: action
                    Rectangle {
                        objectName: "modelMenuItem" + entry.index
                        readonly property string title: entry.modelData.title
                        implicitWidth: row.implicitWidth + 20
                        implicitHeight: 30
                        radius: 6
                        color: area.containsMouse ? DS.backgroundTertiary : "transparent"

                        RowLayout {
                            id: row
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            anchors.rightMargin: 10
                            spacing: 8
                            SymbolIcon {
                                Layout.preferredWidth: 16
                                // A model row keeps the mark's room so that names line up.
                                symbol: entry.modelData.symbol
                                visible: entry.modelData.kind === ChatHeaderModel.ItemKind.downloadModels
                                         || entry.modelData.checked
                                size: 14
                                color: DS.textPrimary
                            }
                            Item {
                                Layout.preferredWidth: 16
                                visible: entry.modelData.kind !== ChatHeaderModel.ItemKind.downloadModels
                                         && !entry.modelData.checked
                            }
                            Text {
                                Layout.fillWidth: true
                                text: entry.modelData.title
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.family: DS.fontFamily
                                font.pixelSize: 13
                                color: DS.textPrimary
                            }
                        }

                        MouseArea {
                            id: area
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: {
                                const item = entry.modelData
                                root.close()
                                if (item.kind === ChatHeaderModel.ItemKind.catalogModel)
                                    root.menuModel.chooseModel(item.id)
                                else if (item.kind === ChatHeaderModel.ItemKind.customModel)
                                    root.menuModel.chooseCustomModel(item.id)
                                else
                                    root.browseModelsRequested()
                            }
                        }
                    }
                }
            }
        }
    }
}
