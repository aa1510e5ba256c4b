/*
 * Replaces the console sink with one that stores lines under a mutex, so they can be written and
 * read on different threads. The destructor restores the earlier sink, so nested captures must end
 * in reverse order.
 */
#include "ConsoleCapture.h"

ConsoleCapture::ConsoleCapture()
{
    m_previous = Console::setSink([this](const QString& line) {
        QMutexLocker lock(&m_mutex);
        m_lines.append(line);
    });
}

ConsoleCapture::~ConsoleCapture()
{
    Console::setSink(m_previous);
}

QStringList ConsoleCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

bool ConsoleCapture::contains(const QString& line) const
{
    return indexOf(line) >= 0;
}

int ConsoleCapture::indexOf(const QString& line) const
{
    QMutexLocker lock(&m_mutex);
    return static_cast<int>(m_lines.indexOf(line));
}

void ConsoleCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}
