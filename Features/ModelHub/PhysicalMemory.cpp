/*
 * Answers how much memory the machine has, from an installed replacement when there is one and
 * otherwise from the system.
 */
#include "PhysicalMemory.h"

#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Network/SystemInfo.h"

namespace PhysicalMemory {

namespace {
std::function<quint64()>& provider()
{
    static std::function<quint64()> installed;
    return installed;
}
} // namespace

quint64 bytes()
{
    return provider() ? provider()() : SystemInfo::physicalMemoryBytes();
}

double gib()
{
    return double(bytes()) / (1024.0 * 1024.0 * 1024.0);
}

void setProvider(std::function<quint64()> replacement)
{
    // The image service's download check reads the same figure.
    ImageGenerationManager::setPhysicalMemoryProvider(replacement);
    // Moved only now, since the call above still needs the replacement intact.
    provider() = std::move(replacement);
}

} // namespace PhysicalMemory
