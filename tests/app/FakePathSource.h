#pragma once

#include "Core/Network/NetworkMonitor.h"

// A path source the test drives: it reports `initial` when started and then
// whatever the test sends.
class FakePathSource : public NetworkPathSource {
public:
    explicit FakePathSource(NetworkPath initial) : m_initial(initial) {}
    void start() override { emit pathChanged(m_initial); }
    void send(const NetworkPath& path) { emit pathChanged(path); }

    static NetworkPath online(bool wifi = false, bool ethernet = false)
    {
        NetworkPath p;
        p.satisfied = true;
        p.usesWifi = wifi;
        p.usesEthernet = ethernet;
        return p;
    }
    static NetworkPath offline()
    {
        NetworkPath p;
        p.satisfied = false;
        return p;
    }

private:
    NetworkPath m_initial;
};
