/*
 * Pins down the exact wording and number formatting of user-facing texts and log lines by calling
 * the engine's and managers' functions directly, with no model loaded. Table-driven tests come in
 * pairs: Qt Test runs the slot ending in _data first, then the slot of the same name once per row,
 * where QFETCH reads the columns by name. ModelManager::shared() and ToolManager::shared() outlive
 * the individual tests, so a test that depends on their contents has to set them itself. A console
 * capture checks log lines as well as return values, and must exist before the call that prints
 * them.
 */
#include "ConsoleCapture.h"
#include "Core/AI/LLMEngine.h"
#include "Core/AI/ModelError.h"
#include "Core/AI/ModelManager.h"
#include "Core/AI/ReplyFragments.h"
#include "Core/Services/Clock.h"
#include "Core/Tools/ToolManager.h"

#include <QLocale>
#include <QtTest>

namespace {

MLXModel model(const QString& id, const QString& name, double sizeGB)
{
    // Only sizeGB and name affect the texts checked here: the size feeds the storage line, the
    // name the storage limit messages. The other fields just make the entry complete.
    MLXModel m;
    m.id = id;
    m.name = name;
    m.huggingFaceId = "owner/" + id;
    m.sizeGB = sizeGB;
    m.platforms = {"mac"};
    return m;
}

lm::ChatTurn msg(lm::ChatRole role, const QString& content)
{
    return lm::ChatTurn{role, content.toStdString()};
}

} // namespace

