/*
 * Turns icon names into one-character strings that show as icons when drawn in one particular
 * font. The name goes through a fixed table to a code point, and the code point is then encoded as
 * a QString. The two functions belong together: a string from the lookup is only an icon when the
 * text showing it uses the family returned beside it. Nothing here loads the font or checks that
 * it is installed. The table is the only state, and it is not changed once built.
 */
#include "SymbolIcons.h"

#include <QHash>

namespace SymbolIcons {

// Text that shows a glyph must be set in this family. The table's codes lie in Unicode's private
// use area (U+E000 to U+F8FF), where no character has a standard meaning, so in another font the
// same code draws a missing-character box or some unrelated picture. The name has to match the
// family name recorded in the font itself, not its file name.
QString fontFamily()
{
    return QStringLiteral("Material Design Icons");
}

// The hash is a function-local static: it is built on the first call, later calls only read it,
// and C++ guarantees that concurrent first calls build it once. Names match exactly, including
// case and every dot, so "trash.fill" needs its own row beside "trash". Several names may share a
// code, as "cpu" and "cpu.fill" both give 0xF61A, so a glyph cannot be turned back into a name.
// The codes belong to the font build named below; another build needs each of them checked again.
QString glyph(const QString& symbolName)
{
    // Code points of the font as Debian ships it (fonts-materialdesignicons-webfont).
    static const QHash<QString, char32_t> table = {
        {QStringLiteral("airplane"), 0xF01D},                                // airplane
        {QStringLiteral("arrow.clockwise"), 0xF450},                         // refresh
        {QStringLiteral("arrow.down"), 0xF045},                              // arrow-down
        {QStringLiteral("arrow.down.circle"), 0xF048},                       // arrow-down-bold-circle-outline
        {QStringLiteral("arrow.down.circle.fill"), 0xF047},                  // arrow-down-bold-circle
        {QStringLiteral("arrow.up"), 0xF05D},                                // arrow-up
        {QStringLiteral("arrow.up.forward"), 0xF05C},                        // arrow-top-right
        {QStringLiteral("bolt.fill"), 0xF241},                               // flash
        {QStringLiteral("brain.head.profile"), 0xF336},                      // lightbulb-outline
        {QStringLiteral("bubble.left.and.bubble.right"), 0xF28C},            // forum
        {QStringLiteral("bubble.left.fill"), 0xF361},                        // message
        {QStringLiteral("camera.fill"), 0xF100},                             // camera
        {QStringLiteral("checkmark"), 0xF12C},                               // check
        {QStringLiteral("checkmark.seal.fill"), 0xF5E0},                     // check-circle
        {QStringLiteral("chevron.down"), 0xF140},                            // chevron-down
        {QStringLiteral("chevron.left"), 0xF141},                            // chevron-left
        {QStringLiteral("chevron.left.forwardslash.chevron.right"), 0xF174}, // code-tags
        {QStringLiteral("chevron.right"), 0xF142},                           // chevron-right
        {QStringLiteral("chevron.up.chevron.down"), 0xF54F},                 // unfold-more
        {QStringLiteral("cpu"), 0xF61A},                                     // chip
        {QStringLiteral("cpu.fill"), 0xF61A},                                // chip
        {QStringLiteral("cube.fill"), 0xF1A6},                               // cube
        {QStringLiteral("doc.fill"), 0xF214},                                // file
        {QStringLiteral("doc.plaintext.fill"), 0xF219},                      // file-document
        {QStringLiteral("doc.text"), 0xF21A},                                // file-document-box
        {QStringLiteral("doc.text.fill"), 0xF219},                           // file-document
        {QStringLiteral("doc.text.viewfinder"), 0xF21E},                     // file-find
        {QStringLiteral("doc.zipper"), 0xF5C4},                              // zip-box
        {QStringLiteral("envelope"), 0xF1F0},                                // email-outline
        {QStringLiteral("exclamationmark.triangle.fill"), 0xF026},           // alert
        {QStringLiteral("eye.fill"), 0xF208},                                // eye
        {QStringLiteral("film.fill"), 0xF230},                               // filmstrip
        {QStringLiteral("folder.fill"), 0xF24B},                             // folder
        {QStringLiteral("gearshape"), 0xF493},                               // settings
        {QStringLiteral("globe"), 0xF59F},                                   // web
        {QStringLiteral("heart.fill"), 0xF2D1},                              // heart
        {QStringLiteral("info.circle"), 0xF2FD},                             // information-outline
        {QStringLiteral("key"), 0xF306},                                     // key
        {QStringLiteral("lightbulb"), 0xF335},                               // lightbulb
        {QStringLiteral("lightbulb.fill"), 0xF335},                          // lightbulb
        {QStringLiteral("list.bullet.rectangle.fill"), 0xF279},              // format-list-bulleted
        {QStringLiteral("lock.shield"), 0xF483},                             // security
        {QStringLiteral("lock.shield.fill"), 0xF483},                        // security
        {QStringLiteral("magnifyingglass"), 0xF349},                         // magnify
        {QStringLiteral("memorychip"), 0xF35B},                              // memory
        {QStringLiteral("mountain.2.fill"), 0xF2F5},                         // image-filter-hdr
        {QStringLiteral("paintpalette.fill"), 0xF3D8},                       // palette
        {QStringLiteral("person.2.fill"), 0xF00E},                           // account-multiple
        {QStringLiteral("person.fill"), 0xF004},                             // account
        {QStringLiteral("photo.badge.plus"), 0xF2EB},                        // image-area
        {QStringLiteral("photo.fill"), 0xF2E9},                              // image
        {QStringLiteral("photo.on.rectangle"), 0xF2F9},                      // image-multiple
        {QStringLiteral("plus"), 0xF415},                                    // plus
        {QStringLiteral("plus.circle.fill"), 0xF417},                        // plus-circle
        {QStringLiteral("questionmark.circle.fill"), 0xF2D7},                // help-circle
        {QStringLiteral("rectangle.fill.on.rectangle.angled.fill"), 0xF428}, // presentation
        {QStringLiteral("square.and.pencil"), 0xF3ED},                       // pencil-box-outline
        {QStringLiteral("square.grid.2x2"), 0xF570},                         // view-grid
        {QStringLiteral("stop.fill"), 0xF4DB},                               // stop
        {QStringLiteral("tablecells.fill"), 0xF4EB},                         // table
        {QStringLiteral("text.alignleft"), 0xF262},                          // format-align-left
        {QStringLiteral("textformat"), 0xF284},                              // format-text
        {QStringLiteral("timer"), 0xF51B},                                   // timer
        {QStringLiteral("trash"), 0xF1C0},                                   // delete
        {QStringLiteral("trash.fill"), 0xF1C0},                              // delete
        {QStringLiteral("waveform"), 0xF430},                                // pulse
        {QStringLiteral("wifi"), 0xF5A9},                                    // wifi
        {QStringLiteral("wifi.slash"), 0xF5AA},                              // wifi-off
        {QStringLiteral("xmark"), 0xF156},                                   // close
        {QStringLiteral("xmark.circle.fill"), 0xF159},                       // close-circle
    };
    // One lookup serves both the test and the read. Reading with value() instead would give 0 for
    // an unknown name, and that would become a string holding a NUL character rather than an empty
    // one. A caller can therefore test the result with isEmpty().
    const auto found = table.constFind(symbolName);
    if (found == table.constEnd())
        return {};
    // Copied into a local because fromUcs4 takes a pointer to code points. The length of 1 has to
    // be passed with it: by default the function reads on until it meets a zero, and a single
    // variable has no terminator after it.
    const char32_t codePoint = *found;
    // For "trash" the code 0xF1C0 is below 0x10000, so the result is a single UTF-16 unit. A code
    // from 0x10000 up would also work here but would come out as a surrogate pair of size 2, so
    // callers should treat the result as text and not as one QChar.
    return QString::fromUcs4(&codePoint, 1);
}

} // namespace SymbolIcons
