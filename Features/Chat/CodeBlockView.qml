import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// A code block: a dark panel with a header naming the language and a Copy button, over
// the code in an area that scrolls sideways; long lines never wrap.
Rectangle {
    id: panel

    property string language
    property string content
    property var theme
    readonly property alias codeArea: area
    signal copyRequested()

    implicitHeight: header.height + area.height
    radius: theme.codeCornerRadius
    color: theme.codeBackground

    Rectangle {
        id: header
        objectName: "codeHeader"
        width: parent.width
        height: headerRow.implicitHeight + 2 * panel.theme.codeHeaderPaddingV
        radius: panel.radius
        color: panel.theme.codeHeaderBackground
        // Square lower corners: only the panel's top is rounded.
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: panel.radius
            color: parent.color
        }

        Item {
            id: headerRow
            x: panel.theme.codeHeaderPaddingH
            y: panel.theme.codeHeaderPaddingV
            width: parent.width - 2 * panel.theme.codeHeaderPaddingH
            implicitHeight: Math.max(languageLabel.implicitHeight, copyButton.implicitHeight)

            Text {
                id: languageLabel
                objectName: "codeLanguage"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - copyButton.width - 8
                text: panel.language !== "" ? panel.language : "code"
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: DS.fontFamily
                font.pixelSize: panel.theme.codeHeaderSize
                font.weight: Font.Medium
                color: panel.theme.codeHeaderText
            }
            Item {
                id: copyButton
                objectName: "codeCopyButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: copyLabel.implicitWidth
                implicitHeight: copyLabel.implicitHeight
                Row {
                    id: copyLabel
                    spacing: 4
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: "doc.on.doc"
                        size: 12
                        color: panel.theme.codeHeaderText
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Copy"
                        textFormat: Text.PlainText
                        font.family: DS.fontFamily
                        font.pixelSize: panel.theme.codeHeaderSize
                        color: panel.theme.codeHeaderText
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -6
                    cursorShape: Qt.PointingHandCursor
                    onClicked: panel.copyRequested()
                }
            }
        }
    }

    Flickable {
        id: area
        objectName: "codeArea"
        y: header.height
        width: parent.width
        height: code.implicitHeight + 2 * panel.theme.codePadding
        clip: true
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: code.implicitWidth + 2 * panel.theme.codePadding
        contentHeight: height

        TextEdit {
            id: code
            objectName: "codeText"
            x: panel.theme.codePadding
            y: panel.theme.codePadding
            text: panel.content
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.NoWrap
            readOnly: true
            selectByMouse: true
            activeFocusOnPress: false
            font.family: panel.theme.monoFontFamily
            font.pixelSize: panel.theme.codeSize
            color: panel.theme.codeText
            selectionColor: "#264f78"
            selectedTextColor: panel.theme.codeText
        }
    }
}
