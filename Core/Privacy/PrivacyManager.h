#pragma once

#include <QObject>

#include <atomic>

// The user's persisted privacy switches. Read from any thread, assigned on
// the main thread.
class PrivacyManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPrivateMode READ isPrivateMode WRITE setPrivateMode NOTIFY isPrivateModeChanged)
    Q_PROPERTY(bool useCloudProxy READ useCloudProxy WRITE setUseCloudProxy NOTIFY useCloudProxyChanged)

public:
    static PrivacyManager& shared();

    bool isPrivateMode() const { return m_isPrivateMode.load(); }
    void setPrivateMode(bool on);
    bool useCloudProxy() const { return m_useCloudProxy.load(); }
    void setUseCloudProxy(bool on);

    // For tests: a manager that reads the stored switches afresh, as a new launch would.
    static PrivacyManager* createDetached(QObject* parent);

signals:
    void isPrivateModeChanged();
    void useCloudProxyChanged();

private:
    PrivacyManager();

    std::atomic<bool> m_isPrivateMode{false};
    std::atomic<bool> m_useCloudProxy{true};
};
