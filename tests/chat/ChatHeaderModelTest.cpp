/*
 * Checks the chat header's model menu, its label, badge and thinking toggle, and the sheet that
 * edits the system prompt. Filtering, labels and menu layout are tested as static functions over
 * plain lists. The live header and editor are built on an environment of two fakes and read the
 * shared ModelManager and CustomModelManager as well. init() replaces the fakes and empties both
 * managers before a test runs, so a test starts without models and adds what it needs before it
 * builds the header.
 */
#include "Features/Chat/ChatHeaderModel.h"
#include "ChatFakes.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/ModelManager.h"
#include "Core/Services/UserDefaults.h"
#include "Features/Chat/SystemPromptEditorModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The platform filter is tested as on a Mac: a model listing "ios" alone counts as made for
// elsewhere. The name is the id plus " name", which the expected menu titles rely on.
MLXModel catalogModel(const QString& id, MLXModel::ModelCategory category, bool forThisPlatform = true)
{
    MLXModel m;
    m.id = id;
    m.name = id + QStringLiteral(" name");
    m.huggingFaceId = QStringLiteral("org/") + id;
    m.category = category;
    if (forThisPlatform)
        m.platforms = {QStringLiteral("ios"), QStringLiteral("mac")};
    else
        m.platforms = {QStringLiteral("ios")};
    return m;
}

// The UUID is new on each call, so a test that compares ids must keep the returned model and
// cannot build an equal one again.
CustomModel imported(const QString& name, CustomModel::ModelType type)
{
    CustomModel m;
    m.id = QUuid::createUuid();
    m.displayName = name;
    m.huggingFaceId = QStringLiteral("someone/") + name;
    m.type = type;
    m.downloadedAt = QDateTime::currentDateTimeUtc();
    return m;
}

// Puts `models` into the imported-model registry and has the manager read it.
void storeImported(const QList<CustomModel>& models)
{
    QJsonArray array;
    for (const CustomModel& m : models)
        array.append(m.toJson());
    // The setting is written first and read back by loadFromDisk(), since the shared manager would
    // otherwise go on with the list it already holds. An empty list is stored as an empty array
    // and so clears earlier imports.
    UserDefaults::standard().setValue(CustomModelManager::storageKey, QJsonDocument(array).toJson());
    CustomModelManager::shared().loadFromDisk();
}

using Kind = ChatHeaderModel::ItemKind;
using Item = ChatHeaderModel::MenuItem;

// The expected entry carries the "checkmark" symbol whether it is checked or not; the flag alone
// tells the two apart.
Item model(const QString& title, const QString& id, bool checked)
{
    return {Kind::catalogModel, title, id, checked, QStringLiteral("checkmark")};
}
// The id here is the bare uppercase UUID. The "custom:" prefix appears in the app state's current
// model id, not in the menu entry.
Item custom(const QString& title, const QString& id, bool checked)
{
    return {Kind::customModel, title, id, checked, QStringLiteral("checkmark")};
}
// The same divider is expected before the imported section and before the download entry. Its
// title, id and symbol are empty, so a stray value in any of them fails the comparison.
const Item divider{Kind::divider, {}, {}, false, {}};
const Item section{Kind::section, QStringLiteral("Custom Models"), {}, false, {}};
const Item download{Kind::downloadModels,
                    QStringLiteral("Download Models..."),
                    {},
                    false,
                    QStringLiteral("arrow.down.circle")};

} // namespace

// Lets the test tables hold the list as a column value. The macro specializes a global Qt
// template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(QList<ChatHeaderModel::MenuItem>)

