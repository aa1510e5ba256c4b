import QtQuick
import Quorlin.Shared

// One icon of the design, named by its symbol name (see Shared/SymbolIcons.cpp).
// Every name a view uses must be in that table; a test checks the views' names.
Text {
    property string symbol
    property real size: 17

    text: Symbols.glyph(symbol)
    font.family: Symbols.fontFamily
    font.pixelSize: size
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
