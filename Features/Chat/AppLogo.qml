import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// The application's mark at 28 points: its initial on the accent colour.
Rectangle {
    width: 28
    height: 28
    radius: 6
    color: DS.accent
    Text {
        anchors.centerIn: parent
        text: "Q"
        textFormat: Text.PlainText
        font.family: DS.fontFamily
        font.pixelSize: 16
        font.weight: Font.Bold
        color: "white"
    }
}
