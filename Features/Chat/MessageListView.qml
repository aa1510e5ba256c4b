import QtQuick
import Quorlin.Chat

// The conversation's messages (placeholder until the list is built).
Rectangle {
    required property ChatController controller
    color: "transparent"
}
