import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// A screen's title bar: back button, centred title.
Item {
    id: header

    property string title
    signal backRequested()

    Layout.fillWidth: true
    implicitHeight: 56

    RowLayout {
        anchors.fill: parent
        anchors.margins: 8
        spacing: 0
        Item {
            objectName: "backButton"
            implicitWidth: 40
            implicitHeight: 40
            SymbolIcon {
                anchors.centerIn: parent
                symbol: "chevron.left"
                size: 17
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: header.backRequested()
            }
        }
        Item { Layout.fillWidth: true }
        Text {
            text: header.title
            font.family: DS.fontFamily
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: DS.textPrimary
        }
        Item { Layout.fillWidth: true }
        Item { implicitWidth: 40; implicitHeight: 40 }
    }
}
