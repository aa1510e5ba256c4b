#pragma once

#include <QString>

// Counting and cutting text by user-perceived characters (extended grapheme
// clusters), so that an emoji built of several code points stays whole.
namespace Graphemes {

qsizetype count(const QString& text);
// The first `n` user-perceived characters of `text` (all of it when shorter).
QString prefix(const QString& text, qsizetype n);

} // namespace Graphemes