// The texts the engine and the catalog service build: download figures, storage
// line, error texts, the streaming rule and the tool block.
class TextFormatsTest : public QObject {
    Q_OBJECT
private slots:
    // German writes a decimal comma, so a figure formatted through the default QLocale would come
    // out as "42,9 MB/s" and fail its row. setDefault does not change QLocale::system(), which
    // toolPrompt uses for its date.
    void initTestCase()
    {
        // Figures are C-locale printf output whatever the user's locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }

    void speedAndTimeLeft_data()
    {
        QTest::addColumn<double>("bytesPerSecond");
        QTest::addColumn<QString>("speed");
        // Speeds use decimal units: 0.01 * 4 * 1073741824 is 42949673 bytes, and divided by
        // 1000000 that prints as 42.9.
        QTest::newRow("4 GB model, 1% a second") << 0.01 * 4 * 1073741824.0 << "42.9 MB/s";
        QTest::newRow("one MB") << 1000000.0 << "1.0 MB/s";
        // The unit is picked before rounding: 999999 is below 1000000, so it stays in KB, and
        // 999.999 then rounds to 1000.
        QTest::newRow("just under a MB") << 999999.0 << "1000 KB/s";
        QTest::newRow("one KB") << 1000.0 << "1 KB/s";
        // Below 1000 bytes a second the text is empty rather than a count of bytes.
        QTest::newRow("slower") << 999.0 << "";
    }
    void speedAndTimeLeft()
    {
        QFETCH(double, bytesPerSecond);
        QFETCH(QString, speed);
        QCOMPARE(ModelManager::speedText(bytesPerSecond), speed);
    }

    void remaining_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("50 s") << 50.0 << "50s left";
        // The branch is chosen on the raw value and the rounding comes after: 59.6 is under 60, so
        // it keeps the seconds form and prints 60s, not 1m 0s.
        QTest::newRow("59.6 rounds up") << 59.6 << "60s left";
        QTest::newRow("125.4") << 125.4 << "2m 5s left";
        QTest::newRow("one minute") << 60.0 << "1m 0s left";
        // From an hour up the seconds are dropped: 3725 is 3600 + 2 * 60 + 5, and the 5 is not
        // shown.
        QTest::newRow("3725") << 3725.0 << "1h 2m left";
        QTest::newRow("1h 12m") << 4320.0 << "1h 12m left";
    }
    void remaining()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(ModelManager::remainingText(seconds), text);
    }

    void storageLine_data()
    {
        QTest::addColumn<double>("used");
        QTest::addColumn<QString>("line");
        QTest::newRow("nothing") << 0.0 << "0 MB / 20 GB";
        QTest::newRow("half") << 0.5 << "512 MB / 20 GB";
        // Below one GB the figure is in whole MB of 1024 to the GB: 0.9 * 1024 is 921.6, shown as
        // 922. From 1.0 on it is in GB with one decimal, and the unit then appears only after the
        // budget.
        QTest::newRow("0.9 rounds") << 0.9 << "922 MB / 20 GB";
        QTest::newRow("one GB") << 1.0 << "1.0 / 20 GB";
        QTest::newRow("4.5") << 4.5 << "4.5 / 20 GB";
    }
    void storageLine()
    {
        QFETCH(double, used);
        QFETCH(QString, line);
        ModelManager& m = ModelManager::shared();
        m.applyCatalog({model("a", "A", used)});
        // The used space is the sum over models marked as downloaded, so the catalog entry alone
        // adds nothing. Both calls replace what the previous row left in the shared manager; the
        // zero row needs the empty set for that reason.
        m.setDownloadedModels(used > 0 ? QSet<QString>{"a"} : QSet<QString>{}, {});
        QCOMPARE(m.storageBudgetStatus(), line);
    }

    void errorTexts()
    {
        const MLXModel a = model("a", "Alpha", 2);
        const MLXModel b = model("b", "Beta", 3);
        // The storage limit text has three forms, chosen by how many models would be removed:
        // none, one (quoted name) or several (names joined by commas). A load failure passes on
        // the inner error's text with no prefix, unlike a download failure.
        const QList<std::pair<ModelError, QString>> cases = {
            {ModelError::modelTooLarge(20.5, 20), "Model (20.5 GB) is too large for storage budget (20 GB)."},
            {ModelError::storageLimit({}), "Storage limit reached. Remove a model to continue."},
            {ModelError::storageLimit({a}), "Storage limit reached. 'Alpha' will be removed to make space."},
            {ModelError::storageLimit({a, b}),
             "Storage limit reached. These models will be removed: Alpha, Beta"},
            {ModelError::alreadyDownloading(), "A download is already in progress."},
            {ModelError::modelLoading(), "Please wait - a model is currently loading."},
            {ModelError::generationInProgress(), "Please wait - generation is in progress."},
            {ModelError::downloadFailed("x"), "Download failed: x"},
            {ModelError::modelNotFound(), "Model not found."},
            {ModelError::loadFailed(LLMError::alreadyLoading()),
             "A model is already being loaded. Please wait for it to complete."},
        };
        // QCOMPARE returns from the test on the first mismatch, so the cases after a failing one
        // are not checked in that run.
        for (const auto& [error, text] : cases)
            QCOMPARE(error.errorDescription(), text);
        QCOMPARE(LLMError::generationFailed("boom").errorDescription(),
                 QStringLiteral("Generation failed: boom"));
        QCOMPARE(LLMError::modelNotLoaded().errorDescription(),
                 QStringLiteral("No model is loaded. Please load a model first."));
    }

    void sizeInLogLines_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // A whole number keeps one decimal, so 4 gives "4.0" and not "4", while 0.1 must not show
        // its binary rounding error.
        QTest::newRow("whole") << 4.0 << "4.0";
        QTest::newRow("half") << 2.5 << "2.5";
        QTest::newRow("tenths") << 0.1 << "0.1";
        QTest::newRow("zero") << 0.0 << "0.0";
    }
    void sizeInLogLines()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(ModelManager::decimalText(value), text);
    }

    // Each fragment is the new suffix; a trailing U+FFFD waits for its bytes.
    void fragments_data()
    {
        QTest::addColumn<QStringList>("decoded");
        QTest::addColumn<QStringList>("fragments");
        const QString fffd(QChar(0xFFFD));
        QTest::newRow("plain growth") << QStringList{"He", "Hel", "Hello"} << QStringList{"He", "l", "lo"};
        // The second text ends in U+FFFD, the mark of an incomplete UTF-8 sequence, so nothing is
        // sent for it. Once the full character is decoded, "é" goes out whole, and the placeholder
        // never reaches the reader.
        QTest::newRow("half a character held back")
            << QStringList{"a", "a" + fffd, "aé", "aéb"} << QStringList{"a", "", "é", "b"};
        QTest::newRow("nothing new") << QStringList{"ab", "ab"} << QStringList{"ab", ""};
        // New text is measured in QString code units, not in visible characters. The accent merges
        // with the "e" on screen, yet it still goes out as a fragment of its own.
        QTest::newRow("combining mark joins the last character")
            << QStringList{"e", QString("e") + QChar(0x301)} << QStringList{"e", QString(QChar(0x301))};
        // Text already sent can't be recalled, so only the length counts: three units were sent
        // for "abc", and from "xbcd" just the unit after the third, "d", follows.
        QTest::newRow("earlier text changed: only the tail beyond the old length")
            << QStringList{"abc", "xbcd"} << QStringList{"abc", "d"};
        QTest::newRow("earlier text changed and shorter: nothing taken back")
            << QStringList{"abcd", "xy"} << QStringList{"abcd", ""};
    }
    void fragments()
    {
        QFETCH(QStringList, decoded);
        QFETCH(QStringList, fragments);
        // The stream remembers what it has sent, so each row needs a fresh one, and the texts must
        // be fed in decoding order.
        ReplyFragments stream;
        QStringList got;
        for (const QString& text : decoded)
            got.append(stream.next(text));
        QCOMPARE(got, fragments);
    }

    void toolPrompt()
    {
        // A fixed clock makes the date line predictable. The clock lives on the stack, so it is
        // uninstalled right after the prompt is built and before the first check: a failing
        // QVERIFY returns early and would otherwise leave a dangling pointer installed.
        ManualClock clock(QDateTime(QDate(2026, 3, 5), QTime(12, 0)));
        Clock::install(&clock);
        // The capture has to start before ToolManager::shared() is called, since the registration
        // line is among those checked below.
        ConsoleCapture console;
        const QString prompt = ToolManager::shared().generateToolPrompt();
        Clock::install(nullptr);

        // The expected date is built with the system locale, so the month name matches on a
        // machine set to another language.
        const QString date = QLocale::system().toString(QDate(2026, 3, 5), QStringLiteral("MMMM d, yyyy"));
        QVERIFY(prompt.startsWith("\n## Current Date: " + date + "\n\n## Available Tools\n\n"));
        QVERIFY(prompt.endsWith("\n\nUse tools when appropriate. Wait for results before continuing.\n"));
        // The length of the date varies with day, month and language, so the position of the first
        // tool heading is counted from the end of the date.
        const QString head = "\n## Current Date: " + date;
        QCOMPARE(prompt.mid(head.size()).indexOf("\n### "), 149); // the fixed block is 149 characters
        const qsizetype calculator = prompt.indexOf("### calculator\n");
        const qsizetype file = prompt.indexOf("### file_read\n");
        const qsizetype vision = prompt.indexOf("### vision\n");
        // The tools are listed in alphabetical order. The chained comparison also catches a
        // missing heading, because indexOf returns -1 for it and that breaks one of the
        // inequalities.
        QVERIFY(calculator > 0 && calculator < file && file < vision);
        // The name a tool is registered under can differ from the one the model sees: the log says
        // file_upload, the prompt says file_read.
        QVERIFY(!prompt.contains("file_upload"));
        QVERIFY(prompt.contains(
            "### calculator\nCalculate mathematical expressions or convert units. Use for any math, "
            "percentages, "
            "unit conversions (length, weight, temperature, currency estimate).\nParameters:\n"
            "- `expression` (string) (required): Math expression (e.g., '15 * 23', '100 / 4 + 5', "
            "'sqrt(144)', "
            "'20% of 150')\n"
            "- `convert` (string) (optional): Optional unit conversion (e.g., '100 km to miles', '72 F to "
            "C', "
            "'5 kg to lbs')\n"));
        QVERIFY(prompt.contains("- `chunk_index` (number) (optional): "));
        QVERIFY(console.contains("[ToolManager] Registered 3 tools: vision, file_upload, calculator"));
        QVERIFY(console.contains(
            QStringLiteral("[ToolManager] Generated tool prompt (%1 chars) for 3 tools").arg(prompt.size())));

        // A tool with no parameters gets a definition without the "Parameters:" heading.
        class Bare : public AgentTool {
        public:
            QString name() const override { return "bare"; }
            QString description() const override { return "Does nothing."; }
            QList<ToolParameter> parameters() const override { return {}; }
        };
        QCOMPARE(Bare().definition(), QStringLiteral("### bare\nDoes nothing.\n"));
        // The prompt is empty in two cases: no tools although the flag is true, and a tool present
        // while the flag is false. With an empty prompt, injectToolPrompt adds no message.
        QCOMPARE(ToolManager({}, true).generateToolPrompt(), QString());
        QCOMPARE(ToolManager({{"bare", std::make_shared<Bare>()}}, false).generateToolPrompt(), QString());
    }

    void toolPromptInjection()
    {
        using R = lm::ChatRole;
        ConsoleCapture console;
        // Without a system turn, one is created in front of the conversation, so one turn becomes
        // two.
        auto out = LLMEngine::injectToolPrompt({msg(R::user, "u")}, "TOOLS");
        QCOMPARE(out.size(), size_t(2));
        QCOMPARE(out[0].role, R::system);
        QCOMPARE(out[0].content, std::string("TOOLS"));
        QVERIFY(console.contains("[LLMEngine] Created system message with tool prompt"));

        // An existing system turn is extended after a blank line and stays where it is, here at
        // index 1 behind the user turn. With several, only the first one gets the tools.
        out = LLMEngine::injectToolPrompt({msg(R::user, "u"), msg(R::system, "A"), msg(R::system, "B")},
                                          "TOOLS");
        QCOMPARE(out[1].content, std::string("A\n\nTOOLS"));
        QCOMPARE(out[2].content, std::string("B"));
        QVERIFY(console.contains("[LLMEngine] Injected tool prompt into system message"));

        QCOMPARE(LLMEngine::injectToolPrompt({msg(R::user, "u")}, "").size(), size_t(1));
    }

    void parameterTypes()
    {
        // Each raw name must survive the round trip through the enum. The lookup yields an empty
        // result for an unknown name and is case-sensitive, so "String" is refused.
        for (const char* raw : {"string", "number", "boolean", "array", "object"}) {
            const auto type = ToolParameter::typeFromRawValue(raw);
            QVERIFY(type);
            QCOMPARE(ToolParameter::typeRawValue(*type), QString(raw));
        }
        QVERIFY(!ToolParameter::typeFromRawValue("String"));
    }

    void visionIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("vision");
        // Matching ignores case and works on the whole id, owner included. The Qwen3 row shows
        // that the family name alone does not make a model a vision model.
        QTest::newRow("Qwen2.5-VL any case") << "mlx-community/Qwen2.5-VL-3B-Instruct-4bit" << true;
        QTest::newRow("gemma-3") << "mlx-community/Gemma-3-4b-it" << true;
        QTest::newRow("llava") << "x/LLaVA-1.5" << true;
        QTest::newRow("qwen3 text") << "mlx-community/Qwen3-4B-4bit" << false;
    }
    void visionIds()
    {
        QFETCH(QString, id);
        QFETCH(bool, vision);
        QCOMPARE(LLMEngine::isVLMModelId(id), vision);
    }
};

// A QCoreApplication is enough because nothing is drawn. The class is declared in a .cpp, so its
// moc output has to be included below it.
QTEST_GUILESS_MAIN(TextFormatsTest)
#include "TextFormatsTest.moc"
