/*
 * Runs the whole application in a real window against a fake backend, a fake model Hub and a
 * temporary store, and operates it with mouse clicks and key presses. The two long cases form one
 * story: the first downloads a model and leaves two conversations, and the second opens the same
 * store file and ends by deleting everything. They share the store, the user defaults and the
 * process-wide managers, so the second cannot run alone. Results are checked in the interface, in
 * the application state and in the files on disk.
 */
#include "../app/FakePathSource.h"
#include "../data/StoreFixture.h"
#include "App/AppState.h"
#include "App/QuorlinApp.h"
#include "ConsoleCapture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelManager.h"
#include "Core/Background/BackgroundTaskQueue.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/Message.h"
#include "Core/Data/ModelContext.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/Memory/MemoryManager.h"
#include "Core/Network/APIModels.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Network/NetworkMonitor.h"
#include "Core/Services/AppPaths.h"
#include "Core/Services/FolderDisposal.h"
#include "Core/Services/UserDefaults.h"
#include "FakeBackend.h"
#include "QmlProblems.h"
#include "fake_hub/FakeHub.h"
#include "tiny_models/TinyModel.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace fs = std::filesystem;

namespace {

// Saves a picture of the window's current content. A failure marks the test as failed but returns
// only from this helper, so the calling test carries on.
void screenshot(QQuickWindow* window, const QString& name)
{
    QVERIFY(window->grabWindow().save(screenshotPath(name)));
}

// Finds an item by object name among the window's descendants, then below its content item, and
// gives nullptr if neither search succeeds. findChild follows QObject parents, not the visual
// tree, so items created by delegates can be missed. visualChild is there for those.
QQuickItem* item(QQuickWindow* window, const QString& name)
{
    if (QQuickItem* found = window->findChild<QQuickItem*>(name))
        return found;
    return window->contentItem()->findChild<QQuickItem*>(name);
}

// An item named `name` in the visual tree below `root` (delegates included).
QQuickItem* visualChild(QQuickItem* root, const QString& name)
{
    // A null root yields an empty list and so nullptr, which lets callers pass an unchecked
    // property value. The search goes depth first: a child is compared before its own descendants,
    // and the first match wins.
    for (QQuickItem* child : root ? root->childItems() : QList<QQuickItem*>()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem* found = visualChild(child, name))
            return found;
    }
    return nullptr;
}

// isVisible() is also false when an ancestor is hidden. An item that does not exist counts as not
// shown, so a negated check passes for hidden and for absent items alike.
bool shown(QQuickWindow* window, const QString& name)
{
    QQuickItem* found = item(window, name);
    return found && found->isVisible();
}

// Clicks the middle of a visible item. The position is mapped to the scene because the event goes
// to the window: an item of 100 by 40 whose corner lies at (10, 20) is clicked at (60, 40). If the
// item is missing or hidden, the test is marked failed and no click is sent.
void click(QQuickWindow* window, const QString& name, Qt::MouseButton button = Qt::LeftButton)
{
    QQuickItem* target = item(window, name);
    QVERIFY2(target && target->isVisible(), qPrintable(name));
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, button, {}, centre.toPoint());
}

// The onboarding view's step: 0 welcome, 1 downloading, 2 ready.
int onboardingStep(QQuickWindow* window)
{
    QQuickItem* view = item(window, "onboardingScreen");
    QObject* model = view ? view->property("viewModel").value<QObject*>() : nullptr;
    // -1 means that the screen or its view model is missing, so it cannot be mistaken for a real
    // step.
    return model ? model->property("step").toInt() : -1;
}

