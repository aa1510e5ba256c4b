import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// One row of a settings card: icon, title, an optional value and a trailing item.
Item {
    id: row

    property string iconSymbol
    property string title
    property string value
    property bool isDestructive: false
    property bool clickable: false
    default property alias trailing: trailingSlot.data

    signal clicked()

    Layout.fillWidth: true
    implicitHeight: Math.max(content.implicitHeight, 24) + 28

    Rectangle {
        anchors.fill: parent
        color: row.clickable && area.containsMouse ? Qt.rgba(0, 0, 0, 0.03) : "transparent"
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12
        SymbolIcon {
            Layout.preferredWidth: 24
            symbol: row.iconSymbol
            size: 18
            color: row.isDestructive ? DS.error : DS.textSecondary
        }
        Text {
            text: row.title
            font.family: DS.fontFamily
            font.pixelSize: 15
            font.weight: Font.Medium
            color: row.isDestructive ? DS.error : DS.textPrimary
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "rowValue"
            visible: row.value.length > 0
            text: row.value
            font.family: DS.fontFamily
            font.pixelSize: 14
            color: DS.textMuted
        }
        Item {
            id: trailingSlot
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        enabled: row.clickable
        hoverEnabled: true
        cursorShape: row.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: row.clicked()
    }
}
