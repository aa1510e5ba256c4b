#pragma once

#include <QObject>
#include <QVariant>
#include <QVariantMap>

// App-wide notifications: a name, an optional object and optional user info.
// Posting from any thread is allowed; observers connected with a context object
// receive the signal on that object's thread.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter& shared();

    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});

signals:
    void posted(const QString& name, const QVariant& object, const QVariantMap& userInfo);

private:
    NotificationCenter() = default;
};

// The names of the notifications the application posts.
namespace Notifications {
inline const QString networkStatusChanged = QStringLiteral("networkStatusChanged");
inline const QString authCompleted = QStringLiteral("authCompleted");
inline const QString idleTimeoutChanged = QStringLiteral("idleTimeoutChanged");
// The settings file cannot be read or written (UserDefaults::problem()).
inline const QString settingsProblemChanged = QStringLiteral("settingsProblemChanged");
} // namespace Notifications
