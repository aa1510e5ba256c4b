import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Shared

// Shown alone when the object store cannot be opened: which file, why, and a
// way out. It needs nothing of the application but the design tokens.
Window {
    id: window

    required property string heading
    required property string explanation
    required property string file
    required property string reason

    width: 560
    height: column.implicitHeight + 56
    minimumWidth: 420
    visible: true
    title: "Quorlin"
    color: DS.backgroundPrimary

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 28
        spacing: 14

        Text {
            objectName: "failureTitle"
            Layout.fillWidth: true
            text: window.heading
            wrapMode: Text.Wrap
            font: DS.headline
            color: DS.textPrimary
        }
        Text {
            Layout.fillWidth: true
            text: window.explanation
            wrapMode: Text.Wrap
            font: DS.callout
            color: DS.textSecondary
        }
        Text {
            Layout.topMargin: 4
            text: "File"
            font: DS.captionBold
            color: DS.textMuted
        }
        Text {
            objectName: "failureFile"
            Layout.fillWidth: true
            text: window.file
            wrapMode: Text.WrapAnywhere
            textFormat: Text.PlainText
            font: DS.code
            color: DS.textPrimary
        }
        Text {
            Layout.topMargin: 4
            text: "Reason"
            font: DS.captionBold
            color: DS.textMuted
        }
        Text {
            objectName: "failureReason"
            Layout.fillWidth: true
            text: window.reason
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font: DS.callout
            color: DS.error
        }
        Button {
            objectName: "quitButton"
            Layout.topMargin: 10
            Layout.alignment: Qt.AlignRight
            text: "Quit"
            font: DS.captionBold
            onClicked: Qt.quit()
        }
    }
}
