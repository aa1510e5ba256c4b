/*
 * Opens the real windows of the application and checks them from outside, by finding items under
 * their object names, clicking them and comparing with the state object. A typical test creates
 * the app on a store in a temporary directory, opens a window, waits for the launch to finish and
 * ends by requiring that no QML problem was recorded. Screenshots are saved on the way. The
 * defaults are shared between the slots, so order counts: the two that expect onboarding run
 * before its completion is stored at the end of the second.
 */
#include "App/AppState.h"
#include "App/QuorlinApp.h"
#include "App/StoreFailure.h"
#include "ConsoleCapture.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Network/NetworkMonitor.h"
#include "Core/Services/UserDefaults.h"
#include "FakePathSource.h"
#include "QmlProblems.h"

#include <QDir>
#include <QGuiApplication>
#include <QMutex>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlError>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

} // namespace

class AppWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Installed ahead of everything else, so that problems raised during setup are recorded
        // too.
        installQmlProblemRecorder();
        QuorlinApp::configureApplication();
        // The launch asks the backend and the Hub: a closed local port fails at once.
        qputenv("QUORLIN_API_BASE_URL", "http://127.0.0.1:9");
        qputenv("HF_ENDPOINT", "http://127.0.0.1:9");
        // Has to be in place before the first app is created, so that the launch sees the same
        // network status on every machine.
        NetworkMonitor::useSourceForShared(std::make_unique<FakePathSource>(FakePathSource::online()));
    }

    void cleanupTestCase() { removeQmlProblemRecorder(); }

    void windowShowsTheRootLayoutAndRunsTheLaunch()
    {
        // Declared before the app and therefore destroyed after it: the directory is deleted only
        // once the app using the store inside it is gone.
        QTemporaryDir dir;
        QString error;
        auto app = QuorlinApp::create(dir.filePath("store.sqlite"), &error);
        QVERIFY2(app, qPrintable(error));
        // Warnings the engine reports through its signal go into the same list as the recorder's,
        // so that one check at the end covers both ways a QML mistake can surface.
        connect(&app->engine(), &QQmlApplicationEngine::warnings, this, [](const QList<QQmlError>& warnings) {
            for (const QQmlError& w : warnings)
                qmlProblems().append(w.toString());
        });

        // The window starts the launch, so the capture and the spy must be listening before it is
        // opened.
        ConsoleCapture console;
        QSignalSpy launched(app.get(), &QuorlinApp::launchFinished);
        QQuickWindow* window = app->openWindow();
        QVERIFY(window);
        // Runs the event loop until the next signal, for ten seconds at most. A launch that had
        // already finished inside openWindow would not be noticed here, so it has to end after
        // that call returns.
        QVERIFY(launched.wait(10000));
        QVERIFY(
            console.contains("[App] ⏳ Lazy loading enabled - model will load when user sends first message"));

        QQuickItem* content = window->findChild<QQuickItem*>("contentView");
        QVERIFY(content);
        QVERIFY(content->width() > 0 && content->height() > 0);
        QQuickItem* screens = content->findChild<QQuickItem*>("screens");
        QVERIFY(screens);

        // Nothing completed yet: onboarding is the screen shown.
        QCOMPARE(app->appState()->currentScreen(), AppState::Screen::onboarding);
        // The index is the enum's own number, so the order of the screens in QML and that of the
        // enum's values have to stay in step.
        QCOMPARE(screens->property("currentIndex").toInt(), int(AppState::Screen::onboarding));
        QQuickItem* onboarding = content->findChild<QQuickItem*>("onboardingScreen");
        QVERIFY(onboarding && onboarding->isVisible());
        // The chat screen already exists at this point and is merely hidden; the lookup would give
        // null if it were built only when shown.
        QVERIFY(!content->findChild<QQuickItem*>("chatScreen")->isVisible());

        // The picture is kept for people to look at and isn't compared with a reference; the check
        // fails only if it can't be saved.
        QVERIFY(window->grabWindow().save(screenshotPath("app-onboarding")));

        // Views name the screens and delays by the state's own enums.
        QQmlExpression screenName(qmlContext(content), content, "AppState.Screen.modelHub");
        QCOMPARE(screenName.evaluate().toInt(), int(AppState::Screen::modelHub));
        QQmlExpression delay(qmlContext(content), content, "AppState.IdleTimeout.oneHour");
        // The enum's value is the delay in seconds itself, so views can calculate with it without
        // a table.
        QCOMPARE(delay.evaluate().toInt(), 3600);

        app->appState()->setCurrentScreen(AppState::Screen::chat);
        // Lets events posted by the change be handled before visibility is read.
        QCoreApplication::processEvents();
        QVERIFY(content->findChild<QQuickItem*>("chatScreen")->isVisible());
        QVERIFY(!onboarding->isVisible());
        QVERIFY(window->grabWindow().save(screenshotPath("app-chat")));

        app->appState()->setSidebarCollapsed(true);
        QCoreApplication::processEvents();
        QVERIFY(!content->findChild<QQuickItem*>("sidebar")->isVisible());

        // On failure the recorded problems are printed one per line, which says more than a bare
        // count would.
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }

    void storeFailureWindowNamesTheFileAndTheReason()
    {
        // A store damaged on disk: the window says which file and why, and leaves it alone.
        QTemporaryDir dir;
        const QString path = dir.filePath("Quorlin.sqlite");
        {
            // The inner block closes the file, which flushes the bytes to disk before the
            // container tries to open it.
            QFile damaged(path);
            QVERIFY(damaged.open(QIODevice::WriteOnly));
            // The file begins the way a SQLite database does and is then filled with 0x7f up to
            // 4096 bytes, so it is neither empty nor missing, but its content can't be used.
            damaged.write(QByteArray("SQLite format 3").leftJustified(4096, '\x7f'));
        }
        QString error;
        QVERIFY(!ModelContainer::open(path, &error));
        const StoreFailure::Message message = StoreFailure::describe(path, error);
        QCOMPARE(message.file, path);
        // The window shows the file on a line of its own, so the reason must not repeat the path,
        // and it must read as a sentence starting with a capital.
        QVERIFY2(!message.reason.contains(path) && !message.reason.isEmpty() &&
                     message.reason.at(0).isUpper(),
                 qPrintable(message.reason));
        // The reason is the tail of the error text with its first letter raised. The comparison
        // skips that letter, since it may differ in case, and requires the rest to match exactly.
        QVERIFY2(error.endsWith(message.reason.mid(1)), qPrintable(error));

        // A bare engine stands in for the app, which can't be created without a store. It is
        // declared before the window object so that it is destroyed after it.
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Quorlin/StoreFailureWindow.qml"));
        // The texts are handed over at creation, before the component is completed, so bindings
        // never see them unset. The caller owns the returned object, hence the smart pointer.
        std::unique_ptr<QObject> object(
            component.createWithInitialProperties({{"heading", message.title},
                                                   {"explanation", message.explanation},
                                                   {"file", message.file},
                                                   {"reason", message.reason}}));
        QVERIFY2(object, qPrintable(component.errorString()));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        QVERIFY(window);
        // Grabbing the picture and clicking both need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->findChild<QQuickItem*>("failureFile")->property("text").toString(), path);
        QCOMPARE(window->findChild<QQuickItem*>("failureReason")->property("text").toString(),
                 message.reason);
        QVERIFY(window->grabWindow().save(screenshotPath("store-failure")));

        // A plain QQmlEngine only emits this signal, while QQmlApplicationEngine also ends the
        // application. The test can therefore watch the request to quit and keep running.
        QSignalSpy quit(&engine, &QQmlEngine::quit);
        auto* button = window->findChild<QQuickItem*>("quitButton");
        QVERIFY(button && button->isVisible());
        // Mouse events take window coordinates, so the button's centre is mapped from its own
        // coordinate system to the scene.
        QTest::mouseClick(window, Qt::LeftButton, {},
                          button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        QCOMPARE(quit.count(), 1);
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }

    void sidebarListsStoredConversationsNewestFirst()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("store.sqlite");
        {
            QString error;
            // Lives in the inner block, so that this container is closed before the app opens the
            // same file.
            auto container = ModelContainer::open(path, &error);
            QVERIFY2(container, qPrintable(error));
            // A fixed time keeps the order independent of the clock. With offsets of 0, 120 and 60
            // minutes the conversations were updated at 9:00, 11:00 and 10:00, so neither
            // insertion order nor its reverse gives the expected list.
            const QDateTime base(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC);
            const QList<std::pair<QString, int>> stored = {
                {"Trip to Lisbon", 0}, {"Sourdough starter", 120}, {"Tax questions", 60}};
            for (const auto& [title, minutes] : stored) {
                auto* conversation = new Conversation(QUuid::createUuid(), title);
                conversation->setUpdatedAt(base.addSecs(minutes * 60));
                container->mainContext()->insert(conversation);
            }
            QVERIFY2(container->mainContext()->save(&error), qPrintable(error));
        }

        QString error;
        auto app = QuorlinApp::create(path, &error);
        QVERIFY2(app, qPrintable(error));
        // Set before the window opens, so that it comes up with the sidebar and not with
        // onboarding.
        app->appState()->setCurrentScreen(AppState::Screen::chat);
        QSignalSpy launched(app.get(), &QuorlinApp::launchFinished);
        QQuickWindow* window = app->openWindow();
        QVERIFY(window);
        QVERIFY(launched.wait(10000));

        auto* list = window->findChild<QQuickItem*>("conversationList");
        QVERIFY(list);
        QCOMPARE(list->property("count").toInt(), 3);
        QStringList titles;
        for (int row = 0; row < 3; ++row) {
            QQuickItem* item = nullptr;
            // Called by name because the list's C++ class isn't public. It returns null for a row
            // that has no item at the moment, so the three rows must fit into the visible part of
            // the list.
            QVERIFY(QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item),
                                              Q_ARG(int, row)));
            QVERIFY(item);
            titles.append(item->property("rowTitle").toString());
        }
        QCOMPARE(titles, (QStringList{"Sourdough starter", "Tax questions", "Trip to Lisbon"}));
        QVERIFY(window->grabWindow().save(screenshotPath("app-conversations")));
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }

    void rootLayoutShowsBannerPanelHandleAndScreens()
    {
        QTemporaryDir dir;
        QString error;
        auto app = QuorlinApp::create(dir.filePath("store.sqlite"), &error);
        QVERIFY2(app, qPrintable(error));
        AppState* state = app->appState();
        QSignalSpy launched(app.get(), &QuorlinApp::launchFinished);
        QQuickWindow* window = app->openWindow();
        QVERIFY(window);
        QVERIFY(launched.wait(10000));
        // A screen left behind may linger until its deferred deletion: the visible one counts.
        auto find = [window](const char* name) -> QQuickItem* {
            const QList<QQuickItem*> all = window->findChildren<QQuickItem*>(name);
            for (QQuickItem* item : all) {
                if (item->isVisible())
                    return item;
            }
            // A hidden item is still returned, so that its invisibility can be checked. Null means
            // that nothing of that name exists, which is why screens built on demand are tested
            // for existence first.
            return all.isEmpty() ? nullptr : all.constFirst();
        };
        auto clickAt = [window](QQuickItem* item) {
            QTest::mouseClick(window, Qt::LeftButton, {},
                              item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        };

        // Onboarding hides the banner and the download panel, even with an error set.
        QCOMPARE(state->currentScreen(), AppState::Screen::onboarding);
        // The error is set while onboarding is showing, which proves that the screen hides the
        // banner and not the lack of an error. It stays set and appears once chat is shown.
        state->setLoadErrorText("The model could not be loaded.");
        QCoreApplication::processEvents();
        QVERIFY(!find("errorBanner")->isVisible());
        QVERIFY(!find("downloadPanelLayer")->isVisible());
        QVERIFY(!find("desktopLayout")->isVisible());

        state->showScreen(AppState::Screen::chat);
        QTRY_VERIFY(find("errorBanner")->isVisible());
        // The position may take a moment to settle, so the check is retried until the banner sits
        // at the top edge.
        QTRY_COMPARE(find("errorBanner")->y(), 0.0);
        QCOMPARE(find("errorBannerText")->property("text").toString(),
                 QString("The model could not be loaded."));
        QVERIFY(find("downloadPanelLayer")->isVisible());
        QVERIFY(window->grabWindow().save(screenshotPath("app-error-banner")));
        clickAt(find("errorBannerClose"));
        // The click clears the error in the state at once; the banner follows from that and may
        // need longer to disappear, hence the retry below.
        QVERIFY(!state->loadError().has_value());
        QTRY_VERIFY(!find("errorBanner")->isVisible());

        state->showScreen(AppState::Screen::modelHub);
        QVERIFY(!find("downloadPanelLayer")->isVisible());
        state->showScreen(AppState::Screen::chat);
        QVERIFY(find("downloadPanelLayer")->isVisible());

        // The handle: a press marks it without changing the width; drags clamp to 200..400.
        QQuickItem* handle = find("sidebarHandle");
        QQuickItem* rule = find("sidebarHandleRule");
        // Taken once and kept as the origin of the whole drag; the handle itself moves along with
        // the sidebar.
        const QPoint start = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
        QTest::mousePress(window, Qt::LeftButton, {}, start);
        QTRY_COMPARE(rule->width(), 3.0);
        QCOMPARE(state->sidebarWidth(), 280.0);
        QTest::mouseMove(window, start + QPoint(60, 0));
        // Widths are measured from the press, not from the previous move: 280 + 60 is 340, 280 +
        // 500 stops at 400, 280 - 300 stops at 200, and 280 - 30 gives 250. Adding up steps from
        // the limited width would end the last move at 400 instead.
        QCOMPARE(state->sidebarWidth(), 340.0);
        QTest::mouseMove(window, start + QPoint(500, 0));
        QCOMPARE(state->sidebarWidth(), 400.0);
        QTest::mouseMove(window, start + QPoint(-300, 0));
        QCOMPARE(state->sidebarWidth(), 200.0);
        QTest::mouseMove(window, start + QPoint(-30, 0));
        QCOMPARE(state->sidebarWidth(), 250.0);
        QTest::mouseRelease(window, Qt::LeftButton, {}, start + QPoint(-30, 0));
        // The line is 3 wide while pressed and returns to 1 on release.
        QTRY_COMPARE(rule->width(), 1.0);
        QTRY_COMPARE(find("sidebar")->width(), 250.0);
        // The width is written to the defaults, where the next launch finds it.
        QCOMPARE(UserDefaults::standard().value("sidebarWidth").toDouble(), 250.0);

        // The memory screen and the API-keys notice sit beside the sidebar; their backs lead to settings.
        state->showScreen(AppState::Screen::memorySettings);
        // The view may not exist yet, so the lookup is repeated on each try instead of being kept
        // in a variable.
        QTRY_VERIFY(find("memorySettingsView") && find("memorySettingsView")->isVisible());
        QVERIFY(find("sidebar")->isVisible());
        state->showScreen(AppState::Screen::privacySettings);
        QTRY_VERIFY(find("privacySettingsView") && find("privacySettingsView")->isVisible());
        QVERIFY(window->grabWindow().save(screenshotPath("app-api-keys")));
        // Searched inside the view, since the settings view has a child called backButton as well
        // and a search of the whole window could hit the wrong one.
        clickAt(find("privacySettingsView")->findChild<QQuickItem*>("backButton"));
        QCOMPARE(state->currentScreen(), AppState::Screen::settings);
        QTRY_VERIFY(find("settingsView") && find("settingsView")->isVisible());
        // Settings' rows reach the memory screen and the notice; its back button leads to chat.
        clickAt(find("memoriesRow"));
        QCOMPARE(state->currentScreen(), AppState::Screen::memorySettings);
        state->showScreen(AppState::Screen::settings);
        window->resize(1200, 1000); // the About card below the fold of 800
        QTRY_VERIFY(find("apiKeysRow") && find("apiKeysRow")->isVisible());
        // The click below is computed from the item's place, so the layout must have taken up the
        // new height first.
        QTRY_COMPARE(find("contentView")->height(), 1000.0);
        clickAt(find("apiKeysRow"));
        QCOMPARE(state->currentScreen(), AppState::Screen::privacySettings);
        state->showScreen(AppState::Screen::settings);
        QTRY_VERIFY(find("settingsView") && find("settingsView")->isVisible());
        clickAt(find("settingsView")->findChild<QQuickItem*>("backButton"));
        QCOMPARE(state->currentScreen(), AppState::Screen::chat);

        // Onboarding's choose button ends onboarding in the model hub, with chat behind it.
        state->resetOnboarding();
        QTRY_VERIFY(find("chooseModelButton") && find("chooseModelButton")->isVisible());
        clickAt(find("chooseModelButton"));
        QCOMPARE(state->currentScreen(), AppState::Screen::modelHub);
        // The state names chat and not onboarding as the previous screen, so leaving the hub can't
        // lead back into the finished introduction.
        QCOMPARE(state->previousScreen(), AppState::Screen::chat);
        QVERIFY(UserDefaults::standard().boolValue("hasCompletedOnboarding"));
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }

    void sidebarWidthIsKeptAcrossLaunchesWithinItsLimits()
    {
        // The limits apply on reading as well as on dragging: a stored 1000 comes back as 400 and
        // a stored 10 as 200, while 330 is kept.
        for (const auto& [stored, expected] : {std::pair{330.0, 330.0}, {1000.0, 400.0}, {10.0, 200.0}}) {
            UserDefaults::standard().setValue("sidebarWidth", stored);
            AppState state;
            QCOMPARE(state.sidebarWidth(), expected);
        }
        // Removed so that the fresh state shows the default, and so that no width set here or by
        // the earlier drag carries over to later windows.
        UserDefaults::standard().remove("sidebarWidth");
        AppState fresh;
        QCOMPARE(fresh.sidebarWidth(), 280.0);
    }

    void aSecondWindowRunsTheLaunchAgain()
    {
        QTemporaryDir dir;
        QString error;
        auto app = QuorlinApp::create(dir.filePath("store.sqlite"), &error);
        QVERIFY(app);
        ConsoleCapture console;
        QSignalSpy launched(app.get(), &QuorlinApp::launchFinished);
        QVERIFY(app->openWindow());
        QVERIFY(launched.wait(10000));
        // Opened on the same app while the first window's launch has already finished; the second
        // wait needs a new signal, so an old one can't satisfy it.
        QVERIFY(app->openWindow());
        QVERIFY(launched.wait(10000));
        // The line is logged once for each launch, so exactly two shows that the second window
        // went through the launch again and that neither ran it twice.
        QCOMPARE(console.lines().count("[App] MemoryManager configured"), 2);
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }
};

// Real windows need a GUI application, which this macro creates before the slots run, unlike the
// guiless variant used where no window appears.
QTEST_MAIN(AppWindowTest)
#include "AppWindowTest.moc"
