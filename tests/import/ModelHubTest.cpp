/*
 * Checks how ModelHubModel sorts a small made-up catalog, the download queue and the imported
 * models into tabs, sections and cards, and then draws the screen and clicks through a delete. The
 * hub reads from shared managers, so the tests set those up and compare what the hub derives from
 * them. init() resets the memory size and the download queue, but imported models stay from one
 * test to the next: the drawing test relies on the four records the test before it stores.
 */
#include "../app/ModelFixtures.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/ModelManager.h"
#include "Core/Download/DownloadQueueManager.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Services/UserDefaults.h"
#include "Features/ModelHub/HubLinks.h"
#include "Features/ModelHub/ModelHubModel.h"
#include "Features/ModelHub/PhysicalMemory.h"
#include "WindowFixtures.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// The linker can drop statically linked QML plugins that are not imported by name, and the QML
// source in theScreenDrawn would then fail to load.
Q_IMPORT_QML_PLUGIN(Quorlin_ModelHubPlugin)
Q_IMPORT_QML_PLUGIN(Quorlin_SharedPlugin)

namespace {

using C = MLXModel::ModelCategory;
// Unsigned, to match the byte count the memory provider returns.
constexpr quint64 kGiB = quint64(1) << 30;

// Fills the rest of the entry from the shared fixture. The platform defaults to "mac", so an entry
// is listed unless a test says otherwise.
MLXModel named(const QString& id, const QString& name, C category, QStringList platforms = {"mac"})
{
    MLXModel m = catalogModel(id, category);
    m.name = name;
    m.platforms = platforms;
    return m;
}

QStringList idsOf(const QList<MLXModel>& models)
{
    QStringList ids;
    for (const MLXModel& m : models)
        ids.append(m.id);
    return ids;
}

// A handler may post further events while it runs. The extra passes deliver those follow-ups
// before a test looks at the result.
void drain()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace

// The model hub's rules: tabs by memory, the filter and search, the three catalog sections,
// the imported section and prompt, and what a delete of the current model asks for.
class ModelHubTest : public QObject {
    Q_OBJECT

    double m_memoryGiB = 16;

private slots:
    void initTestCase()
    {
        // Keeps the tests out of the user's real keychain.
        KeychainHelper::installSharedStore(std::make_shared<MemorySecretStore>());
        // The provider reads the member at each call, so a test can change the memory under an
        // existing hub.
        PhysicalMemory::setProvider([this] { return quint64(m_memoryGiB * double(kGiB)); });
        // One entry for each category, a second chat model, and one for another platform. "Qwen
        // Phone" would match a search for "qwen" but is for iOS, so it must not appear in any
        // expected list.
        ModelManager::shared().applyCatalog(
            {named("qwen-chat", "Qwen Chat", C::chat), named("pixtral", "Pixtral Vision", C::vision),
             named("flux", "Flux Paint", C::creative), named("custom-entry", "Catalog Import", C::custom),
             named("ios-only", "Qwen Phone", C::chat, {"ios"}), named("llama", "Llama Chat", C::chat)});
        // Llama is the one model on disk, so it stands under downloaded and the other entries stay
        // available.
        ModelManager::shared().setDownloadedModels({"llama"}, {});
    }

    void init()
    {
        m_memoryGiB = 16;
        // Walks over a copy, as removeDownload changes the queue's own list.
        for (const DownloadItem& item : QList<DownloadItem>(DownloadQueueManager::shared().downloads()))
            DownloadQueueManager::shared().removeDownload(item.id);
        drain();
    }

    void tabsFollowTheMemory()
    {
        ModelHubModel hub;
        // At exactly 16 GiB image models are offered, and at 15.99 the category is gone. The limit
        // is inclusive.
        QCOMPARE(ModelHubModel::availableCategories(),
                 (QList<C>{C::chat, C::vision, C::creative, C::custom}));
        QStringList titles;
        for (const QVariant& tab : hub.tabs())
            titles.append(tab.toMap().value("title").toString());
        QCOMPARE(titles, QStringList({"All", "Chat", "Vision", "Image Gen", "Imported"}));
        // A new hub starts on the "All" tab.
        QVERIFY(hub.tabs().first().toMap().value("selected").toBool());
        m_memoryGiB = 15.99;
        QCOMPARE(ModelHubModel::availableCategories(), (QList<C>{C::chat, C::vision, C::custom}));
    }

