import QtQuick
import Quorlin.Chat

// The message field and its buttons (placeholder until the bar is built).
Rectangle {
    required property ChatController controller
    signal photoPickerRequested()
    implicitHeight: 56
    color: "transparent"
}
