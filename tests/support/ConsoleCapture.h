#pragma once

#include "Core/Services/Console.h"

#include <QMutex>
#include <QStringList>

// Collects the console lines written while it lives.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& line) const;
    // Index of the first line equal to `line`, or -1.
    int indexOf(const QString& line) const;
    void clear();

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
    Console::Sink m_previous;
};
