#pragma once

#include <QByteArray>

// JSON written with single quotes, for readable literals in tests.
inline QByteArray j(const char* text)
{
    QByteArray b(text);
    b.replace('\'', '"');
    return b;
}
