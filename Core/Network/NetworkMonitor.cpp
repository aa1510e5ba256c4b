/*
 * Turns network reports into a connected flag and a connection type, and announces their changes.
 * A source emits pathChanged, the monitor's constructor routes that signal through an event queue
 * to updateConnectionStatus, and that method stores both new values before it emits anything, so a
 * listener reads a matching pair. The shared monitor is built on first use, from a source handed
 * over beforehand or else from the system one.
 */
#include "NetworkMonitor.h"

#include "Core/Services/Console.h"
#include "Core/Services/NotificationCenter.h"

#include <QMetaObject>
#include <QNetworkInformation>
#include <QPointer>

namespace {

// The system source: QNetworkInformation's reachability and transport medium.
class SystemPathSource : public NetworkPathSource {
public:
    void start() override
    {
        // Some backends can be loaded but not report reachability: they
        // count as no backend at all.
        const bool loaded =
            QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
        // Qt owns this single instance, so the pointer is only borrowed. When it is null, the
        // default path sent below counts as connected with no known medium.
        m_info = loaded ? QNetworkInformation::instance() : nullptr;
        if (!m_info) {
            emit pathChanged(NetworkPath{});
            return;
        }
        connect(m_info, &QNetworkInformation::reachabilityChanged, this,
                [this] { emit pathChanged(current()); });
        connect(m_info, &QNetworkInformation::transportMediumChanged, this,
                [this] { emit pathChanged(current()); });
        emit pathChanged(current());
    }

private:
    NetworkPath current() const
    {
        NetworkPath path;
        switch (m_info->reachability()) {
        case QNetworkInformation::Reachability::Disconnected:
        case QNetworkInformation::Reachability::Local:
            path.satisfied = false; // no route beyond this machine or its link
            break;
        case QNetworkInformation::Reachability::Unknown: // the backend cannot tell: assume usable
        case QNetworkInformation::Reachability::Site:
        case QNetworkInformation::Reachability::Online:
            path.satisfied = true;
            break;
        }
        // At most one medium flag is set here. A medium without a case of its own leaves all three
        // false, which the monitor turns into the type unknown.
        switch (m_info->transportMedium()) {
        case QNetworkInformation::TransportMedium::WiFi:
            path.usesWifi = true;
            break;
        case QNetworkInformation::TransportMedium::Cellular:
            path.usesCellular = true;
            break;
        case QNetworkInformation::TransportMedium::Ethernet:
            path.usesEthernet = true;
            break;
        default:
            break;
        }
        return path;
    }

    QNetworkInformation* m_info = nullptr;
};

// Holds a source between useSourceForShared and the first shared(). Being a static inside a
// function, it is constructed on first call, so it can be used even while other globals are still
// being initialised.
std::unique_ptr<NetworkPathSource>& pendingSharedSource()
{
    static std::unique_ptr<NetworkPathSource> source;
    return source;
}

} // namespace

std::unique_ptr<NetworkPathSource> NetworkPathSource::system()
{
    return std::make_unique<SystemPathSource>();
}

NetworkMonitor& NetworkMonitor::shared()
{
    // Runs once, so a source set after the first call stays in the slot unread. The monitor is
    // never deleted, so its destructor does not run at exit.
    static NetworkMonitor* monitor =
        new NetworkMonitor(pendingSharedSource() ? std::move(pendingSharedSource())
                                                 : NetworkPathSource::system()); // lives for the process
    return *monitor;
}

void NetworkMonitor::useSourceForShared(std::unique_ptr<NetworkPathSource> source)
{
    pendingSharedSource() = std::move(source);
}

NetworkMonitor::NetworkMonitor(std::unique_ptr<NetworkPathSource> source, QObject* parent)
    : QObject(parent), m_source(std::move(source))
{
    // Lets a NetworkPath be copied into a queued signal delivery when a source emits from another
    // thread.
    qRegisterMetaType<NetworkPath>();
    // Reports reach the monitor through the main thread's event queue, never
    // inside the source's own call; a report that arrives after the monitor
    // is gone does nothing.
    QPointer<NetworkMonitor> self(this);
    connect(m_source.get(), &NetworkPathSource::pathChanged, this, [self](const NetworkPath& path) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, path] {
                if (self)
                    self->updateConnectionStatus(path);
            },
            Qt::QueuedConnection);
    });
    // Must come after the connection above: the system source emits its first report inside
    // start(), and without a receiver that report would be lost.
    m_source->start();
}

NetworkMonitor::~NetworkMonitor() = default;

QString NetworkMonitor::caseName(ConnectionType type)
{
    switch (type) {
    case ConnectionType::wifi:
        return QStringLiteral("wifi");
    case ConnectionType::cellular:
        return QStringLiteral("cellular");
    case ConnectionType::ethernet:
        return QStringLiteral("ethernet");
    case ConnectionType::unknown:
        return QStringLiteral("unknown");
    }
    // Reached only by a value outside the enum.
    return {};
}

// When several media are flagged, Wi-Fi wins over cellular and cellular over ethernet. For
// example, from the initial state (connected, unknown), a satisfied Wi-Fi report emits
// connectionTypeChanged alone; an unsatisfied report without a medium then emits both signals and
// posts the notification with isConnected false.
void NetworkMonitor::updateConnectionStatus(const NetworkPath& path)
{
    const bool wasConnected = m_isConnected;
    m_isConnected = path.satisfied;

    ConnectionType type = ConnectionType::unknown;
    if (path.usesWifi)
        type = ConnectionType::wifi;
    else if (path.usesCellular)
        type = ConnectionType::cellular;
    else if (path.usesEthernet)
        type = ConnectionType::ethernet;
    const bool typeChanged = type != m_connectionType;
    m_connectionType = type;

    if (typeChanged)
        emit connectionTypeChanged();
    // A change of medium while the connection stays up, or stays down, ends here without a log
    // line or notification.
    if (m_isConnected == wasConnected)
        return;
    emit isConnectedChanged();
    if (m_isConnected)
        Console::line(QStringLiteral("[NetworkMonitor] 📶 Internet connected (") + caseName(m_connectionType) +
                      u')');
    else
        Console::line(QStringLiteral("[NetworkMonitor] 📴 Internet disconnected"));
    NotificationCenter::shared().post(Notifications::networkStatusChanged, {},
                                      {{QStringLiteral("isConnected"), m_isConnected}});
}