    void sectionsByTabAndSearch_data()
    {
        // A category of -1 stands for the "All" tab. The other values are those of ModelCategory.
        QTest::addColumn<int>("category");
        QTest::addColumn<QString>("search");
        QTest::addColumn<double>("memory");
        QTest::addColumn<QStringList>("downloaded");
        QTest::addColumn<QStringList>("available");
        QTest::newRow("all") << -1 << "" << 16.0 << QStringList{"llama"}
                             << QStringList{"qwen-chat", "pixtral", "flux", "custom-entry"};
        // Flux drops out of the list together with its tab when the memory is under 16 GiB.
        QTest::newRow("little memory hides image models")
            << -1 << "" << 15.9 << QStringList{"llama"}
            << QStringList{"qwen-chat", "pixtral", "custom-entry"};
        QTest::newRow("chat tab") << int(C::chat) << "" << 16.0 << QStringList{"llama"}
                                  << QStringList{"qwen-chat"};
        // The search ignores case. The iOS model stays out although its name matches.
        QTest::newRow("search in capitals")
            << -1 << "QWEN" << 16.0 << QStringList() << QStringList{"qwen-chat"};
        // "lama c" starts inside the first word of "Llama Chat" and runs over the space, so the
        // search matches any part of the name and not whole words.
        QTest::newRow("search inside a word")
            << -1 << "lama c" << 16.0 << QStringList{"llama"} << QStringList();
        QTest::newRow("ids are not searched") << -1 << "pixtral-" << 16.0 << QStringList() << QStringList();
        // Each listed name contains a space, so this search keeps them all and gives the same
        // lists as an empty one.
        QTest::newRow("a space filters") << -1 << " " << 16.0 << QStringList{"llama"}
                                         << QStringList{"qwen-chat", "pixtral", "flux", "custom-entry"};
        // The list still holds the catalog's custom entry on this tab. The hub hides the section
        // through showCatalogSections(), not by emptying the list.
        QTest::newRow("imported tab")
            << int(C::custom) << "" << 16.0 << QStringList() << QStringList{"custom-entry"};
    }
    void sectionsByTabAndSearch()
    {
        QFETCH(int, category);
        QFETCH(QString, search);
        QFETCH(double, memory);
        QFETCH(QStringList, downloaded);
        QFETCH(QStringList, available);
        // Set before the hub is created, so that its first lists already use the row's memory.
        m_memoryGiB = memory;
        ModelHubModel hub;
        hub.setSelectedCategory(category);
        hub.setSearchText(search);
        QCOMPARE(idsOf(hub.downloadedModels()), downloaded);
        QCOMPARE(idsOf(hub.availableModels()), available);
        QCOMPARE(hub.showCatalogSections(), category != int(C::custom));
    }

    void anImageDownloadShowsUnderDownloading()
    {
        DownloadQueueManager::shared().addDownload("flux", "Flux Paint", "flux",
                                                   DownloadItem::DownloadType::imageGen);
        DownloadQueueManager::shared().updateProgress("flux", 0.25, "2.0 MB/s", "30s left");
        // Delivers the queue's changes before the hub is created and read.
        drain();
        ModelHubModel hub;
        QCOMPARE(idsOf(hub.downloadingModels()), QStringList{"flux"});
        // A model appears in one section at a time: once its download starts, it leaves the
        // available list.
        QVERIFY(!idsOf(hub.availableModels()).contains("flux"));
        const QVariantMap card = hub.downloadingCards().first().toMap();
        QCOMPARE(card.value("downloadProgress").toDouble(), 0.25);
        QCOMPARE(card.value("downloadSpeed").toString(), "2.0 MB/s");
        QCOMPARE(card.value("downloadRemaining").toString(), "30s left");
        QVERIFY(!card.value("deleteEnabled").toBool());
        // 8 GiB removes the image category, and a download already under way is hidden with it.
        // The same hub answers, so the memory is looked up again on each call.
        m_memoryGiB = 8;
        QVERIFY(hub.downloadingModels().isEmpty());
    }

