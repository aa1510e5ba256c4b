/*
 * Loads the chat screen from QML into a real window and drives it with mouse, keyboard and drop
 * events, checking which layers show and what reaches the controller. Around each test, init()
 * builds a fresh store, fakes and window, and cleanup() takes them down, engine first. The fakes
 * are plain data: a test changes their fields, emits changed() itself and lets the event loop run
 * before it looks at the screen. Model lists and user defaults are process-wide, so init() empties
 * them. QML warnings are collected throughout, and one is enough to fail a test.
 */
#include "ChatFakes.h"
#include "ConsoleCapture.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/ModelManager.h"
#include "Core/Data/Conversation.h"
#include "Core/Data/ModelContainer.h"
#include "Core/Data/ModelContext.h"
#include "Core/Services/UserDefaults.h"
#include "Features/Chat/ChatController.h"
#include "QmlProblems.h"

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QMutex>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Items of popups hang under the window's overlay, not under the view that declares them.
QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    // The search starts at the window's content item, which may be null, and ends in null when no
    // item has the name.
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    // The walk follows visual children, depth first, so it also finds delegates and loaded items
    // whose QObject parent is something else. With equal names the first one met wins.
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// Shown: visible itself and in every ancestor.
bool isShown(QQuickItem* item)
{
    // isVisible() already takes the ancestors into account, while the opacity is the item's own. A
    // null item counts as not shown, so !isShown() holds for a hidden item and for one that was
    // never created.
    return item && item->isVisible() && item->opacity() > 0;
}

// Builds a catalogue entry with the same size and icon whatever the id. The 2.5 GB matter: the
// download test expects them as 2560 MB.
MLXModel catalogModel(const QString& id, const QString& name, MLXModel::ModelCategory category)
{
    MLXModel m;
    m.id = id;
    m.name = name;
    m.huggingFaceId = "org/" + id;
    m.category = category;
    m.platforms = {"mac"};
    m.sizeGB = 2.5;
    m.icon = QString("airplane");
    m.iconColor = QString("purple");
    return m;
}

// The view reports requests to leave the screen as signals. The window counts them in two
// properties, which the tests read from C++.
const char* kWindow = R"(
import QtQuick
import QtQuick.Window
import Quorlin.Chat

Window {
    width: 1000
    height: 900
    visible: true
    property int browseRequests: 0
    property int settingsRequests: 0
    ChatView {
        objectName: "chatScreen"
        anchors.fill: parent
        onBrowseModelsRequested: browseRequests++
        onSettingsRequested: settingsRequests++
    }
}
)";

// The card alone on a grey ground, for the state in which the chat screen would not show it.
const char* kCardWindow = R"(
import QtQuick
import QtQuick.Window
import Quorlin.Chat

Window {
    width: 640
    height: 640
    visible: true
    color: "#999999"
    NoModelPromptView {
        objectName: "noModelCard"
        anchors.centerIn: parent
    }
}
)";

} // namespace

