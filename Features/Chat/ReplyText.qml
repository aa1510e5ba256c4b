import QtQuick
import Quorlin.Chat
import Quorlin.Shared

// Selectable rich text of a reply, as the renderer escaped and styled it. A link opens
// through the desktop only when it is http, https or mailto.
TextEdit {
    id: field

    readOnly: true
    selectByMouse: true
    persistentSelection: false
    activeFocusOnPress: false
    textFormat: TextEdit.RichText
    wrapMode: TextEdit.Wrap
    font.family: DS.fontFamily
    font.pixelSize: 15
    color: DS.textPrimary
    selectionColor: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.25)
    selectedTextColor: DS.textPrimary
    onLinkActivated: link => ReplyLinks.open(link)

    // Only text with a link asks for hover: every hover-aware item costs each frame.
    Loader {
        active: field.text.indexOf("<a href=") >= 0
        sourceComponent: HoverHandler {
            cursorShape: field.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
        }
    }
}