// Sends one key click per character to the window, where the focused item receives it. The caller
// has to focus the right field first. Plain ASCII text is expected, as each char is one key.
void typeText(QQuickWindow* window, const char* text)
{
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

QByteArray catalogJson()
{
    APIModelInfo tiny;
    tiny.id = "tiny-chat";
    tiny.name = "Tiny Chat";
    tiny.type = "text";
    // This id is also the folder written below the Hub's root and the name the Hub's scripts are
    // set for. All of them have to agree.
    tiny.huggingFaceId = "org/tiny";
    tiny.description = "A tiny model";
    // 0.01 GB is the 10 MB that the downloading step is expected to show.
    tiny.sizeGB = 0.01;
    tiny.minRAM = 1;
    tiny.platforms = {"mac"};
    tiny.capabilities = {"text-to-text"};
    tiny.isDefault = true;
    APIModelCatalog catalog;
    catalog.version = "1";
    catalog.models.textOnly = {tiny};
    // The recommended text model is the same one that is marked as default, so the catalog leaves
    // no doubt about what onboarding offers.
    catalog.recommended = APIRecommendedModels{"tiny-chat", std::nullopt, std::nullopt};
    return QJsonDocument(catalog.toJson()).toJson(QJsonDocument::Compact);
}

} // namespace

// The shell end to end in the real window: first-run onboarding downloads the
// catalog's default model from the fake Hub (cancel, failure, retry), a second
// launch opens on the chat with its conversations in the sidebar and no model loaded
// until the user picks the downloaded one from the header's menu and chats, then
// search, delete, settings, and delete all data back to onboarding with nothing left.
class ShellEndToEndTest : public QObject {
    Q_OBJECT

    FakeBackend m_backend;
    QTemporaryDir m_hubRoot;
    // Lives as long as the test object, so both launches open the same store file and the second
    // finds the conversations of the first.
    QTemporaryDir m_storeDir;
    // Created in initTestCase, once the model files exist. Being declared after m_hubRoot, it is
    // destroyed first, while the folder it was given is still there.
    std::unique_ptr<fakehub::FakeHub> m_hub;

    // Starts the application on the shared store file and waits up to 20 seconds for the launch to
    // finish. Returns nullptr if creation, the window or the launch fails. The caller owns the
    // result and has to keep it for as long as it uses the window.
    std::unique_ptr<QuorlinApp> launch(QQuickWindow** window)
    {
        QString error;
        auto app = QuorlinApp::create(m_storeDir.filePath("store.sqlite"), &error);
        if (!app) {
            qWarning("%s", qPrintable(error));
            return nullptr;
        }
        // Connected before the window opens, so that warnings raised while the QML loads are
        // recorded too.
        connect(&app->engine(), &QQmlApplicationEngine::warnings, this, [](const QList<QQmlError>& warnings) {
            for (const QQmlError& w : warnings)
                qmlProblems().append(w.toString());
        });
        QSignalSpy launched(app.get(), &QuorlinApp::launchFinished);
        *window = app->openWindow();
        if (!*window || !launched.wait(20000))
            return nullptr;
        return app;
    }

private slots:
    void initTestCase()
    {
        // Everything the application reaches outside itself is replaced here, before the first
        // launch: network state, secret store, backend address and Hub address.
        installQmlProblemRecorder();
        QuorlinApp::configureApplication();
        NetworkMonitor::useSourceForShared(std::make_unique<FakePathSource>(FakePathSource::online()));
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        QVERIFY(m_backend.start());
        m_backend.setCatalog(catalogJson());
        qputenv("QUORLIN_API_BASE_URL", m_backend.baseURL().toUtf8());
        tiny_models::write_tiny_model(tiny_models::ModelOptions{},
                                      fs::path(m_hubRoot.path().toStdString()) / "org" / "tiny");
        m_hub = std::make_unique<fakehub::FakeHub>(fs::path(m_hubRoot.path().toStdString()));
        m_hub->start();
        qputenv("HF_ENDPOINT", QByteArray::fromStdString(m_hub->baseUrl()));
    }

    void cleanupTestCase() { removeQmlProblemRecorder(); }

