import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// The row at the end of the list while a reply is being prepared: the app's logo and
// name and three dots bouncing one after the other.
Rectangle {
    id: indicator

    property bool isAnimating: false

    implicitHeight: content.implicitHeight + 40
    color: DS.assistantMessage
    Component.onCompleted: isAnimating = true

    Row {
        id: content
        x: 28
        y: 20
        spacing: 20

        LaunchLogo { width: 28; height: 28; radius: 6 }

        Column {
            spacing: 10
            Text {
                text: "Quorlin"
                textFormat: Text.PlainText
                font: DS.captionBold
                color: DS.textSecondary
            }
            Row {
                objectName: "typingDots"
                topPadding: 4
                spacing: 5
                BouncingDot { delay: 0; isAnimating: indicator.isAnimating }
                BouncingDot { delay: 0.15; isAnimating: indicator.isAnimating }
                BouncingDot { delay: 0.3; isAnimating: indicator.isAnimating }
            }
        }
    }
}