// The chat screen in a window: which layer shows when, what takes the clicks, the header's
// menu and the prompt editor driven by the pointer and keys; screenshots of each state.
class ChatViewTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The store, the fakes and the engine are declared in the order they depend on each other.
    // Members are destroyed in reverse, so the QML objects go before the data they use.
    std::unique_ptr<ModelContainer> m_store;
    std::unique_ptr<FakeAppState> m_app;
    std::unique_ptr<FakeImageService> m_images;
    std::unique_ptr<FakeModelDownloads> m_downloads;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    // Owned by the engine and valid only as long as it lives, so it is cleared or replaced
    // whenever the engine is.
    QQuickWindow* m_window = nullptr;

    // Looks the item up afresh on each call, because states are swapped by creating and destroying
    // items and a kept pointer could dangle.
    QQuickItem* item(const QString& name) { return findItem(m_window->contentItem(), name); }
    // Popups are not items: found by name among the window's objects.
    bool popupOpen(const QString& name)
    {
        // A popup that does not exist is reported as closed.
        QObject* popup = m_window->findChild<QObject*>(name);
        return popup && popup->property("visible").toBool();
    }
    ChatController* controller()
    {
        // The view holds the controller and exposes it as a property, so the tests act on the same
        // object as the screen.
        return qvariant_cast<ChatController*>(item("chatScreen")->property("controller"));
    }
    // The click is aimed at the middle of the item as a point in the window, not at the item
    // itself. Whatever lies on top there receives it, which is how the tests find out which layers
    // block and which let clicks through.
    void click(QQuickItem* target)
    {
        // A failed check returns from this helper only; the calling test goes on, already marked
        // as failed.
        QVERIFY(target);
        const QPoint centre =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(m_window, Qt::LeftButton, {}, centre);
    }
    void settle()
    {
        // Runs the bindings and queued signals set off by a change. The qWait() after it also
        // delivers deferred deletions, so items the screen has dropped are gone before a test
        // checks that they are missing.
        QCoreApplication::processEvents();
        QTest::qWait(0);
    }
    // Saving the picture is checked, its content is not: screenshots are there to be looked at.
    void shoot(const QString& name) { QVERIFY(m_window->grabWindow().save(screenshotPath(name))); }
    // Creates an engine for the given QML and returns its window once it is on screen. The result
    // is null if the source does not load, the root is no window or the window is never exposed,
    // and callers check for that.
    QQuickWindow* load(const char* source)
    {
        m_engine = std::make_unique<QQmlApplicationEngine>();
        // The QML modules are compiled into the resources, and the engine finds the chat module's
        // import under this path.
        m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Connected before loading, so that warnings from the load itself are recorded too.
        connect(m_engine.get(), &QQmlApplicationEngine::warnings, this, [](const QList<QQmlError>& warnings) {
            for (const QQmlError& w : warnings)
                qmlProblems().append(w.toString());
        });
        m_engine->loadData(source);
        if (m_engine->rootObjects().isEmpty())
            return nullptr;
        auto* window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().first());
        // Mouse events and window grabs need an exposed window, so the wait comes before any test
        // touches it.
        if (window && !QTest::qWaitForWindowExposed(window))
            return nullptr;
        return window;
    }
    // Puts the list where the manager keeps it and has it read again, so the tests pass through
    // the real JSON format. The setting outlasts the test, which is why init() writes an empty
    // list.
    void setImported(const QList<CustomModel>& models)
    {
        QJsonArray array;
        for (const CustomModel& m : models)
            array.append(m.toJson());
        UserDefaults::standard().setValue(CustomModelManager::storageKey, QJsonDocument(array).toJson());
        CustomModelManager::shared().loadFromDisk();
    }

