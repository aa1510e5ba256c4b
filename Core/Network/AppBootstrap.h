#pragma once

#include <QObject>

#include <functional>

// Prepares the backend link at launch: device id and anonymous sign-in.
class AppBootstrap : public QObject {
    Q_OBJECT
public:
    static AppBootstrap& shared();

    // Asynchronous, never fails. `done` runs on the main thread when the
    // bootstrap has finished (at once when it already ran in this process).
    void initialize(std::function<void()> done);

private:
    AppBootstrap() = default;
};
