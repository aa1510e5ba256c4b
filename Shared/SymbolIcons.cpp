#include "SymbolIcons.h"

#include <QHash>

namespace SymbolIcons {

QString fontFamily()
{
    return QStringLiteral("Material Design Icons");
}

QString glyph(const QString& symbolName)
{
    // Code points of the font as Debian ships it (fonts-materialdesignicons-webfont).
    static const QHash<QString, char32_t> table = {
        {QStringLiteral("person.fill"), 0xF004},                        // account
        {QStringLiteral("person.2.fill"), 0xF00E},                      // account-multiple
        {QStringLiteral("heart.fill"), 0xF2D1},                         // heart
        {QStringLiteral("lightbulb.fill"), 0xF335},                     // lightbulb
        {QStringLiteral("folder.fill"), 0xF24B},                        // folder
        {QStringLiteral("brain.head.profile"), 0xF336},                 // lightbulb-outline
        {QStringLiteral("chevron.left"), 0xF141},                       // chevron-left
        {QStringLiteral("plus"), 0xF415},                               // plus
        {QStringLiteral("plus.circle.fill"), 0xF417},                   // plus-circle
        {QStringLiteral("trash"), 0xF1C0},                              // delete
        {QStringLiteral("arrow.clockwise"), 0xF450},                    // refresh
        {QStringLiteral("arrow.counterclockwise"), 0xF465},             // rotate-left
        {QStringLiteral("arrow.down.circle"), 0xF048},                  // arrow-down-bold-circle-outline
        {QStringLiteral("arrow.forward.circle.fill"), 0xF056},          // arrow-right-bold-circle
        {QStringLiteral("arrow.up.left.and.arrow.down.right"), 0xF616}, // arrow-expand
        {QStringLiteral("checkmark"), 0xF12C},                          // check
        {QStringLiteral("checkmark.square.fill"), 0xF132},              // checkbox-marked
        {QStringLiteral("chevron.down"), 0xF140},                       // chevron-down
        {QStringLiteral("doc.on.doc"), 0xF18F},                         // content-copy
        {QStringLiteral("photo"), 0xF2E9},                              // image
        {QStringLiteral("square"), 0xF131},                             // checkbox-blank-outline
        {QStringLiteral("square.and.arrow.up"), 0xF207},                // export
        {QStringLiteral("stop.fill"), 0xF4DB},                          // stop
    };
    const auto found = table.constFind(symbolName);
    if (found == table.constEnd())
        return {};
    const char32_t codePoint = *found;
    return QString::fromUcs4(&codePoint, 1);
}

} // namespace SymbolIcons
