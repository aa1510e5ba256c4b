#pragma once

#include <QtGlobal>

#include <functional>

// The machine's physical memory as the model hub and the import sheet read it: afresh at each
// use, in units of 2^30 bytes, unrounded.
namespace PhysicalMemory {

quint64 bytes();
double gib();
// Test seam: nullptr restores the real figure.
void setProvider(std::function<quint64()> provider);

} // namespace PhysicalMemory