    void firstRunDownloadsTheDefaultModelWithCancelAndRetry()
    {
        QQuickWindow* window = nullptr;
        auto app = launch(&window);
        QVERIFY(app);
        AppState* state = app->appState();
        QCOMPARE(state->currentScreen(), AppState::Screen::onboarding);
        QVERIFY(shown(window, "onboardingScreen"));
        QVERIFY(!shown(window, "desktopLayout"));
        // The catalog arrives asynchronously, so the title is polled until it names the default
        // model.
        QTRY_COMPARE(item(window, "downloadTitle")->property("text").toString(),
                     QString("Download Tiny Chat"));
        screenshot(window, "shell-onboarding-welcome");

        // A transfer that stops sending: cancel brings the welcome step back.
        fakehub::RepoScript stall;
        // The stall keeps the transfer unfinished, so that there is still a running download when
        // cancel is clicked.
        stall.stallAfter = 64;
        m_hub->setScript("org/tiny", stall);
        click(window, "downloadButton");
        QTRY_VERIFY(shown(window, "downloadingStep"));
        QVERIFY(state->isDownloadingModel() && state->isModelLoading());
        QCOMPARE(item(window, "modelLine")->property("text").toString(), QString("Tiny Chat • 10 MB"));
        QTRY_VERIFY(!shown(window, "welcomeStep"));
        screenshot(window, "shell-onboarding-downloading");
        click(window, "cancelDownloadButton");
        // The label has to change within the click, while the return to the welcome step may take
        // until the transfer has wound down and is therefore polled.
        QCOMPARE(item(window, "cancelLabel")->property("text").toString(), QString("Cancelling..."));
        QTRY_COMPARE_WITH_TIMEOUT(onboardingStep(window), 0, 20000);
        QTRY_VERIFY(!shown(window, "downloadingStep"));
        // Cancelling must clear both flags and the progress. Otherwise the next attempt would
        // start from the remains of this one.
        QVERIFY(!state->isDownloadingModel() && !state->isModelLoading());
        QCOMPARE(state->modelLoadProgress(), 0.0);

        // A download the Hub refuses: the failure, then retry succeeds.
        fakehub::RepoScript refuse;
        refuse.endpointStatus["resolve"] = 500;
        m_hub->setScript("org/tiny", refuse);
        click(window, "downloadButton");
        // Step 2 is the end of a download in either case, success or failure. Only the title tells
        // them apart, so it is compared as well.
        QTRY_COMPARE_WITH_TIMEOUT(onboardingStep(window), 2, 20000);
        QTRY_VERIFY(!shown(window, "downloadingStep"));
        QCOMPARE(item(window, "readyTitle")->property("text").toString(), QString("Download Failed"));
        QVERIFY(!item(window, "readyText")->property("text").toString().isEmpty());
        screenshot(window, "shell-onboarding-failed");

        m_hub->clearScripts();
        click(window, "retryDownloadButton");
        // Retry goes back to the downloading step within the click. The longer wait that follows
        // covers the complete download and the loading of the model.
        QCOMPARE(onboardingStep(window), 1);
        QTRY_COMPARE_WITH_TIMEOUT(onboardingStep(window), 2, 30000);
        QCOMPARE(item(window, "readyTitle")->property("text").toString(), QString("Download Complete!"));
        QVERIFY(ModelManager::shared().downloadedModels().contains("tiny-chat"));
        // The finished step also means that the model is loaded, which is why starting to chat
        // logs that it already is.
        QVERIFY(LLMEngine::shared().isModelLoaded());
        QTest::qWait(600); // the emblem's entrance, for the picture only
        screenshot(window, "shell-onboarding-ready");

        ConsoleCapture console;
        click(window, "startChattingButton");
        // The state switches within the click, whereas the view that follows it is polled below.
        QCOMPARE(state->currentScreen(), AppState::Screen::chat);
        QVERIFY(console.contains("[Onboarding] Model already loaded"));
        QVERIFY(UserDefaults::standard().boolValue("hasCompletedOnboarding"));
        QTRY_VERIFY(shown(window, "chatScreen"));

        // The user chats: Return sends, the reply streams into a new conversation and
        // ends complete, with the typing row gone.
        item(window, "inputField")->forceActiveFocus();
        typeText(window, "Tell me a story");
        QTest::keyClick(window, Qt::Key_Return);
        ModelContext* context = MemoryManager::shared().modelContext();
        QVERIFY(context);
        QTRY_COMPARE(item(window, "conversationList")->property("count").toInt(), 1);
        // The lambda is called again at each poll and fetches the conversations anew. It checks
        // for an empty list and for exactly two messages before it touches the last one, since
        // early polls may find neither.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto conversations = context->fetchConversations();
                if (conversations.isEmpty() || conversations.first()->messages().size() != 2)
                    return false;
                const Message* reply = conversations.first()->messages().last();
                // Not its text: the tiny model's weights are random and each reply samples
                // with a seed of its own, so it may end at its first token.
                return reply->role() == MessageRole::assistant && reply->isComplete();
            }(),
            30000);
        QCOMPARE(context->fetchConversations().first()->messages().first()->content(),
                 QString("Tell me a story"));
        QTRY_VERIFY(!item(window, "typingIndicator")->property("active").toBool());
        screenshot(window, "shell-first-chat");

        // A second conversation with known words, for the search below.
        auto* conversation = new Conversation(QUuid::createUuid(), "Weekend plans");
        context->insert(conversation);
        // The word aquarium occurs in this message but not in the title, so the later search can
        // find the conversation only by looking into messages.
        conversation->addMessage(new Message("Let's visit the aquarium on Saturday", MessageRole::user));
        conversation->addMessage(new Message("Sounds lovely!", MessageRole::assistant));
        QString error;
        // Saving is what carries this conversation over to the second launch.
        QVERIFY2(context->save(&error), qPrintable(error));
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }

    void secondLaunchChatsSearchSettingsAndDeleteAllData()
    {
        // A new process holds no model and tracks no download: the launch loads none until
        // the user picks one.
        LLMEngine::shared().unloadModel();
        // Iterates over a copy, because removeDownload changes the list that downloads() reports.
        for (const DownloadItem& download : QList<DownloadItem>(DownloadQueueManager::shared().downloads()))
            DownloadQueueManager::shared().removeDownload(download.id);
        QQuickWindow* window = nullptr;
        auto app = launch(&window);
        QVERIFY(app);
        AppState* state = app->appState();
        // Opens on the chat because the first case left the onboarding flag set in the user
        // defaults.
        QCOMPARE(state->currentScreen(), AppState::Screen::chat);
        QVERIFY(!shown(window, "onboardingScreen"));
        QQuickItem* list = item(window, "conversationList");
        // The story chat and the weekend plans from the first case.
        QTRY_COMPARE(list->property("count").toInt(), 2);

        // "Select Model", the field locked; the header's menu lists the downloaded model,
        // choosing it loads it, and the field then takes a message that gets a reply.
        QQuickItem* field = item(window, "inputField");
        QCOMPARE(item(window, "modelSelectorTitle")->property("text").toString(), QString("Select Model"));
        QVERIFY(!field->isEnabled());
        QCOMPARE(field->property("placeholderText").toString(),
                 QString("Download a model to start chatting"));
        QTRY_VERIFY(!shown(window, "downloadPanel"));
        screenshot(window, "shell-second-launch");
        click(window, "modelMenuButton");
        // The menu is looked up as a plain QObject because a popup is not an item. Its entries are
        // items below its content item, hence the visual search for the first one.
        QObject* modelMenu = item(window, "modelMenuButton")->findChild<QObject*>("modelMenu");
        QVERIFY(modelMenu);
        // A popup reports opened only once its opening transition has ended. Clicking earlier
        // could miss an entry that is still moving.
        QTRY_VERIFY(modelMenu->property("opened").toBool());
        QQuickItem* entry =
            visualChild(modelMenu->property("contentItem").value<QQuickItem*>(), "modelMenuItem0");
        QVERIFY(entry);
        QCOMPARE(entry->property("title").toString(), QString("Tiny Chat"));
        screenshot(window, "shell-model-menu");
        // click() finds its target through item(), which does not see this delegate, so the
        // position is worked out from the entry itself.
        QTest::mouseClick(window, Qt::LeftButton, {},
                          entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(state->isModelLoaded(), 30000);
        QVERIFY(LLMEngine::shared().isModelLoaded());
        QTRY_COMPARE(item(window, "modelSelectorTitle")->property("text").toString(), QString("Tiny Chat"));
        QTRY_VERIFY(field->isEnabled());
        QCOMPARE(field->property("placeholderText").toString(), QString("What can I help you with?"));
        // The click gives the field the focus that typeText relies on.
        click(window, "inputField");
        typeText(window, "Hello again");
        QTest::keyClick(window, Qt::Key_Return);
        ModelContext* context = MemoryManager::shared().modelContext();
        // Without a selected conversation the message starts a new one, so 2 becomes 3.
        QTRY_COMPARE(list->property("count").toInt(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The chat is recognised by its first message, so the check does not depend on the
                // order in which conversations are fetched.
                for (Conversation* conversation : context->fetchConversations()) {
                    const auto messages = conversation->messages();
                    if (messages.size() == 2 && messages.first()->content() == "Hello again")
                        return messages.last()->role() == MessageRole::assistant &&
                               messages.last()->isComplete(); // its text may be empty, as above
                }
                return false;
            }(),
            30000);
        QTRY_VERIFY(!item(window, "typingIndicator")->property("active").toBool());
        screenshot(window, "shell-second-launch-reply");

        // Search by a word that is only in a message.
        click(window, "searchField");
        // None of the texts written by these tests contains this word, so the list has to become
        // empty and show its notice.
        typeText(window, "zebra");
        QTRY_VERIFY(shown(window, "noChatsFound"));
        QCOMPARE(list->property("count").toInt(), 0);
        click(window, "clearSearchButton");
        QTRY_COMPARE(list->property("count").toInt(), 3);
        click(window, "searchField");
        // The stored text has the word in lower case, so a match shows that the search ignores
        // case.
        typeText(window, "AQUARIUM");
        QTRY_COMPARE(list->property("count").toInt(), 1);
        QVERIFY(!shown(window, "noChatsFound"));
        screenshot(window, "shell-sidebar-search");

        // Select it, then delete it through its context menu.
        QQuickItem* row = nullptr;
        // The filter is still active, so index 0 is the aquarium conversation, the only row in the
        // list.
        QVERIFY(
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, 0)));
        QVERIFY(row);
        const QPointF centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        // A left click selects at once. Having the row selected matters below, where deleting it
        // must also clear the selection.
        QVERIFY(state->selectedConversationId().has_value());
        QTest::mouseClick(window, Qt::RightButton, {}, centre.toPoint());
        QObject* menu = row->findChild<QObject*>("conversationMenu");
        QVERIFY(menu);
        QTRY_VERIFY(menu->property("opened").toBool());
        screenshot(window, "shell-conversation-menu");
        auto* deleteItem = menu->findChild<QQuickItem*>("deleteConversationItem");
        QVERIFY(deleteItem && deleteItem->isVisible());
        QTest::mouseClick(
            window, Qt::LeftButton, {},
            deleteItem->mapToScene(QPointF(deleteItem->width() / 2, deleteItem->height() / 2)).toPoint());
        // The filtered list falls to 0 while the store keeps the two other conversations. Both are
        // checked, so a deletion that only hid the row would fail.
        QTRY_COMPARE(list->property("count").toInt(), 0);
        QVERIFY(!state->selectedConversationId().has_value());
        QCOMPARE(StoreFixture::rawColumn(m_storeDir.filePath("store.sqlite"),
                                         "SELECT COUNT(*) FROM conversations"),
                 QVariantList{2});
        click(window, "clearSearchButton");
        QTRY_COMPARE(list->property("count").toInt(), 2); // the two chats stay

        // Settings: the count, the auto-unload delay and offline mode take effect at once.
        click(window, "settingsButton");
        QTRY_VERIFY(shown(window, "settingsView"));
        // The one model comes from the first case's download. The value is looked up below this
        // row, so that the text of another settings row cannot be taken for it.
        QCOMPARE(
            item(window, "manageModelsRow")->findChild<QQuickItem*>("rowValue")->property("text").toString(),
            QString("1 downloaded"));
        click(window, "idleTimeoutMenuButton");
        QObject* idleMenu = item(window, "idleTimeoutMenuButton")->findChild<QObject*>("idleTimeoutMenu");
        QVERIFY(idleMenu);
        QTRY_VERIFY(idleMenu->property("opened").toBool());
        QQuickItem* tenMinutes = nullptr;
        // Index 1 is the second entry, 10 minutes. Its object name carries the delay in seconds,
        // 10 * 60 = 600, which guards against a changed menu order.
        QVERIFY(QMetaObject::invokeMethod(idleMenu, "itemAt", Q_RETURN_ARG(QQuickItem*, tenMinutes),
                                          Q_ARG(int, 1)));
        QCOMPARE(tenMinutes->objectName(), QString("idleTimeout600"));
        QTest::mouseClick(
            window, Qt::LeftButton, {},
            tenMinutes->mapToScene(QPointF(tenMinutes->width() / 2, tenMinutes->height() / 2)).toPoint());
        QCOMPARE(state->idleTimeout(), AppState::IdleTimeout::tenMinutes);
        // The choice has to reach the engine's own delay too, not just the application state that
        // the label shows.
        QCOMPARE(LLMEngine::autoUnloadDelaySeconds(), std::optional<qint64>(600));
        QTRY_COMPARE(item(window, "idleTimeoutLabel")->property("text").toString(), QString("10 minutes"));
        click(window, "offlineSwitch");
        QVERIFY(state->isOfflineMode());
        QCOMPARE(UserDefaults::standard().value("isOfflineMode"), QVariant(true));
        // The banner and the colour of the switch follow the state with a delay, so both are
        // polled.
        QTRY_VERIFY(shown(window, "offlineBanner"));
        QTRY_COMPARE(item(window, "offlineSwitch")->property("color").value<QColor>(), QColor("#10a37f"));
        screenshot(window, "shell-settings");

        // Delete All Data, with work queued that holds the user's texts.
        BackgroundTaskQueue::shared().enqueueMemoryCompaction();
        click(window, "deleteAllDataRow");
        QObject* dialog = item(window, "settingsView")->findChild<QObject*>("deleteConfirmation");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        screenshot(window, "shell-delete-alert");
        // As with the menus, the dialog itself is no item, so the button is searched for below its
        // content item.
        auto* content = dialog->property("contentItem").value<QQuickItem*>();
        QVERIFY(content);
        auto* deleteButton = content->findChild<QQuickItem*>("deleteEverythingButton");
        QVERIFY(deleteButton);
        QTest::mouseClick(
            window, Qt::LeftButton, {},
            deleteButton->mapToScene(QPointF(deleteButton->width() / 2, deleteButton->height() / 2))
                .toPoint());
        QTRY_VERIFY(shown(window, "onboardingScreen"));
        QCOMPARE(state->currentScreen(), AppState::Screen::onboarding);
        // Without clearing this flag the next launch would open on the chat, with no data and no
        // model.
        QVERIFY(!UserDefaults::standard().boolValue("hasCompletedOnboarding"));
        for (const char* table : {"conversations", "messages", "memories"})
            QCOMPARE(StoreFixture::rawColumn(m_storeDir.filePath("store.sqlite"),
                                             QString("SELECT COUNT(*) FROM %1").arg(table)),
                     QVariantList{0});
        QVERIFY(BackgroundTaskQueue::shared().pendingTasks().isEmpty());
        QVERIFY(!QDir(AppPaths::weightsCache()).exists("org/tiny")); // moved aside at once
        // After the wait, the parent folder must be empty as well. Hidden entries are listed too,
        // so a folder that was merely renamed and left there would be noticed.
        FolderDisposal::shared().waitForDone();
        QCOMPARE(QDir(AppPaths::weightsCache() + "/org")
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{});
        QVERIFY(ModelManager::shared().downloadedModels().isEmpty());
        // The file has to remain and list no models. Old entries in it could make a later launch
        // report models whose files are gone.
        QFile bookkeeping(QDir(AppPaths::applicationSupport()).filePath("downloaded_models.json"));
        QVERIFY(bookkeeping.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(bookkeeping.readAll()).array().size(), 0);
        // Deleting the files is not enough: the model that was loaded earlier in this case has to
        // leave memory too.
        QVERIFY(!LLMEngine::shared().isModelLoaded());
        // The settings stay.
        QCOMPARE(state->idleTimeout(), AppState::IdleTimeout::tenMinutes);
        screenshot(window, "shell-after-delete-all");
        // Checked last, so that QML warnings from the return to onboarding count as well.
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }
};

QTEST_MAIN(ShellEndToEndTest)
#include "ShellEndToEndTest.moc"