// The header's menu, label, badge and toggle rules, and the system prompt editor's sheet.
class ChatHeaderModelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeAppState> m_app;
    std::unique_ptr<FakeImageService> m_images;

    // The environment gets plain pointers while the fixture keeps ownership. Models built from it
    // are locals of a test, so they are gone before init() replaces the fakes.
    ChatEnvironment environment()
    {
        ChatEnvironment env;
        env.appState = m_app.get();
        env.images = m_images.get();
        return env;
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so changes made
    // to a fake in one row do not reach the next.
    void init()
    {
        m_app = std::make_unique<FakeAppState>();
        m_images = std::make_unique<FakeImageService>();
        // The managers outlive the fixture, unlike the fakes, and are emptied by hand.
        ModelManager::shared().applyCatalog({});
        ModelManager::shared().setDownloadedModels({}, {});
        storeImported({});
    }

    // Three filters, whose results keep the order of their input. From the catalog, "elsewhere"
    // fails on platform, "absent" is not downloaded, "sd" is unknown to the image service, and
    // "imported" has the custom category, which leaves "chat", "flux" and "eyes".
    void theMenuOffersDownloadedModelsForThisPlatform()
    {
        const QList<MLXModel> catalog = {
            catalogModel("chat", MLXModel::ModelCategory::chat),
            catalogModel("elsewhere", MLXModel::ModelCategory::chat, false),
            catalogModel("absent", MLXModel::ModelCategory::chat),
            catalogModel("flux", MLXModel::ModelCategory::creative),
            catalogModel("sd", MLXModel::ModelCategory::creative),
            catalogModel("eyes", MLXModel::ModelCategory::vision),
            catalogModel("imported", MLXModel::ModelCategory::custom),
        };
        // The image model counts through the image service alone, even when the
        // language-model bookkeeping lists it too ("sd").
        const QSet<QString> downloaded = {"chat", "elsewhere", "eyes", "imported", "sd"};
        const auto images = [](const QString& id) { return id == QLatin1String("flux"); };

        QStringList offered;
        for (const MLXModel& m : ChatHeaderModel::downloadedModels(catalog, downloaded, images))
            offered << m.id;
        QCOMPARE(offered, QStringList({"chat", "flux", "eyes"}));

        QStringList chat;
        // The chat list takes no image predicate and drops the creative category altogether, so
        // "sd" stays out although its id is in the downloaded set. Vision models count as chat
        // models.
        for (const MLXModel& m : ChatHeaderModel::downloadedChatModels(catalog, downloaded))
            chat << m.id;
        QCOMPARE(chat, QStringList({"chat", "eyes"}));

        QStringList names;
        // An import of unknown type cannot be offered and "b" drops out, while image and vision
        // imports stay next to text ones.
        for (const CustomModel& m : ChatHeaderModel::customModels(
                 {imported("a", CustomModel::ModelType::text), imported("b", CustomModel::ModelType::unknown),
                  imported("c", CustomModel::ModelType::imageGen),
                  imported("d", CustomModel::ModelType::vlm)}))
            names << m.displayName;
        QCOMPARE(names, QStringList({"a", "c", "d"}));
    }

    // Loading is decided first and hides a model that is already loaded. After that, loaded gives
    // the model's name without a mark, and not loaded gives the prompt to select one with a dot.
    void theLabelFollowsTheLoadState_data()
    {
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("title");
        QTest::addColumn<ChatHeaderModel::StatusMark>("mark");
        QTest::newRow("loading") << true << false << "Loading..." << ChatHeaderModel::StatusMark::spinner;
        QTest::newRow("loading over a loaded model")
            << true << true << "Loading..." << ChatHeaderModel::StatusMark::spinner;
        QTest::newRow("nothing loaded")
            << false << false << "Select Model" << ChatHeaderModel::StatusMark::dot;
        QTest::newRow("loaded") << false << true << "Qwen 3" << ChatHeaderModel::StatusMark::none;
    }
    void theLabelFollowsTheLoadState()
    {
        QFETCH(bool, loading);
        QFETCH(bool, loaded);
        QFETCH(QString, title);
        QFETCH(ChatHeaderModel::StatusMark, mark);
        QCOMPARE(ChatHeaderModel::modelSelectorTitle(loading, loaded, "Qwen 3"), title);
        QCOMPARE(ChatHeaderModel::statusMark(loading, loaded), mark);
    }

    void menuEntries_data()
    {
        // Created once for the whole table, so the input rows and the expected entries share one
        // random UUID.
        const CustomModel mine = imported("Mine", CustomModel::ModelType::text);
        const QString mineId = mine.id.toString(QUuid::WithoutBraces).toUpper();
        const QList<MLXModel> two = {catalogModel("a", MLXModel::ModelCategory::chat),
                                     catalogModel("b", MLXModel::ModelCategory::vision)};

        QTest::addColumn<QList<MLXModel>>("models");
        QTest::addColumn<QList<CustomModel>>("imports");
        QTest::addColumn<QString>("currentId");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QList<Item>>("expected");
        // With no models at all the download entry stands alone, without a divider above it.
        QTest::newRow("nothing") << QList<MLXModel>() << QList<CustomModel>() << "" << false
                                 << QList<Item>{download};
        // The divider in front of the section is there even when no catalog model comes before it.
        QTest::newRow("imported only")
            << QList<MLXModel>() << QList<CustomModel>{mine} << "" << false
            << QList<Item>{divider, section, custom("Mine", mineId, false), divider, download};
        QTest::newRow("current catalog model") << two << QList<CustomModel>{mine} << "b" << true
                                               << QList<Item>{model("a name", "a", false),
                                                              model("b name", "b", true),
                                                              divider,
                                                              section,
                                                              custom("Mine", mineId, false),
                                                              divider,
                                                              download};
        // The checkmark needs both a matching id and a loaded model: "b" is current here but stays
        // unchecked.
        QTest::newRow("current but not loaded")
            << two << QList<CustomModel>() << "b" << false
            << QList<Item>{model("a name", "a", false), model("b name", "b", false), divider, download};
        // An imported model is matched by "custom:" plus its uppercase UUID, so the checkmark
        // moves to "Mine" and neither catalog entry has one.
        QTest::newRow("current imported model")
            << two << QList<CustomModel>{mine} << "custom:" + mineId << true
            << QList<Item>{model("a name", "a", false),
                           model("b name", "b", false),
                           divider,
                           section,
                           custom("Mine", mineId, true),
                           divider,
                           download};
    }
    void menuEntries()
    {
        QFETCH(QList<MLXModel>, models);
        QFETCH(QList<CustomModel>, imports);
        QFETCH(QString, currentId);
        QFETCH(bool, loaded);
        QFETCH(QList<Item>, expected);
        QCOMPARE(ChatHeaderModel::menuItems(models, imports, currentId, loaded), expected);
    }

    void choicesGoToTheAppStateOnlyWhileTheMenuIsEnabled()
    {
        ModelManager::shared().applyCatalog({catalogModel("chat", MLXModel::ModelCategory::chat),
                                             catalogModel("other", MLXModel::ModelCategory::chat)});
        ModelManager::shared().setDownloadedModels({"chat"}, {});
        const CustomModel mine = imported("Mine", CustomModel::ModelType::vlm);
        storeImported({mine, imported("Odd", CustomModel::ModelType::unknown)});
        ChatHeaderModel header(environment());
        // The six entries are "chat name", a divider, the section title, "Mine", a divider and the
        // download entry. "other" is missing because it is not downloaded, "Odd" because its type
        // is unknown.
        QCOMPARE(header.menuItems().size(), 6);
        QCOMPARE(header.menuItemValues().first().toMap().value("title").toString(),
                 QStringLiteral("chat name"));

        header.chooseModel("chat");
        header.chooseModel("other"); // not downloaded: not offered
        // The lowercase spelling must still find the import. The fake logs the id of the model it
        // receives, which is why the expected text is uppercase.
        header.chooseCustomModel(mine.id.toString(QUuid::WithoutBraces).toLower());
        QCOMPARE(m_app->selections,
                 QStringList({"chat", "custom:" + mine.id.toString(QUuid::WithoutBraces).toUpper()}));

        // A load, or either engine at work, disables the menu and its choices.
        QSignalSpy changed(&header, &ChatHeaderModel::changed);
        // A direct field write needs the signal sent by hand to reach the header. The later writes
        // in this test send none, so isMenuEnabled() has to work out its answer at each call.
        m_app->loading = true;
        emit m_app->changed();
        QVERIFY(!changed.isEmpty());
        QVERIFY(!header.isMenuEnabled());
        header.chooseModel("chat");
        m_app->loading = false;
        m_images->generating = true;
        QVERIFY(!header.isMenuEnabled());
        header.chooseModel("chat");
        m_images->generating = false;
        m_images->loading = true;
        QVERIFY(!header.isMenuEnabled());
        m_images->loading = false;
        QVERIFY(header.isMenuEnabled());
        // Still the two choices from the start: both calls made while the menu was disabled were
        // dropped, not held back for later.
        QCOMPARE(m_app->selections.size(), 2);
    }

    // The badge follows offline alone, in whatever mode. The toggle follows the mode alone and
    // shows for text, so "text, offline" has both and "vision" has neither.
    void badgeAndToggleFollowTheAppState_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("imageMode");
        QTest::addColumn<bool>("visionMode");
        QTest::addColumn<bool>("badge");
        QTest::addColumn<bool>("toggle");
        QTest::newRow("text, online") << false << false << false << false << true;
        QTest::newRow("text, offline") << true << false << false << true << true;
        QTest::newRow("vision") << false << false << true << false << false;
        QTest::newRow("image, offline") << true << true << false << true << false;
    }
    void badgeAndToggleFollowTheAppState()
    {
        QFETCH(bool, offline);
        QFETCH(bool, imageMode);
        QFETCH(bool, visionMode);
        m_app->offline = offline;
        m_app->imageMode = imageMode;
        m_app->vlmMode = visionMode;
        ChatHeaderModel header(environment());
        QTEST(header.showsOfflineBadge(), "badge");
        QTEST(header.showsThinkingToggle(), "toggle");
        // The help text depends on the argument, not on the mode, so it is the same in rows where
        // the toggle is hidden.
        QCOMPARE(header.thinkingHelpText(true), QStringLiteral("Deep thinking enabled"));
        QCOMPARE(header.thinkingHelpText(false), QStringLiteral("Enable deep thinking"));
    }

    void theEditorSavesResetsAndCancels()
    {
        // Sets the built-in text. savedPrompt is still empty, so this is what the editor reads on
        // its first open.
        m_app->prompt = "Built-in.";
        SystemPromptEditorModel editor(environment());
        QVERIFY(!editor.isOpen());

        editor.open();
        QVERIFY(editor.isOpen());
        QCOMPARE(editor.editedText(), QStringLiteral("Built-in."));

        // Saved exactly as edited, spaces and all; Save closes.
        editor.setEditedText("  Talk like a sailor.\n");
        // The text reaches the app state here; until then setEditedText() has changed just the
        // editor's own copy.
        editor.save();
        QVERIFY(!editor.isOpen());
        QCOMPARE(m_app->savedPrompt, std::optional<QString>("  Talk like a sailor.\n"));

        // Cancel stores nothing.
        editor.open();
        QCOMPARE(editor.editedText(), QStringLiteral("  Talk like a sailor.\n"));
        // The next open() must read the app state again, or this discarded text would turn up in
        // it.
        editor.setEditedText("discarded");
        editor.cancel();
        QVERIFY(!editor.isOpen());
        QCOMPARE(m_app->savedPrompt, std::optional<QString>("  Talk like a sailor.\n"));

        // Reset forgets the stored prompt at once, shows the built-in one and stays open;
        // a cancel afterwards does not bring the old prompt back.
        editor.open();
        // Unlike an edit, reset acts on the app state directly and does not wait for save(). With
        // savedPrompt empty, systemPrompt() falls back to "Built-in.", which the editor then
        // shows.
        editor.reset();
        QVERIFY(editor.isOpen());
        QVERIFY(!m_app->savedPrompt);
        QCOMPARE(editor.editedText(), QStringLiteral("Built-in."));
        editor.cancel();
        QVERIFY(!m_app->savedPrompt);

        // An empty text is a prompt too.
        editor.open();
        editor.setEditedText("");
        editor.save();
        // The optional holds an empty string and is not itself empty. systemPrompt() now returns
        // "" and not the built-in text, so saving nothing is different from a reset.
        QCOMPARE(m_app->savedPrompt, std::optional<QString>(""));
    }

    // The count is of grapheme clusters, not of QString units. The family is three emoji joined by
    // two zero-width joiners, 8 UTF-16 units in all, yet counts as 1; "e" with its combining
    // accent and "a" are 3 units and count as 2. The noun stays plural even for 1.
    void theCountIsOfCharactersAsTheyAreSeen_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("count");
        QTest::newRow("empty") << ""
                               << "0 characters";
        QTest::newRow("ascii") << "Be brief."
                               << "9 characters";
        QTest::newRow("family emoji") << QString::fromUtf8("👨‍👩‍👧") << "1 characters";
        QTest::newRow("combining accent") << QString::fromUtf8("e\u0301a") << "2 characters";
    }
    void theCountIsOfCharactersAsTheyAreSeen()
    {
        QFETCH(QString, text);
        QFETCH(QString, count);
        QCOMPARE(SystemPromptEditorModel::characterCountText(text), count);
    }
};

// The models under test need no window, so a QCoreApplication is enough here too.
QTEST_GUILESS_MAIN(ChatHeaderModelTest)
#include "ChatHeaderModelTest.moc"
