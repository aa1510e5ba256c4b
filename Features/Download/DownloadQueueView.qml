import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Download
import Quorlin.Shared

// The floating download panel. It fills the layer it is put in and sits in that layer's
// bottom-right corner, moved by the offset the user dragged it to.
Item {
    id: root
    objectName: "downloadQueueView"

    readonly property DownloadQueueModel viewModel: vm
    readonly property real margin: 20

    DownloadQueueModel { id: vm }

    function placeInside() {
        vm.setArea(width, height, card.height, margin)
    }
    onWidthChanged: placeInside()
    onHeightChanged: placeInside()
    Component.onCompleted: placeInside()

    component SquareButton: Rectangle {
        id: square
        property string symbol
        property real symbolSize: 13
        property color tint: DS.textSecondary
        signal clicked()
        implicitWidth: 30
        implicitHeight: 30
        radius: 10
        color: DS.backgroundTertiary
        SymbolIcon {
            anchors.centerIn: parent
            symbol: square.symbol
            size: square.symbolSize
            font.weight: Font.DemiBold
            color: square.tint
        }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: square.clicked() }
    }

    // Shadow: black at 20 %, 4 down, blurred over about 8 points.
    Repeater {
        model: 8
        Rectangle {
            required property int index
            readonly property real spread: index + 1
            visible: card.visible
            opacity: card.opacity
            x: card.x - spread
            y: card.y + 4 - spread
            width: card.width + 2 * spread
            height: card.height + 2 * spread
            radius: card.radius + spread
            color: Qt.rgba(0, 0, 0, 0.02)
        }
    }

    Rectangle {
        id: card
        objectName: "downloadPanel"
        property point dragOffset: Qt.point(0, 0)
        visible: opacity > 0
        opacity: vm.shown ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
        width: 340
        height: column.implicitHeight
        x: root.width - root.margin - width + vm.position.x + dragOffset.x
        y: root.height - root.margin - height + vm.position.y + dragOffset.y + (vm.shown ? 0 : 40)
        Behavior on y { enabled: !header.dragging; NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
        onHeightChanged: root.placeInside()
        radius: 14
        color: DS.backgroundElevated
        border.color: DS.border
        border.width: 1
        clip: true

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0

            Item {
                id: header
                objectName: "panelHeader"
                property bool dragging: drag.active
                Layout.fillWidth: true
                implicitHeight: headerRow.implicitHeight + 28
                HoverHandler { cursorShape: Qt.OpenHandCursor }
                DragHandler {
                    id: drag
                    target: null
                    dragThreshold: 10
                    onTranslationChanged: card.dragOffset = Qt.point(translation.x, translation.y)
                    onActiveChanged: {
                        if (!active) {
                            vm.endDrag(card.dragOffset.x, card.dragOffset.y)
                            card.dragOffset = Qt.point(0, 0)
                        }
                    }
                }
                RowLayout {
                    id: headerRow
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 20; rightMargin: 20 }
                    spacing: 14
                    Rectangle {
                        implicitWidth: 36
                        implicitHeight: 36
                        radius: 18
                        color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.12)
                        SymbolIcon {
                            anchors.centerIn: parent
                            symbol: vm.headerSymbol
                            size: 18
                            color: vm.hasActiveDownloads ? DS.accent : DS.success
                        }
                    }
                    ColumnLayout {
                        spacing: 2
                        Text {
                            objectName: "panelTitle"
                            text: vm.title
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            color: DS.textPrimary
                        }
                        Text {
                            visible: vm.hasActiveDownloads
                            text: vm.subtitle
                            textFormat: Text.PlainText
                            font.family: DS.fontFamily
                            font.pixelSize: 13
                            color: DS.textMuted
                        }
                    }
                    Item { Layout.fillWidth: true }
                    SquareButton {
                        objectName: "collapseButton"
                        symbol: vm.isExpanded ? "chevron.down" : "chevron.up"
                        onClicked: vm.toggleExpanded()
                    }
                    SquareButton {
                        objectName: "closeButton"
                        symbol: "xmark"
                        symbolSize: 12
                        onClicked: vm.close()
                    }
                }
            }

            Rectangle {
                visible: vm.isExpanded
                Layout.fillWidth: true
                implicitHeight: 1
                color: DS.border
            }

            ListView {
                id: list
                objectName: "downloadList"
                visible: vm.isExpanded
                Layout.fillWidth: true
                implicitHeight: Math.min(contentHeight, 320)
                clip: true
                interactive: contentHeight > 320
                model: vm
                delegate: Item {
                    id: rowItem
                    required property int index
                    required property string name
                    required property string typeLabel
                    required property string status
                    required property string statusText
                    required property string speed
                    required property real progress
                    required property string icon
                    required property string mark
                    required property bool canRetry
                    required property bool isLast
                    width: ListView.view.width
                    implicitHeight: rowLayout.implicitHeight + 28

                    readonly property color tone: status === "downloading" ? DS.accent
                                                : status === "completed" ? DS.success
                                                : status === "failed" ? DS.error : DS.textMuted

                    RowLayout {
                        id: rowLayout
                        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 20; rightMargin: 20 }
                        spacing: 14
                        Rectangle {
                            implicitWidth: 40
                            implicitHeight: 40
                            radius: 20
                            color: rowItem.status === "queued" || rowItem.status === "cancelled"
                                   ? DS.backgroundTertiary
                                   : Qt.rgba(rowItem.tone.r, rowItem.tone.g, rowItem.tone.b, 0.12)
                            SymbolIcon {
                                anchors.centerIn: parent
                                symbol: rowItem.icon
                                size: 16
                                color: rowItem.tone
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            Text {
                                Layout.fillWidth: true
                                text: rowItem.name
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font.family: DS.fontFamily
                                font.pixelSize: 15
                                font.weight: Font.Medium
                                color: DS.textPrimary
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 6
                                Rectangle {
                                    implicitWidth: typeText.implicitWidth + 12
                                    implicitHeight: typeText.implicitHeight + 4
                                    radius: 4
                                    color: DS.backgroundTertiary
                                    Text {
                                        id: typeText
                                        anchors.centerIn: parent
                                        text: rowItem.typeLabel
                                        textFormat: Text.PlainText
                                        font.family: DS.fontFamily
                                        font.pixelSize: 11
                                        font.weight: Font.Medium
                                        color: DS.textMuted
                                    }
                                }
                                Text {
                                    objectName: "rowStatusText"
                                    Layout.fillWidth: rowItem.status === "failed"
                                    visible: text !== ""
                                    text: rowItem.statusText
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    font.family: DS.fontFamily
                                    font.pixelSize: 12
                                    font.weight: rowItem.status === "downloading" ? Font.Medium : Font.Normal
                                    color: rowItem.tone
                                }
                                Text {
                                    visible: text !== ""
                                    text: rowItem.speed
                                    textFormat: Text.PlainText
                                    font.family: DS.fontFamily
                                    font.pixelSize: 12
                                    color: DS.textMuted
                                }
                                Item { Layout.fillWidth: rowItem.status !== "failed" }
                            }
                            Rectangle {
                                visible: rowItem.status === "downloading"
                                Layout.fillWidth: true
                                Layout.topMargin: 2
                                implicitHeight: 4
                                radius: 2
                                color: DS.backgroundTertiary
                                Rectangle {
                                    width: parent.width * Math.min(rowItem.progress, 1)
                                    height: parent.height
                                    radius: 2
                                    color: DS.accent
                                }
                            }
                        }
                        SymbolIcon {
                            objectName: "rowMark"
                            visible: rowItem.mark !== "" && rowItem.status !== "failed"
                            symbol: rowItem.mark
                            size: rowItem.status === "completed" ? 20 : 16
                            color: rowItem.tone
                        }
                        Rectangle {
                            objectName: "retryButton"
                            visible: rowItem.status === "failed" && rowItem.canRetry
                            implicitWidth: 30
                            implicitHeight: 30
                            radius: 10
                            color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.12)
                            SymbolIcon {
                                anchors.centerIn: parent
                                symbol: "arrow.clockwise"
                                size: 13
                                color: DS.accent
                            }
                            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: vm.retry(rowItem.index) }
                        }
                    }
                    Rectangle {
                        visible: !rowItem.isLast
                        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; leftMargin: 56 }
                        height: 1
                        color: DS.borderLight
                    }
                }
            }
        }
    }
}
