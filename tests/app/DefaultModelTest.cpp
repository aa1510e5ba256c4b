/*
 * Checks which model ModelManager::defaultModel picks as the catalog, the tracked downloads and
 * the fetch error change. All of this state sits in the shared ModelManager, so the order of the
 * slots counts: beforeAnyCatalog needs a process in which no fetch has ended, then moves step by
 * step from loading through the offline cache and a failed fetch to a catalog without chat models.
 * choiceFromTheCatalog sets catalog and downloads anew for each row. The captured console lines
 * show which rule made the choice.
 */
#include "ConsoleCapture.h"
#include "Core/AI/ModelManager.h"

#include <QtTest>

namespace {

// Without a given hub the repository ends in "-repo", so its last part differs from the id. That
// lets a row tell a match by id from a match by repository name.
MLXModel entry(const QString& id, MLXModel::ModelCategory category, QStringList platforms = {"mac"},
               const QString& hub = {})
{
    MLXModel m;
    m.id = id;
    m.name = id.toUpper();
    m.huggingFaceId = hub.isEmpty() ? "mlx-community/" + id + "-repo" : hub;
    m.contextLength = 4096;
    m.category = category;
    m.platforms = platforms;
    return m;
}

// Makes download records in two kinds, with and without a repository id; the second kind is what
// defaultModel must pass over when it looks for a cached model.
QMap<QString, DownloadedModelInfo> infos(const QStringList& idsWithHub, const QStringList& idsWithout = {})
{
    QMap<QString, DownloadedModelInfo> out;
    for (const QString& id : idsWithHub) {
        DownloadedModelInfo info;
        info.modelId = id;
        info.huggingFaceId = "mlx-community/" + id;
        out.insert(id, info);
    }
    for (const QString& id : idsWithout) {
        DownloadedModelInfo info;
        info.modelId = id;
        out.insert(id, info);
    }
    return out;
}

using Chat = MLXModel::ModelCategory;

} // namespace

class DefaultModelTest : public QObject {
    Q_OBJECT
private slots:
    // Runs first: no fetch has ended yet in this process.
    void beforeAnyCatalog()
    {
        ModelManager& models = ModelManager::shared();
        QVERIFY(ModelManager::isLoadingCatalog());
        {
            ConsoleCapture console;
            QVERIFY(!ModelManager::defaultModelOrNil());
            const MLXModel loading = ModelManager::defaultModel();
            QCOMPARE(loading.id, QStringLiteral("loading-models"));
            QCOMPARE(loading.name, QStringLiteral("Loading..."));
            QCOMPARE(loading.description.value_or(QString()), QStringLiteral("Fetching model catalog..."));
            // Asking for a model during loading is normal and must not print a warning.
            QVERIFY(console.lines().isEmpty());
        }
        {
            // Entries without a repository id count as none.
            models.setDownloadedModels({}, infos({}, {"no-hub"}));
            QCOMPARE(ModelManager::defaultModel().id, QStringLiteral("loading-models"));
        }
        {
            // "no-hub" sorts before "qwen3-4b" in the map, so taking simply the first entry would
            // pick the unusable one.
            models.setDownloadedModels({}, infos({"qwen3-4b"}, {"no-hub"}));
            ConsoleCapture console;
            const MLXModel offline = ModelManager::defaultModel();
            QCOMPARE(offline.id, QStringLiteral("qwen3-4b"));
            // The catalog name is not known offline, so the name is made from the id: dashes
            // become blanks and words get a capital, "qwen3-4b" to "Qwen3 4b".
            QCOMPARE(offline.name, QStringLiteral("Qwen3 4b"));
            QCOMPARE(offline.huggingFaceId, QStringLiteral("mlx-community/qwen3-4b"));
            QCOMPARE(offline.description.value_or(QString()), QStringLiteral("Loaded from offline cache"));
            QCOMPARE(offline.icon.value_or(QString()), QStringLiteral("cpu"));
            QCOMPARE(offline.contextLength, 4096);
            QCOMPARE(offline.platforms, (QStringList{"ios", "mac"}));
            QCOMPARE(console.lines(),
                     QStringList{"[ModelManager] 📴 OFFLINE MODE: Using cached model info for 'qwen3-4b'"});
        }
        {
            // The cached records go first, so that no offline model is left to choose and the
            // error can surface.
            models.setDownloadedModels({}, {});
            models.setBackendFetchError(QStringLiteral("HTTP error: 503"));
            // A failed fetch ends the loading state just as a catalog does; otherwise the
            // placeholder "Loading..." would stay for good.
            QVERIFY(!ModelManager::isLoadingCatalog());
            ConsoleCapture console;
            const MLXModel failed = ModelManager::defaultModel();
            QCOMPARE(failed.id, QStringLiteral("error-no-models"));
            QCOMPARE(failed.description.value_or(QString()), QStringLiteral("HTTP error: 503"));
            QCOMPARE(
                console.lines(),
                QStringList{"[ModelManager] ⚠️ No models available! Backend error: HTTP error: 503"});
        }
        {
            // A catalog without chat models, and no error.
            models.applyCatalog({entry("vision-1", Chat::vision)});
            // A vision model does not stand in for a chat model. The 503 set in the block before
            // is no longer reported, so applying a catalog has to clear the earlier error.
            const MLXModel failed = ModelManager::defaultModel();
            QCOMPARE(failed.id, QStringLiteral("error-no-models"));
            QCOMPARE(failed.description.value_or(QString()),
                     QStringLiteral("Please check your network connection and restart the app."));
        }
    }

