import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// One dot of the typing indicator: bounces 6 points up and back, forever, after its delay.
Rectangle {
    id: dot

    property real delay: 0 // seconds
    property bool isAnimating: false

    width: 8
    height: 8
    radius: 4
    color: DS.accent
    transform: Translate { id: shift; y: 0 }

    SequentialAnimation {
        running: dot.isAnimating
        PauseAnimation { duration: dot.delay * 1000 }
        SequentialAnimation {
            loops: Animation.Infinite
            NumberAnimation { target: shift; property: "y"; to: -6; duration: 400; easing.type: Easing.InOutQuad }
            NumberAnimation { target: shift; property: "y"; to: 0; duration: 400; easing.type: Easing.InOutQuad }
        }
    }
}