    void importedSectionOrPrompt()
    {
        ModelHubModel hub;
        // The prompt and the imported section exclude each other. The prompt needs an empty list,
        // which holds here because no earlier test stores a record.
        QVERIFY(hub.showImportPrompt() && !hub.showCustomSection());
        const QString uuid = "3C1D2E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F";
        // An imported model has a folder named by its UUID and a record in the user defaults. Both
        // are in place before loadFromDisk() reads them.
        QDir().mkpath(QDir(CustomModelManager::customModelsDirectory()).filePath(uuid));
        UserDefaults::standard().setValue(
            CustomModelManager::storageKey,
            QJsonDocument(QJsonArray{customRecord(uuid, "text", "mine")}).toJson(QJsonDocument::Compact));
        CustomModelManager::shared().loadFromDisk();
        // The hub was created before the reload, so it has to follow the manager and not keep a
        // copy from its construction.
        QVERIFY(!hub.showImportPrompt() && hub.showCustomSection());
        QCOMPARE(hub.customCountText(), "1 models");
        hub.setSelectedCategory(int(C::chat));
        // The Chat tab shows neither of the two. They belong to the "All" and "Imported" tabs.
        QVERIFY(!hub.showImportPrompt() && !hub.showCustomSection());
        hub.setSelectedCategory(int(C::custom));
        QVERIFY(hub.showCustomSection());

        // Deleting an imported model that is not current asks nothing of the application.
        QSignalSpy fallback(&hub, &ModelHubModel::currentModelDeleted);
        hub.setCurrentModelId("qwen-chat");
        QVERIFY(hub.canDeleteCustomModel(uuid));
        hub.deleteCustomModel(uuid);
        QVERIFY(CustomModelManager::shared().customModels().isEmpty());
        QCOMPARE(fallback.count(), 0);
    }

    void deletingTheCurrentCatalogModelFallsBack()
    {
        ModelHubModel hub;
        QSignalSpy fallback(&hub, &ModelHubModel::currentModelDeleted);
        hub.setCurrentModelId("qwen-chat");
        // Pixtral is added so that there is a downloaded model to delete that is not the current
        // one.
        ModelManager::shared().setDownloadedModels({"llama", "pixtral"}, {});
        hub.deleteCatalogModel("pixtral");
        // The model goes, but no fallback is asked for, since the current model is a different
        // one.
        QCOMPARE(fallback.count(), 0);
        QVERIFY(!ModelManager::shared().downloadedModels().contains("pixtral"));
        hub.setCurrentModelId("llama");
        hub.deleteCatalogModel("llama");
        QCOMPARE(fallback.count(), 1);
        // The signal carries the id of the model to switch to, which is the default model.
        QCOMPARE(fallback.first().first().toString(), ModelManager::defaultModel().id);
        // Puts the shared list back, as later tests expect Llama to be the downloaded model.
        ModelManager::shared().setDownloadedModels({"llama"}, {});
    }

    void cardTexts()
    {
        MLXModel small = named("a", "Alpha", C::chat), big = named("b", "Beta", C::chat);
        small.sizeGB = 2.5;
        big.sizeGB = 4.0;
        const MLXModel target = named("t", "Target", C::chat);
        // One evicted model is named together with the target. For several, the text gives the
        // count, the summed size (2.5 + 4.0 = 6.5 GB) and the names.
        QCOMPARE(ModelHubModel::evictionMessage({small}, target),
                 "'Alpha' will be removed to make space for 'Target'.");
        QCOMPARE(ModelHubModel::evictionMessage({small, big}, target),
                 "2 models will be removed (6.5 GB): Alpha, Beta");

        ModelHubModel hub;
        // Llama is the single downloaded model, so the first card is its card.
        const QVariantMap llama = hub.downloadedCards().first().toMap();
        QCOMPARE(llama.value("action").toString(), "delete");
        QCOMPARE(llama.value("actionSymbol").toString(), "trash");
        QCOMPARE(llama.value("icon").toString(), "cpu");
        QCOMPARE(llama.value("contextLength").toString(), "4K ctx");
        QCOMPARE(llama.value("deleteMessage").toString(),
                 "This will remove Llama Chat and free up 1.0 GB of storage.");
        QVERIFY(llama.value("actionEnabled").toBool());
        // While a model loads, the actions on downloaded and available cards are both disabled, so
        // no second load or delete can be started from them.
        hub.setModelLoading(true);
        QVERIFY(!hub.downloadedCards().first().toMap().value("actionEnabled").toBool());
        QVERIFY(!hub.availableCards().first().toMap().value("actionEnabled").toBool());
        hub.setModelLoading(false);
        for (const QVariant& card : hub.availableCards()) {
            if (card.toMap().value("id") == "flux")
                QCOMPARE(card.toMap().value("contextLength").toString(), ""); // never for image models
        }
    }

