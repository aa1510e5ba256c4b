#pragma once

#include <QString>

// The design names its icons by platform symbol names; here they are glyphs
// of the Material Design Icons font, through this one table.
namespace SymbolIcons {

QString fontFamily();
// The glyph for a symbol name; empty for a name the table lacks.
QString glyph(const QString& symbolName);

} // namespace SymbolIcons
