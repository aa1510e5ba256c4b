/*
 * Forwards both calls to SymbolIcons, so QML and C++ share one table.
 */
#include "Symbols.h"

#include "SymbolIcons.h"

QString Symbols::fontFamily() const
{
    return SymbolIcons::fontFamily();
}

QString Symbols::glyph(const QString& symbolName) const
{
    return SymbolIcons::glyph(symbolName);
}
