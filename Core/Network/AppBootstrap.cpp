#include "AppBootstrap.h"

#include "Core/Services/Console.h"

#include <QMetaObject>

// Placeholder until the backend link is built: no device id, no sign-in.
AppBootstrap& AppBootstrap::shared()
{
    static AppBootstrap* bootstrap = new AppBootstrap; // lives for the process
    return *bootstrap;
}

void AppBootstrap::initialize(std::function<void()> done)
{
    Console::line(QStringLiteral("[AppBootstrap] Backend link not available in this build; skipped"));
    QMetaObject::invokeMethod(this, [done = std::move(done)] { done(); }, Qt::QueuedConnection);
}