    // Covers the four cases of status and message. The cards come out in the order of the stored
    // records, so the index of a card is the index of its UUID.
    void importedCardsByLoadStatus()
    {
        QJsonArray records;
        const QStringList uuids{
            "11111111-2222-4333-8444-555555555555", "22222222-3333-4444-8555-666666666666",
            "33333333-4444-4555-8666-777777777777", "44444444-5555-4666-8777-888888888888"};
        QJsonObject unknown = customRecord(uuids[0], "text", "unknown");
        QJsonObject working = customRecord(uuids[1], "text", "working");
        working.insert("loadStatus", "working");
        // A message left from an earlier failure must not show once the model works, so the card's
        // errorText is expected to be empty.
        working.insert("errorMessage", "an old failure");
        QJsonObject broken = customRecord(uuids[2], "text", "broken");
        broken.insert("loadStatus", "broken");
        broken.insert("errorMessage", "[lm] model_type \"openelm\" is not an architecture this runtime runs");
        // A broken model without a stored message still counts as broken, and its card simply has
        // no text.
        QJsonObject brokenBare = customRecord(uuids[3], "text", "bare");
        brokenBare.insert("loadStatus", "broken");
        for (const QJsonObject& r : {unknown, working, broken, brokenBare})
            records.append(r);
        // Each record gets its folder before the reload, as in importedSectionOrPrompt.
        for (const QString& uuid : uuids)
            QDir().mkpath(QDir(CustomModelManager::customModelsDirectory()).filePath(uuid));
        UserDefaults::standard().setValue(CustomModelManager::storageKey,
                                          QJsonDocument(records).toJson(QJsonDocument::Compact));
        CustomModelManager::shared().loadFromDisk();
        ModelHubModel hub;
        const QVariantList cards = hub.customCards();
        QCOMPARE(cards.size(), 4);
        QCOMPARE(cards[0].toMap().value("statusSymbol").toString(), "");
        QCOMPARE(cards[1].toMap().value("statusSymbol").toString(), "checkmark.circle.fill");
        QCOMPARE(cards[1].toMap().value("errorText").toString(), "");
        QCOMPARE(cards[2].toMap().value("statusSymbol").toString(), "exclamationmark.circle.fill");
        QVERIFY(cards[2].toMap().value("broken").toBool());
        QVERIFY(cards[2].toMap().value("errorText").toString().contains("openelm"));
        QCOMPARE(cards[3].toMap().value("errorText").toString(), "");
        QCOMPARE(cards[0].toMap().value("deleteMessage").toString(),
                 "This will remove unknown and free up 0 MB of storage.");
    }

