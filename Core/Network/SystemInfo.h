#pragma once

#include <QString>

// Facts about this machine and process, read from Linux's own sources.
namespace SystemInfo {

// Total physical memory in bytes (sysconf _SC_PHYS_PAGES × _SC_PAGESIZE).
quint64 physicalMemoryBytes();
// Resident size of this process in bytes (/proc/self/statm), 0 when unreadable.
quint64 residentMemoryBytes();
// The kernel release from uname(2), e.g. "6.1.0-18-amd64".
QString kernelRelease();
// The machine's model from the firmware (DMI /sys/class/dmi/id/product_name),
// empty when it cannot be read.
QString productName();

} // namespace SystemInfo