    void choiceFromTheCatalog_data()
    {
        QTest::addColumn<QList<MLXModel>>("catalog");
        QTest::addColumn<QStringList>("downloaded");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("line");

        // The order is part of the test. chat-a is the first chat model for mac and stands before
        // qwen3-4b, so choosing qwen3-4b shows that the recommendation beats the position; chat-b
        // comes last, so it can win just by being downloaded.
        const QList<MLXModel> mixed = {entry("vision-1", Chat::vision), entry("chat-a", Chat::chat),
                                       entry("qwen3-4b", Chat::chat), entry("chat-ios", Chat::chat, {"ios"}),
                                       entry("chat-b", Chat::chat)};
        QTest::newRow("recommended") << mixed << QStringList{} << "qwen3-4b"
                                     << "[ModelManager] Using backend recommended model: QWEN3-4B";
        QTest::newRow("downloaded by id") << mixed << QStringList{"chat-b"} << "chat-b"
                                          << "[ModelManager] Using downloaded chat model: CHAT-B";
        // The tracked name equals the last part of "mlx-community/chat-a-repo" and not the id
        // "chat-a"; both ways of tracking have to lead to the same entry.
        QTest::newRow("downloaded by repository name")
            << mixed << QStringList{"chat-a-repo"} << "chat-a"
            << "[ModelManager] Using downloaded chat model: CHAT-A";
        QTest::newRow("downloaded but not for mac")
            << mixed << QStringList{"chat-ios"} << "qwen3-4b"
            << "[ModelManager] Using backend recommended model: QWEN3-4B";
        // The recommended id is in the catalog but lacks mac, so the first chat model for mac is
        // taken.
        QTest::newRow("recommended not a platform candidate")
            << QList<MLXModel>{entry("qwen3-4b", Chat::chat, {"ios"}), entry("chat-a", Chat::chat)}
            << QStringList{} << "chat-a"
            << "[ModelManager] Using first platform chat model: CHAT-A";
        // With no candidate for mac, the first chat model of any platform is used. The
        // recommendation has no say at this stage: qwen3-4b is present but second.
        QTest::newRow("no chat model for mac")
            << QList<MLXModel>{entry("chat-ios", Chat::chat, {"ios"}), entry("qwen3-4b", Chat::chat, {"ios"})}
            << QStringList{} << "chat-ios"
            << "[ModelManager] Using any chat model: CHAT-IOS";
    }

    void choiceFromTheCatalog()
    {
        QFETCH(QList<MLXModel>, catalog);
        QFETCH(QStringList, downloaded);
        QFETCH(QString, chosen);
        QFETCH(QString, line);
        ModelManager& models = ModelManager::shared();
        models.applyCatalog(catalog);
        // Ids are passed without download records, so the choice has to work from the ids alone.
        // The call also replaces what the row before had tracked.
        models.setDownloadedModels(QSet<QString>(downloaded.begin(), downloaded.end()), {});

        // Capturing starts after the setup, so the line count below covers the choice alone.
        ConsoleCapture console;
        QCOMPARE(ModelManager::defaultModel().id, chosen);
        QCOMPARE(console.lines().constLast(), line);
        // The tracked ids are listed only when there are any.
        QCOMPARE(console.lines().size(), downloaded.isEmpty() ? 1 : 2);
        if (!downloaded.isEmpty())
            QCOMPARE(console.lines().constFirst(),
                     "[ModelManager] Downloaded models tracked: [\"" + downloaded.first() + "\"]");
    }
};

QTEST_GUILESS_MAIN(DefaultModelTest)
#include "DefaultModelTest.moc"
