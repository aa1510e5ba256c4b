import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// "Loading <model>..." on a dark capsule; takes no clicks.
Item {
    id: root

    property string text

    implicitWidth: pill.width
    implicitHeight: pill.height + 4

    // Shadow: black at 15%, 4 down.
    Rectangle {
        x: pill.x
        y: pill.y + 4
        width: pill.width
        height: pill.height
        radius: pill.radius
        color: Qt.rgba(0, 0, 0, 0.15)
    }

    Rectangle {
        id: pill
        width: row.implicitWidth + 32
        height: row.implicitHeight + 20
        radius: 20
        color: Qt.rgba(DS.textPrimary.r, DS.textPrimary.g, DS.textPrimary.b, 0.85)

        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Spinner {
                Layout.preferredWidth: 13
                Layout.preferredHeight: 13
                color: "white"
            }
            Text {
                objectName: "loadingPillText"
                text: root.text
                textFormat: Text.PlainText
                font.family: DS.fontFamily
                font.pixelSize: 13
                font.weight: Font.Medium
                color: "white"
            }
        }
    }
}
