#pragma once

#include "TelemetryEvent.h"

#include <QString>

// The facts stamped on every telemetry event, read once per run.
struct DeviceFacts {
    QString deviceModel;
    QString appVersion;
    QString osVersion;
    RAMTier ramTier = RAMTier::_8gb;

    static DeviceFacts current();

    // "a.b.c" from a kernel release such as "6.1.0-18-amd64"; missing parts read as 0.
    static QString osVersionFromKernelRelease(const QString& release);
    // The firmware's product name, or the fallback when it is empty.
    static QString deviceModelFrom(const QString& productName);

    static inline const QString fallbackDeviceModel = QStringLiteral("Linux PC");
};
