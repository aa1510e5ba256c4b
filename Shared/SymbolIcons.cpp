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
        {QStringLiteral("person.fill"), 0xF004},        // account
        {QStringLiteral("person.2.fill"), 0xF00E},      // account-multiple
        {QStringLiteral("heart.fill"), 0xF2D1},         // heart
        {QStringLiteral("lightbulb.fill"), 0xF335},     // lightbulb
        {QStringLiteral("folder.fill"), 0xF24B},        // folder
        {QStringLiteral("brain.head.profile"), 0xF336}, // lightbulb-outline
        {QStringLiteral("chevron.left"), 0xF141},       // chevron-left
        {QStringLiteral("plus"), 0xF415},               // plus
        {QStringLiteral("plus.circle.fill"), 0xF417},   // plus-circle
        {QStringLiteral("trash"), 0xF1C0},              // delete
    };
    const auto found = table.constFind(symbolName);
    if (found == table.constEnd())
        return {};
    const char32_t codePoint = *found;
    return QString::fromUcs4(&codePoint, 1);
}

} // namespace SymbolIcons
