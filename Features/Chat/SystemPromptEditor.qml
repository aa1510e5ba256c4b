import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlin.Chat
import Quorlin.Shared

// The sheet's content: an explanation, the prompt in a monospaced editor, its character
// count and "Reset to Default"; "Cancel" and "Save" in the title bar.
Item {
    id: root
    objectName: "systemPromptEditor"

    required property SystemPromptEditorModel editor

    implicitWidth: 500
    implicitHeight: 400

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Title bar: cancellation on the left, confirmation on the right.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 44

            TextButton {
                objectName: "cancelButton"
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                label: "Cancel"
                onClicked: root.editor.cancel()
            }
            Text {
                anchors.centerIn: parent
                text: "Edit System Prompt"
                font.family: DS.fontFamily
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            TextButton {
                objectName: "saveButton"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                label: "Save"
                weight: Font.DemiBold
                tint: DS.accent
                onClicked: root.editor.save()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: explanation.implicitHeight + 32
            color: DS.backgroundSecondary

            ColumnLayout {
                id: explanation
                anchors.fill: parent
                anchors.margins: 16
                spacing: 8
                Text {
                    text: "System Prompt"
                    font.family: DS.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: DS.textPrimary
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "This prompt is sent at the start of every conversation to set the AI's behavior and personality."
                    font.family: DS.fontFamily
                    font.pixelSize: 13
                    color: DS.textMuted
                }
            }
        }

        ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 200
            Layout.margins: 12
            clip: true

            TextArea {
                id: field
                objectName: "promptField"
                text: root.editor.editedText
                onTextChanged: if (text !== root.editor.editedText) root.editor.editedText = text
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                font.family: DS.monoFontFamily
                font.pixelSize: 14
                color: DS.textPrimary
                selectionColor: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.3)
                selectedTextColor: DS.textPrimary
                background: Rectangle {
                    color: DS.backgroundPrimary
                }
                Component.onCompleted: forceActiveFocus()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: DS.border
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8

            Text {
                objectName: "characterCount"
                text: root.editor.characterCountText
                font.family: DS.fontFamily
                font.pixelSize: 12
                color: DS.textMuted
            }
            Item {
                Layout.fillWidth: true
            }
            TextButton {
                objectName: "resetButton"
                label: "Reset to Default"
                pixelSize: 13
                tint: DS.accent
                bordered: true
                onClicked: root.editor.reset()
            }
        }
    }

    component TextButton: Rectangle {
        id: button
        property string label
        property int weight: Font.Normal
        property int pixelSize: 14
        property color tint: DS.textPrimary
        property bool bordered: false
        signal clicked()

        implicitWidth: caption.implicitWidth + 20
        implicitHeight: caption.implicitHeight + 10
        radius: 6
        color: buttonArea.pressed ? DS.backgroundTertiary
             : buttonArea.containsMouse ? DS.backgroundSecondary : "transparent"
        border.width: bordered ? 1 : 0
        border.color: DS.border

        Text {
            id: caption
            anchors.centerIn: parent
            text: button.label
            font.family: DS.fontFamily
            font.pixelSize: button.pixelSize
            font.weight: button.weight
            color: button.tint
        }
        MouseArea {
            id: buttonArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: button.clicked()
        }
    }
}
