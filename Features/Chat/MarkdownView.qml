import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// A reply's Markdown, one delegate per block. While the reply streams its text is
// re-parsed at most once a frame, and only the blocks that changed are redrawn.
Column {
    id: view

    required property MarkdownBlockModel blocks

    spacing: 0

    Repeater {
        model: view.blocks
        MarkdownBlockView {
            width: view.width
            theme: view.blocks.theme
            onCopyCodeRequested: view.blocks.copyCode(index)
        }
    }
}
