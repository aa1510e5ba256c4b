import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// A table of a reply: a shaded header row over the body rows, each column aligned as
// the table says; a table wider than the reply scrolls sideways.
Flickable {
    id: table

    property var header: []
    property var rows: []
    property var alignments: []
    property var theme
    readonly property int columns: header.length
    readonly property real columnWidth: columns > 0 ? Math.max(100, (width - 1) / columns) : 0

    implicitHeight: grid.height
    contentWidth: grid.width
    contentHeight: grid.height
    clip: true
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    interactive: contentWidth > width

    function alignmentOf(column) {
        const a = column < alignments.length ? alignments[column] : Qt.AlignLeft
        return a & (Qt.AlignLeft | Qt.AlignRight | Qt.AlignHCenter)
    }

    Rectangle {
        id: grid
        width: table.columnWidth * table.columns + 1
        height: body.height + 1
        color: "transparent"
        border.color: table.theme.border
        border.width: 1
        radius: 4

        Column {
            id: body
            x: 0
            y: 0
            Repeater {
                model: [table.header].concat(table.rows)
                Row {
                    id: tableRow
                    required property var modelData
                    required property int index
                    readonly property bool isHeader: index === 0
                    Repeater {
                        model: table.columns
                        Rectangle {
                            required property int index
                            width: table.columnWidth
                            height: tableRow.rowHeight
                            color: tableRow.isHeader ? DS.backgroundSecondary : "transparent"
                            border.color: table.theme.border
                            border.width: 0.5
                            ReplyText {
                                objectName: "tableCell"
                                x: 10
                                y: 7
                                width: parent.width - 20
                                text: index < tableRow.modelData.length ? tableRow.modelData[index] : ""
                                horizontalAlignment: table.alignmentOf(index)
                                font.pixelSize: 14
                                font.weight: tableRow.isHeader ? Font.DemiBold : Font.Normal
                                Component.onCompleted: tableRow.measure(this)
                                onImplicitHeightChanged: tableRow.measure(this)
                            }
                        }
                    }
                    property real rowHeight: 30
                    function measure(cell) {
                        rowHeight = Math.max(rowHeight, cell.implicitHeight + 14)
                    }
                }
            }
        }
    }
}
