/*
 * Keeps two on/off switches in atomics and mirrors them in UserDefaults. The constructor loads
 * both; after that a setter swaps the atomic, stores the value and emits its signal if the value
 * differed. Storing comes before the signal, so a slot that reads UserDefaults already finds the
 * new value.
 */
#include "PrivacyManager.h"

#include "Core/Services/Console.h"
#include "Core/Services/UserDefaults.h"

namespace {
const QString kPrivateModeKey = QStringLiteral("privacy_mode_enabled");
const QString kCloudProxyKey = QStringLiteral("use_cloud_proxy");

QString flag(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

PrivacyManager& PrivacyManager::shared()
{
    static PrivacyManager* manager = new PrivacyManager; // lives for the process
    return *manager;
}

PrivacyManager* PrivacyManager::createDetached(QObject* parent)
{
    auto* manager = new PrivacyManager;
    manager->setParent(parent);
    return manager;
}

PrivacyManager::PrivacyManager()
{
    // Only a stored Bool counts; anything else is as good as absent.
    const UserDefaults& defaults = UserDefaults::standard();
    m_isPrivateMode = defaults.isBool(kPrivateModeKey) ? defaults.boolValue(kPrivateModeKey) : false;
    // The fallbacks differ: with no stored Bool the proxy is on, while private mode is off.
    m_useCloudProxy = defaults.isBool(kCloudProxyKey) ? defaults.boolValue(kCloudProxyKey) : true;
    Console::line(QStringLiteral("[PrivacyManager] Initialized - Private: ") + flag(m_isPrivateMode) +
                  QStringLiteral(", CloudProxy: ") + flag(m_useCloudProxy));
}

void PrivacyManager::setPrivateMode(bool on)
{
    // exchange() returns the old value in the same atomic step. Setting true over true therefore
    // stores the value again but emits nothing.
    const bool changed = m_isPrivateMode.exchange(on) != on;
    UserDefaults::standard().setValue(kPrivateModeKey, on);
    Console::line(QStringLiteral("[PrivacyManager] Private mode: ") +
                  (on ? QStringLiteral("ON") : QStringLiteral("OFF")));
    if (changed)
        emit isPrivateModeChanged();
}

void PrivacyManager::setUseCloudProxy(bool on)
{
    const bool changed = m_useCloudProxy.exchange(on) != on;
    UserDefaults::standard().setValue(kCloudProxyKey, on);
    if (changed)
        emit useCloudProxyChanged();
}
