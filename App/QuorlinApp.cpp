/*
 * Builds the application's long-lived objects, opens windows on them and runs an asynchronous
 * launch sequence. Control goes from run through create and openWindow into the event loop, and a
 * window becoming visible starts initializeApp. That chains keychain preload, backend start and
 * model fetch, each step starting from the previous one's callback, and finishLaunch closes it.
 * The windows share one QML engine, one app state and one conversation list.
 */
#include "QuorlinApp.h"

#include "App/AppChatState.h"
#include "App/AppState.h"
#include "App/ObjectStore.h"
#include "App/StoreFailure.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/ImageGen/ImageGenerationManager.h"
#include "Core/Memory/EngineModelRunner.h"
#include "Core/Memory/MemoryExtractionAgent.h"
#include "Core/Network/AppBootstrap.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/TelemetryManager.h"
#include "Core/Services/Console.h"

#include <QAbstractItemModel>
#include <QFont>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

namespace {
const QUrl kMainView(QStringLiteral("qrc:/qt/qml/Quorlin/Main.qml"));
} // namespace

QuorlinApp::QuorlinApp() = default;

QuorlinApp::~QuorlinApp()
{
    // Windows go first: they still read the state and the conversation list.
    m_engine.reset();
}

// The raw objects made here are given the app as their owner, so none is deleted by hand. On a
// failed open the unique_ptr destroys the partly built app before null is returned.
std::unique_ptr<QuorlinApp> QuorlinApp::create(const QString& storePath, QString* error)
{
    std::unique_ptr<QuorlinApp> app(new QuorlinApp);
    app->m_appState = new AppState(app.get());
    // Memory jobs run on the engine, behind the user's own requests.
    MemoryModelRunner::install(new EngineModelRunner(LLMEngine::shared(), app.get()));
    MemoryExtractionAgent::registerWithQueue();
    app->m_store = ObjectStore::open(storePath, error);
    if (!app->m_store)
        return nullptr;
    // Needs the opened store, and must precede openWindow, which passes this list to the view.
    app->m_conversations = app->m_store->createConversationList(app.get());
    app->m_store->installChatEnvironment(new AppChatState(*app->m_appState, app.get()), app.get());
    return app;
}

// Builds the engine on first use and returns the same one afterwards. The import path is added
// before anything loads, so the QML modules in the resources can be found.
QQmlApplicationEngine& QuorlinApp::engine()
{
    if (!m_engine) {
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
    return *m_engine;
}

QQuickWindow* QuorlinApp::openWindow()
{
    QQmlApplicationEngine& qml = engine();
    // Root objects of earlier windows stay in the list, so a failed load shows as an unchanged
    // count, not as an empty list. With one window open, the count stays 1 on failure and becomes
    // 2 on success.
    const qsizetype before = qml.rootObjects().size();
    // Initial properties apply only to objects created afterwards, so they are set before load.
    qml.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue(m_appState)},
                              {QStringLiteral("conversations"), QVariant::fromValue(m_conversations)}});
    qml.load(kMainView);
    if (qml.rootObjects().size() == before)
        return nullptr;
    auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().constLast());
    if (!window)
        return nullptr;

    // The content's launch task: once, when the window is first shown.
    QPointer<QuorlinApp> self(this);
    auto launch = [self] {
        if (self)
            self->initializeApp();
    };
    if (window->isVisible()) {
        // Queued, so openWindow returns its window before the launch sequence begins.
        QMetaObject::invokeMethod(this, launch, Qt::QueuedConnection);
    } else {
        // The handler needs its own connection to disconnect itself, but that exists only once
        // connect has returned. Sharing it on the heap lets the lambda read the value assigned
        // afterwards.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(window, &QWindow::visibleChanged, this, [connection, launch](bool visible) {
            // A change to hidden leaves the connection in place, so the launch still waits for the
            // first show.
            if (!visible)
                return;
            QObject::disconnect(*connection);
            launch();
        });
    }
    return window;
}

// Every callback holds a QPointer and stops if the app has been destroyed meanwhile; in that case
// done is not called. Otherwise done runs after finishLaunch, and so after launchFinished has been
// emitted.
void QuorlinApp::initializeApp(std::function<void()> done)
{
    // The keyring may hold a call while its unlock prompt is open: its items are
    // read on the keychain's own thread before anything here needs them (the
    // launch event's user id is the first), so the window keeps answering.
    QPointer<QuorlinApp> self(this);
    KeychainHelper::shared().preload(this, [self, done] {
        if (!self)
            return;
        TelemetryManager::shared().trackAnalytics(QStringLiteral("app_launch"));

        self->m_store->configureMemoryManager();
        Console::line(QStringLiteral("[App] MemoryManager configured"));

        self->initializeBackend([self, done] {
            if (!self)
                return;
            ModelManager::fetchModelsFromBackend([self, done] {
                if (!self)
                    return;
                self->finishLaunch();
                if (done)
                    done();
            });
        });
    });
}

void QuorlinApp::initializeBackend(std::function<void()> done)
{
    Console::line(QStringLiteral("[App] Initializing backend..."));
    AppBootstrap::shared().initialize(std::move(done));
}

// Runs once the model fetch has called back. An empty list of available models is what counts as
// offline: 0 models switches offline mode on, 1 or more switches it off again. The signal comes
// last, so listeners see the updated offline state.
void QuorlinApp::finishLaunch()
{
    ModelManager& models = ModelManager::shared();
    const qsizetype n = models.availableModels().size();
    if (n == 0)
        Console::line(QStringLiteral("[App] 📴 OFFLINE MODE: Backend unreachable, using cached models"));
    m_appState->setOfflineMode(n == 0);
    models.verifyDownloadedModelsWithCatalog();
    ImageGenerationManager::syncModelsFromBackend();
    ImageGenerationManager::shared().discoverCachedModels();
    if (n == 0 && !models.downloadedModelInfos().isEmpty())
        Console::line(QStringLiteral("[App] 📴 Offline but have cached models - app can still function"));
    Console::line(
        QStringLiteral("[App] ⏳ Lazy loading enabled - model will load when user sends first message"));
    emit launchFinished();
}

void QuorlinApp::configureApplication()
{
    // Qt derives per-application settings and data locations from these names, so they are set
    // before the store path is requested.
    QGuiApplication::setApplicationName(QStringLiteral("Quorlin"));
    QGuiApplication::setOrganizationName(QStringLiteral("Quorlin"));
    // Qt Quick Controls takes its style only before the first QML using it is loaded.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QFont font(QStringLiteral("Inter"));
    // Families are tried in order, so emoji missing from the first font come from the second.
    font.setFamilies({QStringLiteral("Inter"), QStringLiteral("Noto Color Emoji")});
    QGuiApplication::setFont(font);
}

int QuorlinApp::run(int argc, char* argv[])
{
    // Declared before app so that it is destroyed after it: windows and the QML engine must not
    // outlive the application object.
    QGuiApplication application(argc, argv);
    configureApplication();

    QString error;
    const QString storePath = ObjectStore::defaultPath();
    std::unique_ptr<QuorlinApp> app = create(storePath, &error);
    if (!app) {
        Console::line(QStringLiteral("Could not create ModelContainer: ") + error);
        StoreFailure::show(StoreFailure::describe(storePath, error));
        return 1;
    }
    if (!app->openWindow())
        return 1;
    return QGuiApplication::exec();
}