private slots:
    void initTestCase()
    {
        // The recorder comes first, to catch problems from the set-up that follows. The style has
        // to be chosen before any QML that uses Controls is loaded.
        installQmlProblemRecorder();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QFont font(QStringLiteral("Inter"));
        // The second family supplies the emoji the first lacks, so the screenshots do not depend
        // on the system's choice of fallback.
        font.setFamilies({QStringLiteral("Inter"), QStringLiteral("Noto Color Emoji")});
        QGuiApplication::setFont(font);
    }
    void cleanupTestCase() { removeQmlProblemRecorder(); }

    void init()
    {
        // Problems belong to one test; leftovers from the last would fail this one.
        qmlProblems().clear();
        QString error;
        // A new file name for each test gives it an empty store, although they share one temporary
        // folder.
        m_store = ModelContainer::open(
            m_dir.filePath(QStringLiteral("store-%1.sqlite").arg(QUuid::createUuid().toString(QUuid::Id128))),
            &error);
        QVERIFY2(m_store, qPrintable(error));
        m_app = std::make_unique<FakeAppState>();
        // The selected model; the fake shows it as "chat-a name", the text the header and the pill
        // are checked against.
        m_app->modelId = "chat-a";
        m_images = std::make_unique<FakeImageService>();
        m_downloads = std::make_unique<FakeModelDownloads>();
        m_downloads->model = catalogModel("qwen", "Qwen3 1.7B", MLXModel::ModelCategory::chat);
        ChatEnvironment env;
        env.appState = m_app.get();
        env.context = m_store->mainContext();
        env.images = m_images.get();
        env.downloads = m_downloads.get();
        // Installed before the window is loaded, since the view's controller has to work on these
        // fakes.
        ChatEnvironment::install(env);
        // The managers are singletons that keep their lists from test to test, so the catalogue,
        // the downloaded models and the imported models are emptied here.
        ModelManager::shared().applyCatalog({});
        ModelManager::shared().setDownloadedModels({}, {});
        setImported({});

        m_window = load(kWindow);
        QVERIFY(m_window);
        QVERIFY(item("chatScreen"));
    }
    void cleanup()
    {
        // The engine goes first, because its view and controller still use the store and the
        // environment. The window dies with it, so the pointer is cleared at once.
        m_engine.reset();
        m_window = nullptr;
        ChatEnvironment::install({});
        m_store.reset();
        // Checked last, so that warnings raised while the screen is torn down count as well.
        QVERIFY2(qmlProblems().isEmpty(), qPrintable(qmlProblems().join('\n')));
    }

    void theEmptyStateGivesWayToTheConversation()
    {
        QVERIFY(isShown(item("emptyStateView")));
        // The list is not just hidden: it does not exist until a conversation is selected.
        QVERIFY(!item("messageListView"));
        QCOMPARE(item("emptyStateTitle")->property("text").toString(),
                 QStringLiteral("What can I help with?"));
        QVERIFY(!isShown(item("capabilityNotice")));
        QVERIFY(!isShown(item("downloadOverlay")));
        QVERIFY(!isShown(item("loadingPillLayer")));
        QVERIFY(!isShown(item("noModelLayer")));
        shoot("chat-empty");

        // A card replaces the typed text; another card replaces it again.
        controller()->setInputText("half a thought");
        // The card's text replaces "half a thought" and does not get added to it.
        click(item("suggestionCard2"));
        QCOMPARE(controller()->inputText(), QStringLiteral("Help me plan a trip to "));
        click(item("suggestionCard0"));
        QCOMPARE(controller()->inputText(), QStringLiteral("Summarize the following text: "));

        // Image mode: its title, the notice and its cards.
        m_app->imageMode = true;
        // The fake's fields are plain variables, so the screen learns of a change only through
        // this signal.
        emit m_app->changed();
        settle();
        QCOMPARE(item("emptyStateTitle")->property("text").toString(),
                 QStringLiteral("What would you like to create?"));
        QVERIFY(isShown(item("capabilityNotice")));
        shoot("chat-empty-image");

        // An empty conversation is enough: the selection, not the presence of messages, decides
        // which of the two views exists.
        auto* conversation = new Conversation();
        m_store->mainContext()->insert(conversation);
        m_app->selectConversation(conversation->id());
        settle();
        QVERIFY(isShown(item("messageListView")));
        QVERIFY(!item("emptyStateView"));

        m_app->selectConversation(std::nullopt);
        settle();
        QVERIFY(isShown(item("emptyStateView")));
    }

    void theDownloadOverlayShowsBelowNinetyNinePercentAndTakesTheClicks()
    {
        // The fake counts the request and downloads nothing; the test then supplies the progress
        // by hand.
        controller()->startDefaultModelDownload();
        QCOMPARE(m_downloads->downloads, 1);
        m_downloads->progress(0.423);
        settle();
        QVERIFY(isShown(item("downloadOverlay")));
        QVERIFY(!isShown(item("loadingPillLayer"))); // a download is not a plain load
        QCOMPARE(item("downloadTitle")->property("text").toString(),
                 QStringLiteral("Downloading Qwen3 1.7B..."));
        // 0.423 is shown as 42%. The size is 2.5 times 1024, or 2560 MB, and 0.423 of that is
        // 1082.88, rounded to 1083.
        QCOMPARE(item("downloadPercent")->property("text").toString(), QStringLiteral("42%"));
        QCOMPARE(item("downloadSize")->property("text").toString(), QStringLiteral("1083 / 2560 MB"));
        shoot("chat-download-overlay");

        // The field is emptied first, so any text in it afterwards would mean that the click got
        // through to the card.
        controller()->setInputText("");
        click(item("suggestionCard1"));
        QCOMPARE(controller()->inputText(), QString());

        // The boundary itself: at 0.99 the overlay is already gone, and the pill does not take its
        // place.
        m_downloads->progress(0.99);
        settle();
        QVERIFY(!isShown(item("downloadOverlay")));
        QVERIFY(!isShown(item("loadingPillLayer")));
    }

    void theLoadingPillLetsClicksThrough()
    {
        // Both flags are needed for the pill: a model is being loaded and none is ready yet.
        m_app->loaded = false;
        m_app->loading = true;
        emit m_app->changed();
        settle();
        QVERIFY(isShown(item("loadingPillLayer")));
        QCOMPARE(item("loadingPillText")->property("text").toString(),
                 QStringLiteral("Loading chat-a name..."));
        QCOMPARE(item("modelSelectorTitle")->property("text").toString(), QStringLiteral("Loading..."));
        // While a model loads, no other can be picked from the menu.
        QVERIFY(!item("modelMenuButton")->isEnabled());
        shoot("chat-loading-pill");

        // The layer covers the screen, yet the card below it takes the click.
        click(item("suggestionCard3"));
        QCOMPARE(controller()->inputText(), QStringLiteral("Help me brainstorm ideas for "));
        // And the pill itself, over the empty state, passes clicks on too.
        QVERIFY(item("loadingPill")->acceptedMouseButtons() == Qt::NoButton);

        // The loading flag stays true here, so being loaded is by itself enough to hide the pill.
        m_app->loaded = true;
        emit m_app->changed();
        settle();
        QVERIFY(!isShown(item("loadingPillLayer")));
    }

    void theNoModelCardBlocksTheScreenAndLiesOnTop()
    {
        // The card needs both conditions, no image model downloaded and no chat model ready. The
        // downloaded list is already empty from init().
        m_images->anyDownloaded = false;
        m_app->loaded = false;
        // The row shows the catalogue entry with the recommended id, so the id must match the
        // model passed in the next line.
        ModelManager::recommendedPrimaryModelId = "qwen";
        ModelManager::shared().applyCatalog({m_downloads->model});
        emit m_app->changed();
        settle();
        QVERIFY(isShown(item("noModelLayer")));
        QCOMPARE(item("noModelTitle")->property("text").toString(), QStringLiteral("Download a Model"));
        QVERIFY(isShown(item("recommendedModelRow")));
        QCOMPARE(item("recommendedModelName")->property("text").toString(), QStringLiteral("Qwen3 1.7B"));
        QCOMPARE(item("modelSelectorTitle")->property("text").toString(), QStringLiteral("Select Model"));
        shoot("chat-no-model");

        // Drawn after the overlay and the pill, so above them.
        const QList<QQuickItem*> layers = item("chatScreen")->childItems();
        QVERIFY(layers.indexOf(item("noModelLayer")) > layers.indexOf(item("downloadOverlay")));
        QVERIFY(layers.indexOf(item("noModelLayer")) > layers.indexOf(item("loadingPillLayer")));

        // The backdrop swallows the click meant for the card below it.
        controller()->setInputText("");
        click(item("suggestionCard3"));
        QCOMPARE(controller()->inputText(), QString());

        click(item("browseModelsButton"));
        QCOMPARE(m_window->property("browseRequests").toInt(), 1);

        // A failed catalog: the retry box instead of the row.
        ModelManager::shared().applyCatalog({});
        // An empty catalogue together with a fetch error is the failed state.
        ModelManager::shared().setBackendFetchError(QString("offline"));
        settle();
        QVERIFY(!isShown(item("recommendedModelRow")));
        QVERIFY(isShown(item("retryButton")));
        QCOMPARE(item("catalogStatusText")->property("text").toString(),
                 QStringLiteral("Failed to load models"));
        shoot("chat-no-model-failed");

        // The row starts the default download: the card gives way to the overlay.
        ModelManager::shared().applyCatalog({m_downloads->model});
        settle();
        // The row is back now that the catalogue has a model again. Clicking it goes through the
        // same fake downloads object as the controller's default download.
        click(item("recommendedModelRow"));
        QCOMPARE(m_downloads->downloads, 1);
        settle();
        QVERIFY(!isShown(item("noModelLayer")));
        QVERIFY(isShown(item("downloadOverlay")));
    }

    void theCardGoesWhenTheCatalogNamesADownloadedModel()
    {
        m_images->anyDownloaded = false;
        m_app->loaded = false;
        // The id is known as downloaded, but the catalogue is still empty, so nothing says what
        // kind of model it is.
        ModelManager::shared().setDownloadedModels({"qwen"}, {});
        emit m_app->changed();
        settle();
        QVERIFY(isShown(item("noModelLayer"))); // not in the catalog yet: not a chat model
        ModelManager::shared().applyCatalog({m_downloads->model});
        // No changed() is emitted this time: the screen has to react to the model manager's own
        // news of the catalogue.
        settle();
        QVERIFY(!isShown(item("noModelLayer")));
    }

    void aCardIsTintedWhileThePointerIsOverIt()
    {
        QQuickItem* card = item("suggestionCard1");
        QVERIFY(!card->property("isHovered").toBool());
        // A point near the corner of the card is enough, since the whole card reacts to the
        // pointer.
        QTest::mouseMove(m_window, card->mapToScene(QPointF(20, 20)).toPoint());
        // Hover arrives through the event loop, so the property is polled and not read once.
        QTRY_VERIFY(card->property("isHovered").toBool());
        QVERIFY(card->property("color").value<QColor>().alpha() > 0);
        // Near the left edge and 80 pixels above the bottom, clear of the cards. Leaving must take
        // the tint away completely, down to alpha 0.
        QTest::mouseMove(m_window, QPoint(5, m_window->height() - 80));
        QTRY_VERIFY(!card->property("isHovered").toBool());
        QCOMPARE(card->property("color").value<QColor>().alpha(), 0);
    }

    void theAddImageButtonOpensTheImporter()
    {
        ConsoleCapture console;
        // Invoking a signal emits it, so this stands for the button in the input bar.
        QVERIFY(QMetaObject::invokeMethod(item("inputBar"), "photoPickerRequested"));
        settle();
        QVERIFY(controller()->showPhotoPicker());
        // The dialog is not a visual item, so it is looked up among the window's objects.
        QObject* importer = m_window->findChild<QObject*>("imageImporter");
        QVERIFY(importer);
        QTRY_VERIFY(importer->property("visible").toBool());
        // Rejecting closes the dialog as its Cancel would. The controller's flag has to follow, or
        // the next request would change nothing and open nothing.
        QVERIFY(QMetaObject::invokeMethod(importer, "reject"));
        QTRY_VERIFY(!controller()->showPhotoPicker());
        // Exactly two lines, one for each change of the flag; a repeated notification would add a
        // third.
        QCOMPARE(console.lines().filter("showPhotoPicker"),
                 QStringList({"[ChatView] 📷 showPhotoPicker changed: false → true",
                              "[ChatView] 📷 showPhotoPicker changed: true → false"}));
    }

    void theImageImporterListsPicturesWhateverTheCaseOfTheirNames()
    {
        QTemporaryDir folder;
        // Three pictures with endings in both cases and one text file. The files are empty,
        // because the list filters by name alone.
        for (const char* name : {"IMG_0001.JPG", "holiday.png", "SCAN.WEBP", "notes.txt"}) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QObject* importer = m_window->findChild<QObject*>("imageImporter");
        QVERIFY(importer);
        // The folder is set while the dialog is closed, so it opens there directly.
        importer->setProperty("currentFolder", QUrl::fromLocalFile(folder.path()));
        QVERIFY(QMetaObject::invokeMethod(item("inputBar"), "photoPickerRequested"));
        QTRY_VERIFY(importer->property("visible").toBool());
        // The list is found among the window's items because the dialog is drawn inside the
        // window.
        QQuickItem* list = item("fileDialogListView");
        QVERIFY(list);
        // The folder is read in the background, so the count is polled until it reaches three,
        // without notes.txt.
        QTRY_COMPARE(list->property("count").toInt(), 3);
        QVERIFY(QMetaObject::invokeMethod(importer, "reject"));
        QTRY_VERIFY(!controller()->showPhotoPicker());
    }

    void aPictureDroppedOnTheScreenIsAttachedInVisionModeOnly()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("Dropped.PNG");
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        // The format is named explicitly and does not depend on the upper-case ending, which the
        // drop has to accept.
        QVERIFY(picture.save(path, "PNG"));
        // Sends what the window system would send: first the enter event, on which a drop area
        // decides whether it is interested, then the drop. The data need only live until the two
        // calls return, since sendEvent() is synchronous.
        const auto drop = [&] {
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(path)});
            const QPoint at(m_window->width() / 2, m_window->height() / 2);
            QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
            QCoreApplication::sendEvent(m_window, &enter);
            QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, {});
            QCoreApplication::sendEvent(m_window, &dropped);
            return dropped.isAccepted();
        };

        ConsoleCapture console;
        QVERIFY(!drop()); // a text model: refused
        QVERIFY(console.contains("[ChatView] 🚫 Image drop rejected - not in VLM or ImageGen edit mode"));

        m_app->vlmMode = true;
        emit m_app->changed();
        // The picture is taken in after the drop event has returned. The spy is set up before the
        // drop, so the signal cannot be missed.
        QSignalSpy handled(controller(), &ChatController::attachmentHandled);
        QVERIFY(drop());
        QVERIFY(handled.wait(10000));
        QVERIFY(controller()->hasAttachedImage());
        // The size shows that the file was really read and decoded, not just its path noted.
        QCOMPARE(controller()->attachedImage()->image.size(), QSize(40, 30));
    }

    void theImageOnlyVariantOfTheCard()
    {
        // The chat hides the card whenever an image model is downloaded; the card on its own.
        m_images->anyDownloaded = true;
        ModelManager::shared().applyCatalog({});
        // The chat window and its controller go first, then the card gets a window of its own with
        // the same fakes.
        m_engine.reset();
        m_window = load(kCardWindow);
        QVERIFY(m_window);
        QCOMPARE(item("noModelTitle")->property("text").toString(), QStringLiteral("Chat Model Required"));
        QVERIFY(isShown(item("catalogStatusBox")));
        // An empty catalogue reads as still loading here; the failed text in the earlier test
        // appears only after a fetch error was set.
        QCOMPARE(item("catalogStatusText")->property("text").toString(), QStringLiteral("Loading models..."));
        shoot("chat-no-model-image-only");
    }

    void thePromptEditorOpensSavesAndResets()
    {
        // The sheet reads the prompt when it opens, so no changed() is needed here.
        m_app->prompt = "You are a helpful AI assistant.";
        click(item("systemPromptButton"));
        settle();
        QVERIFY(popupOpen("systemPromptSheet"));
        QQuickItem* field = item("promptField");
        QCOMPARE(field->property("text").toString(), QStringLiteral("You are a helpful AI assistant."));
        // The sentence has 31 characters, and the ten typed below bring it to 41.
        QCOMPARE(item("characterCount")->property("text").toString(), QStringLiteral("31 characters"));

        // Keys go to the item with the focus, which the field gets only once the sheet has opened.
        QTRY_VERIFY(field->hasActiveFocus());
        // Ctrl+End puts the cursor behind the last character, so the typing is added at the end
        // wherever the cursor stood.
        QTest::keyClick(m_window, Qt::Key_End, Qt::ControlModifier);
        for (char c : std::string(" Be brief."))
            QTest::keyClick(m_window, c);
        QCOMPARE(item("characterCount")->property("text").toString(), QStringLiteral("41 characters"));
        shoot("chat-prompt-editor");

        click(item("saveButton"));
        settle();
        QVERIFY(!popupOpen("systemPromptSheet"));
        QCOMPARE(m_app->savedPrompt, std::optional<QString>("You are a helpful AI assistant. Be brief."));

        click(item("systemPromptButton"));
        settle();
        QCOMPARE(item("promptField")->property("text").toString(),
                 QStringLiteral("You are a helpful AI assistant. Be brief."));
        // Reset takes effect at once: the saved prompt is removed without a click on Save, and the
        // sheet stays open with the default text.
        click(item("resetButton"));
        settle();
        QVERIFY(!m_app->savedPrompt);
        QVERIFY(popupOpen("systemPromptSheet"));
        QCOMPARE(item("promptField")->property("text").toString(),
                 QStringLiteral("You are a helpful AI assistant."));

        // Escape cancels, as the Cancel button does.
        QTest::keyClick(m_window, Qt::Key_Escape);
        settle();
        QVERIFY(!popupOpen("systemPromptSheet"));
        QVERIFY(!m_app->savedPrompt);
    }

    void theEditorTakesTheKeysEachTimeItOpens()
    {
        m_app->prompt = "Be kind.";
        QQuickItem* chatField = item("inputField");
        // The second round matters: a popup that takes the focus only when first created would
        // pass the first.
        for (int round = 0; round < 2; ++round) {
            chatField->forceActiveFocus();
            QTRY_VERIFY(chatField->hasActiveFocus());
            click(item("systemPromptButton"));
            settle();
            QVERIFY(popupOpen("systemPromptSheet"));
            QTRY_VERIFY(item("promptField")->hasActiveFocus());
            QTest::keyClick(m_window, Qt::Key_End, Qt::ControlModifier);
            QTest::keyClick(m_window, '!');
            // One exclamation mark in both rounds: Cancel has thrown away the edit of the first.
            QCOMPARE(item("promptField")->property("text").toString(), QStringLiteral("Be kind.!"));
            // The key must not have reached the message field behind the sheet.
            QCOMPARE(controller()->inputText(), QString());
            click(item("cancelButton"));
            settle();
            QVERIFY(!popupOpen("systemPromptSheet"));
            QTRY_VERIFY(chatField->hasActiveFocus()); // and back to the message
        }
    }

    void escapeClosesTheModelMenu()
    {
        QQuickItem* chatField = item("inputField");
        // The message field gets the focus first, so that the last check can tell whether closing
        // the menu gives it back.
        chatField->forceActiveFocus();
        QTRY_VERIFY(chatField->hasActiveFocus());
        click(item("modelMenuButton"));
        settle();
        QVERIFY(popupOpen("modelMenu"));
        QTest::keyClick(m_window, Qt::Key_Escape);
        settle();
        QVERIFY(!popupOpen("modelMenu"));
        QTRY_VERIFY(chatField->hasActiveFocus());
    }

    void theHeaderMenuListsAndSelects()
    {
        // The fourth entry is a chat model that is not downloaded and must not be listed. The
        // second has tags in its name, which have to come through as typed.
        ModelManager::shared().applyCatalog(
            {catalogModel("chat-a", "Chat A", MLXModel::ModelCategory::chat),
             catalogModel("chat-b", "Chat <b>B</b>", MLXModel::ModelCategory::chat),
             catalogModel("flux", "FLUX.1 schnell", MLXModel::ModelCategory::creative),
             catalogModel("not-here", "Not downloaded", MLXModel::ModelCategory::chat)});
        ModelManager::shared().setDownloadedModels({"chat-a", "chat-b"}, {});
        // An imported model is not part of the catalogue; it reaches the menu from the stored
        // settings.
        CustomModel mine;
        mine.id = QUuid::createUuid();
        mine.displayName = "My Fine-tune";
        mine.huggingFaceId = "me/fine-tune";
        mine.type = CustomModel::ModelType::text;
        mine.downloadedAt = QDateTime::currentDateTimeUtc();
        setImported({mine});
        m_app->offline = true;
        emit m_app->changed();
        settle();
        QCOMPARE(item("modelSelectorTitle")->property("text").toString(), QStringLiteral("chat-a name"));
        QVERIFY(isShown(item("offlineBadge")));
        QVERIFY(isShown(item("thinkingToggle")));

        click(item("thinkingToggle"));
        QVERIFY(controller()->thinkingEnabled());

        click(item("modelMenuButton"));
        settle();
        QVERIFY(popupOpen("modelMenu"));
        QStringList titles;
        // The names are numbered 0 to 7, but only five of them belong to entries with a title.
        // Numbers without an item are skipped, so the order is checked and the gaps are not.
        for (int i = 0; i < 8; ++i)
            if (QQuickItem* entry = item("modelMenuItem" + QString::number(i)))
                titles << entry->property("title").toString();
        // FLUX is listed although the downloaded list above does not name it, while the chat model
        // missing from that list is left out.
        QCOMPARE(titles, QStringList({"Chat A", "Chat <b>B</b>", "FLUX.1 schnell", "My Fine-tune",
                                      "Download Models..."}));
        shoot("chat-header-menu");

        // Number 1 is the second chat model. The fake only records the selection, so the header
        // does not change.
        click(item("modelMenuItem1"));
        settle();
        QVERIFY(!popupOpen("modelMenu"));
        QCOMPARE(m_app->selections, QStringList({"chat-b"}));

        // The choice closed the menu, so it has to be opened again for the last entry.
        click(item("modelMenuButton"));
        settle();
        click(item("modelMenuItem7"));
        QCOMPARE(m_window->property("browseRequests").toInt(), 1);

        // The badge leads to the settings, which the window counts apart from the requests to
        // browse.
        click(item("offlineBadge"));
        QCOMPARE(m_window->property("settingsRequests").toInt(), 1);

        // Vision mode hides the toggle and keeps its value.
        m_app->vlmMode = true;
        emit m_app->changed();
        settle();
        // The toggle is only out of sight: the choice made at the start must still be there when
        // the mode ends.
        QVERIFY(!isShown(item("thinkingToggle")));
        QVERIFY(controller()->thinkingEnabled());
    }
};

// Unlike the other two tests, this one needs a GUI application for its window, fonts and input
// events.
QTEST_MAIN(ChatViewTest)
#include "ChatViewTest.moc"
