import QtQuick
import Quorlin.Chat

// A row of quick actions above the text field. A tap puts the action's prefix in
// front of the host's text (or takes it away again) and hands the new text back.
// The pills sit in the middle while they fit, else scroll sideways from the start.
Item {
    id: bar

    // The host's text; the bar never writes it itself.
    required property string inputText
    // After every tap, with the text as the tap leaves it.
    signal actionSelected(string text)

    readonly property alias model: actions

    implicitHeight: 44

    QuickActionsModel {
        id: actions
        containerWidth: bar.width
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: actions.centresPills ? width : pills.width
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentWidth > width
        clip: true

        Row {
            id: pills
            objectName: "quickActionPills"
            x: actions.centresPills ? Math.round((scroller.width - width) / 2) : 0
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: 16
            rightPadding: 16
            spacing: 8
            // Measured once, as the row first shows.
            onWidthChanged: actions.contentWidth = width

            Repeater {
                model: actions
                delegate: QuickActionPill {
                    required property int index
                    objectName: "quickAction_" + title
                    onTapped: bar.actionSelected(actions.selectAction(index, bar.inputText))
                }
            }
        }
    }
}
