#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class AppState;
class ObjectStore;
class QAbstractItemModel;
class QQmlApplicationEngine;
class QQuickWindow;

// The application: owns the app state and the object store, opens the window
// and runs the launch sequence each time a window's content is shown.
class QuorlinApp : public QObject {
    Q_OBJECT
public:
    ~QuorlinApp() override;

    // Creates the app state, then opens the store at `storePath`. None (and
    // `error` set to the store's error) when the store cannot be opened.
    static std::unique_ptr<QuorlinApp> create(const QString& storePath, QString* error);

    AppState* appState() const { return m_appState; }
    QQmlApplicationEngine& engine();

    // Opens one more window showing the root layout; its launch sequence
    // starts as soon as the window is shown. None when the view failed to load.
    QQuickWindow* openWindow();

    // The launch sequence; `done`, when given, runs on the main thread after its last step.
    void initializeApp(std::function<void()> done = {});

    // Names, style and fonts of the running application; call once the
    // application object exists and before the first window opens.
    static void configureApplication();

    // The program: runs the event loop and returns the exit status.
    static int run(int argc, char* argv[]);

signals:
    // A launch sequence has run to its end.
    void launchFinished();

private:
    QuorlinApp();
    void initializeBackend(std::function<void()> done);
    void finishLaunch();

    AppState* m_appState = nullptr;
    std::unique_ptr<ObjectStore> m_store;
    QAbstractItemModel* m_conversations = nullptr;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
};
