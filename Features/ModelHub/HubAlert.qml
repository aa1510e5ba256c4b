import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Shared

// An alert of the hub: a title, a message and its buttons, left to right in the order given.
// The destructive one is drawn filled in red.
Dialog {
    id: alert

    property string heading
    property string message
    property var labels: []
    property string destructiveLabel
    signal chosen(string label)

    anchors.centerIn: Overlay.overlay
    width: Math.min(420, (Overlay.overlay ? Overlay.overlay.width : 460) - 40)
    modal: true
    padding: 24
    background: Rectangle {
        radius: 14
        color: DS.backgroundElevated
        border.color: DS.border
    }
    contentItem: ColumnLayout {
        spacing: 12
        Text {
            objectName: "alertTitle"
            Layout.fillWidth: true
            text: alert.heading
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: DS.fontFamily
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: DS.textPrimary
        }
        Text {
            objectName: "alertMessage"
            Layout.fillWidth: true
            text: alert.message
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: DS.fontFamily
            font.pixelSize: 14
            color: DS.textSecondary
        }
        RowLayout {
            Layout.topMargin: 8
            Layout.alignment: Qt.AlignRight
            spacing: 10
            Repeater {
                model: alert.labels
                Rectangle {
                    id: button
                    required property string modelData
                    readonly property bool destructive: modelData === alert.destructiveLabel
                    objectName: "alertButton_" + modelData
                    implicitWidth: Math.max(72, buttonText.implicitWidth + 28)
                    implicitHeight: buttonText.implicitHeight + 14
                    radius: 8
                    color: destructive ? DS.error : DS.backgroundTertiary
                    Text {
                        id: buttonText
                        anchors.centerIn: parent
                        text: button.modelData
                        textFormat: Text.PlainText
                        font.family: DS.fontFamily
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: button.destructive ? "white" : DS.textPrimary
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: {
                            alert.close()
                            alert.chosen(button.modelData)
                        }
                    }
                }
            }
        }
    }
}
