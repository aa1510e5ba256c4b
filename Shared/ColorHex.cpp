/*
 * Turns loosely written hex colour text into a QColor. The text is trimmed at both ends, then
 * scanned into one number, while its length in visible characters separately decides how that
 * number is split into channels. Lengths other than 3, 6 and 8 leave the opaque black defaults.
 */
#include "ColorHex.h"

#include <QChar>
#include <QTextBoundaryFinder>

namespace {

bool isAlphanumeric(char32_t c)
{
    return QChar::isLetterOrNumber(c) || QChar::isMark(c);
}

// Drops every non-alphanumeric code point from both ends ("#", blanks, punctuation).
QString trimmedToAlphanumerics(const QString& text)
{
    // Whole code points are needed, since half of a surrogate pair would not classify as a letter.
    const QList<uint> codes = text.toUcs4();
    qsizetype first = 0;
    qsizetype last = codes.size();
    while (first < last && !isAlphanumeric(codes[first]))
        ++first;
    while (last > first && !isAlphanumeric(codes[last - 1]))
        --last;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codes.constData() + first), last - first);
}

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Reads an optional 0x/0X prefix and then hex digits for as long as they
// last; anything that does not start that way reads as 0.
quint64 scanHex(const QString& text)
{
    qsizetype i = 0;
    // The prefix counts only with a hex digit after it; a bare "0x" is scanned as the digit 0 and
    // stops at the x.
    if (text.size() >= 3 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X') && hexDigit(text[2]) >= 0)
        i = 2;
    quint64 value = 0;
    for (; i < text.size(); ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0)
            break;
        // Another shift would push set bits out of the top, so sixteen significant digits are the
        // most that fit.
        if (value > (~quint64(0) >> 4))
            return ~quint64(0); // saturates like an overflowing scan
        value = (value << 4) | quint64(d);
    }
    return value;
}

qsizetype graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // The finder returns -1 once past the end, which also makes empty text count as 0.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

} // namespace

QColor colorFromHex(const QString& hex)
{
    const QString trimmed = trimmedToAlphanumerics(hex);
    const quint64 v = scanHex(trimmed);
    int a = 255, r = 0, g = 0, b = 0;
    // The count covers the whole trimmed text, prefix included: "0xff00" has six characters and
    // value 0xff00, giving pure green.
    switch (graphemeCount(trimmed)) {
    case 3:
        // Multiplying by 17 doubles a hex digit: a becomes aa, 10 * 17 = 170.
        r = int((v >> 8) * 17 & 0xff);
        g = int(((v >> 4) & 15) * 17);
        b = int((v & 15) * 17);
        break;
    case 6:
        r = int((v >> 16) & 255);
        g = int((v >> 8) & 255);
        b = int(v & 255);
        break;
    case 8:
        a = int((v >> 24) & 255);
        r = int((v >> 16) & 255);
        g = int((v >> 8) & 255);
        b = int(v & 255);
        break;
    default:
        break;
    }
    return QColor::fromRgb(r, g, b, a);
}
