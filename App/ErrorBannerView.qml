import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// The app state's load error across the top of the window, until closed.
Rectangle {
    id: banner

    property string message
    signal closeRequested()

    implicitHeight: row.implicitHeight + 28
    color: DS.error

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 14

        SymbolIcon {
            symbol: "exclamationmark.triangle.fill"
            size: 18
            font.weight: Font.DemiBold
            color: "white"
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: "Error"
                font: DS.captionBold
                color: "white"
            }
            Text {
                objectName: "errorBannerText"
                Layout.fillWidth: true
                text: banner.message
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font: DS.caption
                color: Qt.rgba(1, 1, 1, 0.8)
            }
        }
        Rectangle {
            objectName: "errorBannerClose"
            implicitWidth: 34
            implicitHeight: 34
            radius: 17
            color: Qt.rgba(1, 1, 1, 0.2)
            SymbolIcon {
                anchors.centerIn: parent
                symbol: "xmark"
                size: 14
                font.weight: Font.DemiBold
                color: "white"
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: banner.closeRequested()
            }
        }
    }
}
