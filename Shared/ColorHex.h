#pragma once

#include <QColor>
#include <QString>

// Turns a colour text such as "#10a37f", "fff" or "80ff0000" (alpha first)
// into a colour. Never fails: text it cannot read gives opaque black.
QColor colorFromHex(const QString& hex);
