import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// One block of a reply with the theme's margins: quote bars and list indents on the
// left, then the block's own drawing.
Item {
    id: block

    required property int index
    required property int kind
    required property string text
    required property int level
    required property int quoteDepth
    required property int listDepth
    required property int listKind
    required property bool checked
    required property int number
    required property string language
    required property string code
    required property var header
    required property var rows
    required property var alignments
    required property string alt
    required property string url
    property var theme
    signal copyCodeRequested()

    readonly property int topMargin: index === 0 ? 0 : theme.topMargin(kind, level)
    readonly property int bottomMargin: theme.bottomMargin(kind, level)
    readonly property int quoteIndent: quoteDepth * (theme.quoteBarWidth + theme.quotePadding)
    readonly property int listIndent: kind === MarkdownBlock.ListItem ? Math.max(0, listDepth - 1) * 20 : 0

    implicitHeight: topMargin + body.height + bottomMargin

    Loader {
        active: block.quoteDepth > 0
        sourceComponent: Repeater {
            model: block.quoteDepth
            Rectangle {
                required property int index
                x: index * (block.theme.quoteBarWidth + block.theme.quotePadding)
                y: 0
                width: block.theme.quoteBarWidth
                height: block.height
                color: Qt.rgba(block.theme.accent.r, block.theme.accent.g, block.theme.accent.b,
                               block.theme.quoteBarOpacity)
            }
        }
    }

    Loader {
        id: body
        x: block.quoteIndent + block.listIndent
        y: block.topMargin
        width: block.width - x
        sourceComponent: {
            switch (block.kind) {
            case MarkdownBlock.ListItem: return listItem
            case MarkdownBlock.CodeBlock: return codeBlock
            case MarkdownBlock.Table: return table
            case MarkdownBlock.ThematicBreak: return thematicBreak
            case MarkdownBlock.Image: return image
            default: return richText
            }
        }
    }

    Component {
        id: richText
        ReplyText {
            objectName: "markdownText"
            text: block.text
            color: block.quoteDepth > 0 ? DS.textSecondary : DS.textPrimary
            font.pixelSize: block.kind === MarkdownBlock.Heading ? block.theme.headingSize(block.level)
                                                                 : block.theme.bodySize
            font.weight: block.kind === MarkdownBlock.Heading ? block.theme.headingWeight(block.level)
                                                              : Font.Normal
        }
    }

    Component {
        id: listItem
        Item {
            implicitHeight: Math.max(marker.implicitHeight, itemText.implicitHeight)
            Item {
                id: marker
                width: block.listKind === MarkdownBlock.Ordered ? Math.max(24, numberText.implicitWidth + 6) : 20
                implicitHeight: Math.max(numberText.implicitHeight, 22)
                Text {
                    id: numberText
                    visible: block.listKind !== MarkdownBlock.Task
                    text: block.listKind === MarkdownBlock.Ordered ? block.number + "." : "•"
                    textFormat: Text.PlainText
                    font.family: DS.fontFamily
                    font.pixelSize: block.theme.bodySize
                    color: block.quoteDepth > 0 ? DS.textSecondary : DS.textPrimary
                }
                SymbolIcon {
                    visible: block.listKind === MarkdownBlock.Task
                    y: 2
                    symbol: block.checked ? "checkmark.square.fill" : "square"
                    size: 16
                    color: block.checked ? DS.accent : DS.textMuted
                }
            }
            ReplyText {
                id: itemText
                objectName: "markdownText"
                x: marker.width
                width: parent.width - x
                text: block.text
                color: block.quoteDepth > 0 ? DS.textSecondary : DS.textPrimary
                font.pixelSize: block.theme.bodySize
            }
        }
    }

    Component {
        id: codeBlock
        CodeBlockView {
            language: block.language
            content: block.code
            theme: block.theme
            onCopyRequested: block.copyCodeRequested()
        }
    }

    Component {
        id: table
        MarkdownTable {
            header: block.header
            rows: block.rows
            alignments: block.alignments
            theme: block.theme
        }
    }

    Component {
        id: thematicBreak
        Rectangle {
            implicitHeight: block.theme.breakThickness
            color: block.theme.border
        }
    }

    Component {
        id: image
        // A picture in a reply is never fetched: its text and its address stand for it.
        Row {
            objectName: "markdownImage"
            spacing: 6
            SymbolIcon {
                symbol: "photo"
                size: 16
                color: DS.textMuted
            }
            Text {
                width: block.width - block.quoteIndent - 22
                text: (block.alt !== "" ? block.alt : "Image") + (block.url !== "" ? " (" + block.url + ")" : "")
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                font.family: DS.fontFamily
                font.pixelSize: 14
                color: DS.textSecondary
            }
        }
    }
}
