#include "DeviceFacts.h"

#include "SystemInfo.h"

#include <QRegularExpression>

#ifndef QUORLIN_VERSION
#define QUORLIN_VERSION "1.0.0"
#endif

DeviceFacts DeviceFacts::current()
{
    DeviceFacts facts;
    // Hardware model: the DMI product name (/sys/class/dmi/id/product_name).
    facts.deviceModel = deviceModelFrom(SystemInfo::productName());
    // App version: the project's version, set by the build (QUORLIN_VERSION).
    facts.appVersion = QStringLiteral(QUORLIN_VERSION);
    // OS version: the kernel release from uname(2), as "a.b.c".
    facts.osVersion = osVersionFromKernelRelease(SystemInfo::kernelRelease());
    // RAM tier: physical memory from sysconf(_SC_PHYS_PAGES × _SC_PAGESIZE).
    facts.ramTier = ramTierFor(SystemInfo::physicalMemoryBytes());
    return facts;
}

QString DeviceFacts::osVersionFromKernelRelease(const QString& release)
{
    static const QRegularExpression leading(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const QRegularExpressionMatch m = leading.match(release);
    auto part = [&m](int i) {
        const QString text = m.captured(i);
        return text.isEmpty() ? QStringLiteral("0") : QString::number(text.toULongLong());
    };
    if (!m.hasMatch())
        return QStringLiteral("0.0.0");
    return part(1) + u'.' + part(2) + u'.' + part(3);
}

QString DeviceFacts::deviceModelFrom(const QString& productName)
{
    const QString trimmed = productName.trimmed();
    return trimmed.isEmpty() ? fallbackDeviceModel : trimmed;
}