    void theScreenDrawn()
    {
        // A fetch error brings up the banner, and the running download fills the downloading
        // section, so the picture shows both.
        ModelManager::shared().setBackendFetchError(QStringLiteral("The server could not be reached."));
        DownloadQueueManager::shared().addDownload("flux", "Flux Paint", "flux",
                                                   DownloadItem::DownloadType::imageGen);
        DownloadQueueManager::shared().updateProgress("flux", 0.42, "2.0 MB/s", "30s left");
        drain();
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Quorlin.ModelHub\n"
                          "ApplicationWindow { width: 900; height: 1400; visible: true\n"
                          "  ModelHubView { anchors.fill: parent } }",
                          QUrl());
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto* window = qobject_cast<QQuickWindow*>(object.get());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(window->findChild<QQuickItem*>("catalogErrorBanner")->isVisible());
        // Visible because of the imported records that importedCardsByLoadStatus left in the
        // manager.
        QVERIFY(window->findChild<QQuickItem*>("customSection")->isVisible());
        const QString folder = qEnvironmentVariable("QUORLIN_BUILD_DIR") + "/screenshots";
        QDir().mkpath(folder);
        // The sections' layouts settle over a few polish passes.
        QTRY_VERIFY(window->findChildren<QQuickItem*>().size() > 0 && !window->grabWindow().isNull());
        drain();
        QVERIFY(window->grabWindow().save(folder + "/model-hub.png"));

        // An imported model's delete asks first, "Delete" before "Cancel"; "Cancel" keeps it.
        using WindowFixtures::find;
        const qsizetype imported = CustomModelManager::shared().customModelCount();
        WindowFixtures::click(window, find(window->contentItem(), "customDeleteButton"));
        QQuickItem* deleteButton = nullptr;
        // The alert opens some time after the click, so the search is repeated until the button
        // exists. The inner parentheses mark the assignment as intended.
        QTRY_VERIFY((deleteButton = find(window->contentItem(), "alertButton_Delete")));
        QQuickItem* cancelButton = find(window->contentItem(), "alertButton_Cancel");
        QCOMPARE(find(window->contentItem(), "alertTitle")->property("text").toString(),
                 "Delete Custom Model?");
        // The buttons may sit in different parents, so their positions are compared in scene
        // coordinates, and the check repeats until the layout has settled.
        QTRY_VERIFY(deleteButton->mapToScene({}).x() < cancelButton->mapToScene({}).x());
        QVERIFY(window->grabWindow().save(folder + "/model-hub-delete-imported.png"));
        WindowFixtures::click(window, cancelButton);
        // The alert has to be gone before the next click, or that click could land on the alert
        // instead of the card.
        QTRY_VERIFY(!find(window->contentItem(), "alertButton_Cancel"));
        QCOMPARE(CustomModelManager::shared().customModelCount(), imported);
        WindowFixtures::click(window, find(window->contentItem(), "customDeleteButton"));
        // The button is looked up again, because the pointer from the first alert may no longer be
        // valid.
        QTRY_VERIFY((deleteButton = find(window->contentItem(), "alertButton_Delete")));
        WindowFixtures::click(window, deleteButton);
        QTRY_COMPARE(CustomModelManager::shared().customModelCount(), imported - 1);

        auto* view = window->findChild<QQuickItem*>("modelHubView");
        auto* hub = view->property("viewModel").value<ModelHubModel*>();
        // Works on the view's own model, so the change of tab reaches the drawn screen.
        hub->setSelectedCategory(int(C::custom));
        // With the last imported model gone, the tab has to switch from the section to the prompt.
        for (const CustomModel& m : QList<CustomModel>(CustomModelManager::shared().customModels()))
            CustomModelManager::shared().deleteModel(m);
        QTRY_VERIFY(window->findChild<QQuickItem*>("importPrompt")->isVisible());
        QVERIFY(window->grabWindow().save(folder + "/model-hub-imported-empty.png"));
        // The error lives in the shared manager and would otherwise outlast this test.
        ModelManager::shared().setBackendFetchError(std::nullopt);
    }

    void theOrganisationPage()
    {
        QList<QUrl> opened;
        HubLinks::setOpener([&opened](const QUrl& url) { opened.append(url); });
        // The address is read when the link is opened, so setting the variable at this point is
        // early enough.
        qputenv("HF_ENDPOINT", "https://hub.example");
        ModelHubModel().openMLXCommunity();
        // The opener holds a reference to the local list, so it has to be removed before the
        // function returns.
        HubLinks::setOpener({});
        QCOMPARE(opened, QList<QUrl>{QUrl("https://hub.example/mlx-community")});
    }
};

// Two tests need an application with GUI support for their windows or QML items, so the main
// function with a GUI is used.
QTEST_MAIN(ModelHubTest)
#include "ModelHubTest.moc"
