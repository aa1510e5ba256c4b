import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// The listening strip: a pulsing red dot, the live transcription (or "Listening..."),
// and Done, which ends the recording.
Item {
    id: strip

    required property string text
    required property bool hasTranscription
    signal doneClicked()

    implicitHeight: card.implicitHeight

    Rectangle {
        id: card
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        implicitHeight: row.implicitHeight + 20
        radius: 16
        color: DS.backgroundSecondary

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 10
            anchors.bottomMargin: 10
            spacing: 8

            Rectangle {
                id: dot
                Layout.preferredWidth: 8
                Layout.preferredHeight: 8
                radius: 4
                color: "#ff3b30"

                // Swells and fades and comes back while shown, from full size and opacity.
                SequentialAnimation {
                    running: dot.visible
                    loops: Animation.Infinite
                    ParallelAnimation {
                        NumberAnimation { target: dot; property: "scale"; from: 1; to: 1.3; duration: 800; easing.type: Easing.InOutQuad }
                        NumberAnimation { target: dot; property: "opacity"; from: 1; to: 0.6; duration: 800; easing.type: Easing.InOutQuad }
                    }
                    ParallelAnimation {
                        NumberAnimation { target: dot; property: "scale"; to: 1; duration: 800; easing.type: Easing.InOutQuad }
                        NumberAnimation { target: dot; property: "opacity"; to: 1; duration: 800; easing.type: Easing.InOutQuad }
                    }
                }
            }

            Text {
                objectName: "voiceStripText"
                Layout.fillWidth: true
                text: strip.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.family: DS.fontFamily
                font.pixelSize: 13
                font.weight: strip.hasTranscription ? Font.Normal : Font.Medium
                color: strip.hasTranscription ? DS.textSecondary : DS.textMuted
            }

            Rectangle {
                objectName: "voiceDoneButton"
                Layout.preferredWidth: done.implicitWidth + 24
                Layout.preferredHeight: done.implicitHeight + 12
                radius: 14
                color: DS.accent

                Text {
                    id: done
                    anchors.centerIn: parent
                    text: "Done"
                    font.family: DS.fontFamily
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: "white"
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: strip.doneClicked()
                }
            }
        }
    }
}
