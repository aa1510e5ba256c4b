import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// A reply's Markdown, one delegate per block. While the reply streams its text is
// re-parsed at most once a frame, and only the blocks that changed are redrawn.
Column {
    id: view

    property string text
    property bool streaming: false
    readonly property alias blocks: blockModel

    spacing: 0

    MarkdownBlockModel {
        id: blockModel
        text: view.text
    }
    // The last fragment shows at once when the reply completes.
    onStreamingChanged: if (!streaming) blockModel.flush()

    Repeater {
        model: blockModel
        MarkdownBlockView {
            width: view.width
            theme: blockModel.theme
            onCopyCodeRequested: blockModel.copyCode(index)
        }
    }
}
