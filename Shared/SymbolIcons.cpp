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
        {QStringLiteral("person.fill"), 0xF004},                   // account
        {QStringLiteral("person.2.fill"), 0xF00E},                 // account-multiple
        {QStringLiteral("heart.fill"), 0xF2D1},                    // heart
        {QStringLiteral("lightbulb.fill"), 0xF335},                // lightbulb
        {QStringLiteral("folder.fill"), 0xF24B},                   // folder
        {QStringLiteral("brain.head.profile"), 0xF336},            // lightbulb-outline
        {QStringLiteral("chevron.left"), 0xF141},                  // chevron-left
        {QStringLiteral("plus"), 0xF415},                          // plus
        {QStringLiteral("plus.circle.fill"), 0xF417},              // plus-circle
        {QStringLiteral("trash"), 0xF1C0},                         // delete
        {QStringLiteral("square.and.pencil"), 0xF3ED},             // pencil-box-outline
        {QStringLiteral("magnifyingglass"), 0xF349},               // magnify
        {QStringLiteral("xmark.circle.fill"), 0xF159},             // close-circle
        {QStringLiteral("gearshape"), 0xF493},                     // settings
        {QStringLiteral("trash.fill"), 0xF1C0},                    // delete
        {QStringLiteral("exclamationmark.triangle.fill"), 0xF026}, // alert
        {QStringLiteral("xmark"), 0xF156},                         // close
        {QStringLiteral("wifi"), 0xF5A9},                          // wifi
        {QStringLiteral("wifi.slash"), 0xF5AA},                    // wifi-off
        {QStringLiteral("cpu"), 0xF61A},                           // chip
        {QStringLiteral("cpu.fill"), 0xF61A},                      // chip
        {QStringLiteral("lock.shield.fill"), 0xF483},              // security
        {QStringLiteral("lock.shield"), 0xF483},                   // security
        {QStringLiteral("bolt.fill"), 0xF241},                     // flash
        {QStringLiteral("arrow.down.circle.fill"), 0xF047},        // arrow-down-bold-circle
        {QStringLiteral("chevron.right"), 0xF142},                 // chevron-right
        {QStringLiteral("square.grid.2x2"), 0xF570},               // view-grid
        {QStringLiteral("arrow.down"), 0xF045},                    // arrow-down
        {QStringLiteral("checkmark"), 0xF12C},                     // check
        {QStringLiteral("arrow.clockwise"), 0xF450},               // refresh
        {QStringLiteral("bubble.left.fill"), 0xF361},              // message
        {QStringLiteral("timer"), 0xF51B},                         // timer
        {QStringLiteral("chevron.up.chevron.down"), 0xF54F},       // unfold-more
        {QStringLiteral("info.circle"), 0xF2FD},                   // information-outline
        {QStringLiteral("arrow.up.forward"), 0xF05C},              // arrow-top-right
        {QStringLiteral("checkmark.seal.fill"), 0xF5E0},           // check-circle
        {QStringLiteral("key"), 0xF306},                           // key
        {QStringLiteral("memorychip"), 0xF35B},                    // memory
    };
    const auto found = table.constFind(symbolName);
    if (found == table.constEnd())
        return {};
    const char32_t codePoint = *found;
    return QString::fromUcs4(&codePoint, 1);
}

} // namespace SymbolIcons
