#pragma once

#include <QObject>

#include <memory>

// One report of the machine's network path.
struct NetworkPath {
    bool satisfied = true; // the path is usable
    bool usesWifi = false;
    bool usesCellular = false;
    bool usesEthernet = false;
};

// Where path reports come from: the system, or a fake in tests. A source
// reports the current path once when started and then every change.
class NetworkPathSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;

    // The system's reachability (QNetworkInformation). With no backend
    // plugin it reports one connected path and nothing after.
    static std::unique_ptr<NetworkPathSource> system();

signals:
    void pathChanged(const NetworkPath& path);
};

// Watches the network path and announces every change between connected and
// not connected with the notification networkStatusChanged.
class NetworkMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(ConnectionType connectionType READ connectionType NOTIFY connectionTypeChanged)

public:
    enum class ConnectionType { wifi, cellular, ethernet, unknown };
    Q_ENUM(ConnectionType)

    // The first use creates it on the system source and starts monitoring.
    static NetworkMonitor& shared();
    // Makes shared() watch `source` instead of the system; only before its first use.
    static void useSourceForShared(std::unique_ptr<NetworkPathSource> source);

    // A monitor of its own on `source`; monitoring starts at once.
    explicit NetworkMonitor(std::unique_ptr<NetworkPathSource> source, QObject* parent = nullptr);
    ~NetworkMonitor() override;

    bool isConnected() const { return m_isConnected; }
    ConnectionType connectionType() const { return m_connectionType; }

    static QString caseName(ConnectionType type);

signals:
    void isConnectedChanged();
    void connectionTypeChanged();

private:
    void updateConnectionStatus(const NetworkPath& path);

    std::unique_ptr<NetworkPathSource> m_source;
    bool m_isConnected = true;
    ConnectionType m_connectionType = ConnectionType::unknown;
};

Q_DECLARE_METATYPE(NetworkPath)
