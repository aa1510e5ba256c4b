/*
 * Asks the system afresh on each call and caches nothing; a failed read gives 0 or an empty
 * string.
 */
#include "SystemInfo.h"

#include <QFile>

#include <sys/utsname.h>
#include <unistd.h>

namespace SystemInfo {

quint64 physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which the unsigned casts below would turn into a huge number.
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<quint64>(pages) * static_cast<quint64>(pageSize);
}

quint64 residentMemoryBytes()
{
    // statm: size resident shared text lib data dt, in pages.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return 0;
    bool ok = false;
    // The second field is the resident size: 2560 pages of 4096 bytes give 10485760.
    const quint64 pages = fields[1].toULongLong(&ok);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return ok && pageSize > 0 ? pages * static_cast<quint64>(pageSize) : 0;
}

QString kernelRelease()
{
    utsname u{};
    if (uname(&u) != 0)
        return {};
    return QString::fromUtf8(u.release);
}

QString productName()
{
    QFile file(QStringLiteral("/sys/class/dmi/id/product_name"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The kernel ends the value with a newline, which trimmed() removes.
    return QString::fromUtf8(file.read(256)).trimmed();
}

} // namespace SystemInfo
