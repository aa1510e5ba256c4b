import QtQuick
import Quorlin.Shared

// A staged document: a badge by its kind, its name on one line, its pages and size,
// and a remove control when the host gives one.
Rectangle {
    id: pill

    required property string filename
    required property string detail
    required property string iconSymbol
    required property color iconColor
    property bool removable: true
    // The widest the pill may grow; a longer name is cut.
    property real maximumWidth: Infinity
    signal removeClicked()

    readonly property real fixedWidth: 8 + badge.width + 10 + (removable ? 10 + remove.width : 0) + 8
    readonly property real naturalTextWidth: Math.max(nameText.implicitWidth, detailText.implicitWidth)

    implicitWidth: Math.min(maximumWidth, fixedWidth + naturalTextWidth)
    implicitHeight: Math.max(badge.height, texts.implicitHeight, removable ? remove.height : 0) + 12
    radius: 20
    color: DS.backgroundSecondary
    border.width: 1
    border.color: DS.border

    Row {
        anchors.left: parent.left
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Rectangle {
            id: badge
            anchors.verticalCenter: parent.verticalCenter
            width: 32
            height: 32
            radius: 16
            color: Qt.rgba(pill.iconColor.r, pill.iconColor.g, pill.iconColor.b, 0.15)

            SymbolIcon {
                anchors.centerIn: parent
                symbol: pill.iconSymbol
                size: 14
                color: pill.iconColor
            }
        }

        Column {
            id: texts
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, pill.width - pill.fixedWidth)
            spacing: 2

            Text {
                id: nameText
                objectName: "stagedFileName"
                width: parent.width
                text: pill.filename
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: DS.fontFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            Text {
                id: detailText
                objectName: "stagedFileDetail"
                text: pill.detail
                textFormat: Text.PlainText
                font.family: DS.fontFamily
                font.pixelSize: 11
                color: DS.textMuted
            }
        }

        Rectangle {
            id: remove
            objectName: "removeStagedFile"
            visible: pill.removable
            anchors.verticalCenter: parent.verticalCenter
            width: 24
            height: 24
            radius: 12
            color: DS.backgroundTertiary

            SymbolIcon {
                anchors.centerIn: parent
                symbol: "xmark"
                size: 10
                font.weight: Font.Bold
                color: DS.textSecondary
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: pill.removeClicked()
            }
        }
    }
}
