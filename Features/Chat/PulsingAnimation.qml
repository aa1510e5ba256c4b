import QtQuick
import Quorlin.Chat

// Makes its content pulse for as long as it is shown: it swells to 1.3 times its size
// while fading to 0.6 and comes back, every 0.8 seconds each way.
Item {
    id: pulse

    default property alias content: holder.data
    property bool isPulsing: false

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Component.onCompleted: isPulsing = true

    Item {
        id: holder
        anchors.fill: parent
        transformOrigin: Item.Center
        scale: 1.0
        opacity: 1.0

        SequentialAnimation on scale {
            running: pulse.isPulsing
            loops: Animation.Infinite
            NumberAnimation { to: 1.3; duration: 800; easing.type: Easing.InOutQuad }
            NumberAnimation { to: 1.0; duration: 800; easing.type: Easing.InOutQuad }
        }
        SequentialAnimation on opacity {
            running: pulse.isPulsing
            loops: Animation.Infinite
            NumberAnimation { to: 0.6; duration: 800; easing.type: Easing.InOutQuad }
            NumberAnimation { to: 1.0; duration: 800; easing.type: Easing.InOutQuad }
        }
    }
}
