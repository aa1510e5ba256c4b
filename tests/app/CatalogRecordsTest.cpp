/*
 * Checks how catalog, download and custom model records are shown as text, written to JSON and
 * read back, and which damaged inputs are refused. Slots ending in _data fill a table, and the
 * slot of the same name then runs once per row. Most slots work on records they build themselves.
 * The registry slot goes through the shared CustomModelManager and the standard UserDefaults
 * instead, so what it stores outlives the row, and the next row has to overwrite it.
 */
#include "ConsoleCapture.h"
#include "Core/AI/CustomModel.h"
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/DownloadedModelInfo.h"
#include "Core/AI/MLXModel.h"
#include "Core/Services/UserDefaults.h"
#include "Shared/JsonConventions.h"

#include <QJsonDocument>
#include <QtTest>

namespace {
// Builds a record that survives toJson and fromJson, so a test changes just the field it looks at.
// Description, minRAM, icon and iconColor stay unset here, and modelJsonKeepsOptionalKeysOut
// relies on that.
MLXModel model(const QString& hub, double sizeGB = 1, qint64 context = 4096)
{
    MLXModel m;
    m.id = QStringLiteral("m");
    m.name = QStringLiteral("M");
    m.huggingFaceId = hub;
    m.sizeGB = sizeGB;
    m.contextLength = context;
    m.platforms = {QStringLiteral("mac")};
    return m;
}

// Malformed text gives a null document and so an empty object. A typing error in a literal
// therefore shows up as missing keys in the test, not as a parse error.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}
} // namespace

class CatalogRecordsTest : public QObject {
    Q_OBJECT
private slots:
    void sizeText_data()
    {
        QTest::addColumn<double>("sizeGB");
        QTest::addColumn<QString>("text");
        QTest::newRow("GB") << 4.5 << "4.5 GB";
        QTest::newRow("exactly one GB") << 1.0 << "1.0 GB";
        // Below 1 GB the value is multiplied by 1024: 0.5 * 1024 = 512.
        QTest::newRow("half a GB") << 0.5 << "512 MB";
        // 0.999 * 1024 = 1022.976, which has to be rounded to 1023; truncation would give 1022.
        // The unit is chosen from the size in GB, so a value this close to 1 still reads as MB.
        QTest::newRow("just under a GB") << 0.999 << "1023 MB";
        QTest::newRow("nothing") << 0.0 << "0 MB";
    }
    void sizeText()
    {
        QFETCH(double, sizeGB);
        QFETCH(QString, text);
        QCOMPARE(model("a/b", sizeGB).sizeString(), text);
    }

    void quantizationLabel_data()
    {
        QTest::addColumn<QString>("hub");
        QTest::addColumn<QString>("label"); // empty: none
        QTest::newRow("4bit") << "mlx-community/Llama-3.2-1B-Instruct-4bit"
                              << "4-bit";
        // "bf16" also contains "f16", so a plain search for "f16" that came first would label this
        // FP16.
        QTest::newRow("bf16") << "mlx-community/lille-130m-instruct-bf16"
                              << "BF16";
        QTest::newRow("fp16") << "owner/model-fp16"
                              << "FP16";
        QTest::newRow("f16") << "owner/model-f16"
                             << "FP16";
        QTest::newRow("capital Q8") << "owner/model-Q8_0"
                                    << "8-bit";
        // The place in the name does not decide: 8bit stands first here and 4bit still wins.
        QTest::newRow("4bit wins over 8bit") << "owner/a-8bit-4bit"
                                             << "4-bit";
        QTest::newRow("8bit wins over bf16") << "owner/a-bf16-8bit"
                                             << "8-bit";
        QTest::newRow("none") << "owner/plain"
                              << "";
    }
    void quantizationLabel()
    {
        QFETCH(QString, hub);
        QFETCH(QString, label);
        // An absent label and an empty one compare equal here, which lets the table write "none"
        // as an empty string.
        QCOMPARE(model(hub).quantization().value_or(QString()), label);
    }

    void contextText_data()
    {
        QTest::addColumn<qint64>("context");
        QTest::addColumn<QString>("text"); // empty: none
        QTest::newRow("zero") << qint64(0) << "";
        QTest::newRow("negative") << qint64(-5) << "";
        QTest::newRow("999") << qint64(999) << "999 ctx";
        QTest::newRow("1000") << qint64(1000) << "1K ctx";
        // Whole thousands are counted and the rest is dropped: 1999 / 1000 = 1. The divisor is
        // 1000, not 1024, as the last row shows: 131072 gives 131, where 1024 would give 128.
        QTest::newRow("1999 truncates") << qint64(1999) << "1K ctx";
        QTest::newRow("32768") << qint64(32768) << "32K ctx";
        QTest::newRow("131072") << qint64(131072) << "131K ctx";
    }
    void contextText()
    {
        QFETCH(qint64, context);
        QFETCH(QString, text);
        QCOMPARE(model("a/b", 1, context).contextLengthString().value_or(QString()), text);
    }

    // The colour of a record without iconColor serves as the reference. Purple has to differ from
    // it first, otherwise the loop would also pass if one colour were returned for every name.
    // "Purple" with a capital falls back, so names are matched with regard to case.
    void iconColourFallsBackToBlue()
    {
        MLXModel m = model("a/b");
        const QColor blue = m.iconBackgroundColor();
        m.iconColor = QStringLiteral("purple");
        QVERIFY(m.iconBackgroundColor() != blue);
        for (const char* other : {"Purple", "gray", "blue", ""}) {
            m.iconColor = QString::fromLatin1(other);
            QCOMPARE(m.iconBackgroundColor(), blue);
        }
    }

    void modelJsonKeepsOptionalKeysOut()
    {
        MLXModel m = model("owner/name");
        // The JSON text of a category is not its enumerator name: creative is stored as "Image
        // Gen". Renaming the stored text would make existing records unreadable.
        m.category = MLXModel::ModelCategory::creative;
        m.isDefault = {{QStringLiteral("mac"), true}};
        const QJsonObject o = m.toJson();
        QCOMPARE(o.value("category").toString(), QStringLiteral("Image Gen"));
        // Unset optional values leave no key at all, not even a null one. The round trip below
        // then has to read the missing keys as unset.
        for (const char* key : {"description", "minRAM", "icon", "iconColor"})
            QVERIFY2(!o.contains(QLatin1String(key)), key);
        const auto back = MLXModel::fromJson(o);
        QVERIFY(back);
        QCOMPARE(back->huggingFaceId, m.huggingFaceId);
        QCOMPARE(back->isDefault, m.isDefault);
        QVERIFY(!back->description && !back->minRAM);
    }

    void modelJsonRejectsMissingOrUnknownValues()
    {
        QJsonObject o = model("owner/name").toJson();
        QJsonObject noPlatforms = o;
        noPlatforms.remove("platforms");
        QString error;
        QVERIFY(!MLXModel::fromJson(noPlatforms, &error));
        // The error text has to name the missing key, so that a refused record can be traced to
        // its cause.
        QVERIFY(error.contains("platforms"));
        QJsonObject lowerCategory = o;
        // Category texts are matched exactly; a lower-case spelling refuses the whole record and
        // does not fall back to some default category.
        lowerCategory.insert("category", "chat");
        QVERIFY(!MLXModel::fromJson(lowerCategory));
    }

    void datesAreSecondsSince2001()
    {
        const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
        QCOMPARE(JsonConventions::dateToJson(reference), 0.0);
        QCOMPARE(JsonConventions::dateToJson(reference.addMSecs(1500)), 1.5);
        // 86400.25 seconds are one day and 250 ms, that is 86400250 ms, so fractions of a second
        // must survive the conversion.
        QCOMPARE(*JsonConventions::dateFromJson(QJsonValue(86400.25)), reference.addMSecs(86400250));
        // A number inside a string is not converted.
        QVERIFY(!JsonConventions::dateFromJson(QJsonValue("0")));
        // Both this value and the next exceed the range of a 64-bit integer, about 9.22e18 either
        // way. They must be refused before any conversion to milliseconds, because casting such a
        // double to an integer is undefined in C++.
        QVERIFY(!JsonConventions::dateFromJson(QJsonValue(1e300)));
        QVERIFY(!JsonConventions::dateFromJson(QJsonValue(-1e19)));
    }

    // QUuid itself also reads the form with braces, so the text has to be checked before it is
    // parsed. The line break rows matter for a check by regular expression, where "$" also matches
    // just before a final line break.
    void uuidTextIsStrict_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("upper case") << "0B7C2E4A-1F3D-4C5B-9A8E-7D6C5B4A3F21" << true;
        QTest::newRow("lower case") << "0b7c2e4a-1f3d-4c5b-9a8e-7d6c5b4a3f21" << true;
        QTest::newRow("braces") << "{0b7c2e4a-1f3d-4c5b-9a8e-7d6c5b4a3f21}" << false;
        QTest::newRow("trailing line break") << "0b7c2e4a-1f3d-4c5b-9a8e-7d6c5b4a3f21\n" << false;
        QTest::newRow("leading line break") << "\n0b7c2e4a-1f3d-4c5b-9a8e-7d6c5b4a3f21" << false;
        QTest::newRow("short group") << "0b7c2e4a-1f3d-4c5b-9a8e-7d6c5b4a3f2" << false;
        QTest::newRow("empty") << "" << false;
    }
    void uuidTextIsStrict()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const auto id = JsonConventions::uuidFromText(text);
        QCOMPARE(bool(id), accepted);
        // Either case is accepted on reading, but writing gives upper case, so a lower-case id
        // changes its text after one round trip.
        if (accepted)
            QCOMPARE(JsonConventions::uuidText(*id), text.toUpper());
    }

    void downloadedModelInfoReadsWhatItWrites()
    {
        DownloadedModelInfo info;
        info.modelId = QStringLiteral("qwen3-4b");
        info.downloadedAt = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
        info.lastUsedAt = info.downloadedAt.addSecs(60);
        info.useCount = 3;
        QJsonObject o = info.toJson();
        QVERIFY(!o.contains("huggingFaceId"));
        auto back = DownloadedModelInfo::fromJson(o);
        QVERIFY(back);
        QCOMPARE(back->lastUsedAt, info.lastUsedAt);
        QCOMPARE(back->useCount, 3);
        // An absent huggingFaceId and a null one are both accepted, while useCount below is
        // required and its absence refuses the record.
        o.insert("huggingFaceId", QJsonValue::Null);
        QVERIFY(DownloadedModelInfo::fromJson(o));
        o.remove("useCount");
        QVERIFY(!DownloadedModelInfo::fromJson(o));
    }

    void customModelJson()
    {
        const QJsonObject stored =
            parse(R"json({"id":"0b7c2e4a-1f3d-4c5b-9a8e-7d6c5b4a3f21","huggingFaceId":"owner/Flux-Kontext",
            "displayName":"Flux-Kontext (Custom)","type":"imageGen","sizeBytes":1024,"downloadedAt":100.5,
            "loadStatus":"unknown"})json");
        const auto m = CustomModel::fromJson(stored);
        QVERIFY(m);
        // Missing capabilities are derived from the type and the repository id.
        QCOMPARE(m->capabilities, QStringList({"text-to-image", "image-to-image"}));
        QVERIFY(!m->lastUsedAt && !m->errorMessage);

        const QJsonObject written = m->toJson();
        // The id was stored in lower case and comes back in upper case. Code that compares ids as
        // text has to allow for that.
        QCOMPARE(written.value("id").toString(), QStringLiteral("0B7C2E4A-1F3D-4C5B-9A8E-7D6C5B4A3F21"));
        QCOMPARE(written.value("downloadedAt").toDouble(), 100.5);
        QVERIFY(!written.contains("lastUsedAt") && !written.contains("errorMessage"));
        // The derived capabilities are written out, so the next load finds them stored.
        QVERIFY(written.contains("capabilities"));

        // Each bad record is a copy of the valid one with a single change, so a refusal can come
        // from that change alone.
        QJsonObject badType = stored;
        badType.insert("type", "diffusion");
        QVERIFY(!CustomModel::fromJson(badType));
        QJsonObject noSize = stored;
        noSize.remove("sizeBytes");
        QVERIFY(!CustomModel::fromJson(noSize));
    }

    // A damaged document loads empty; a damaged record costs only itself. Either way the
    // stored value stays until the next save, and a copy is kept aside.
    void damagedRegistryKeepsWhatItCanAndStaysStored_data()
    {
        // A complete, valid record. The rows below damage a copy of it or put something unreadable
        // beside it, so the kept count tells whether the intact neighbour survived.
        const QByteArray good = R"({"id":"0B7C2E4A-1F3D-4C5B-9A8E-7D6C5B4A3F21","huggingFaceId":"o/n",)"
                                R"("displayName":"N","type":"text","sizeBytes":1,"downloadedAt":0,)"
                                R"("loadStatus":"working"})";
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("kept");
        QTest::addColumn<QString>("firstLine");
        const QString failed = "[CustomModelManager] Failed to load: ";
        const QString skipped = "[CustomModelManager] Skipped an unreadable record: ";
        QTest::newRow("not JSON") << QVariant(QByteArray("[{\"id\":")) << 0 << failed;
        QTest::newRow("not an array") << QVariant(QByteArray("{}")) << 0 << failed;
        QTest::newRow("an entry that is no object") << QVariant("[" + good + ",42]") << 1 << skipped;
        QTest::newRow("an entry of unknown type")
            << QVariant("[" + good + "," + QByteArray(good).replace("\"text\"", "\"diffusion\"") + "]") << 1
            << skipped;
        // The JSON is well formed and the date is a number, but no date can hold it. The record is
        // skipped like any other unreadable one, and the list ends up empty without counting as a
        // failed load.
        QTest::newRow("a date beyond any calendar")
            << QVariant("[" + QByteArray(good).replace("\"downloadedAt\":0", "\"downloadedAt\":1e300") + "]")
            << 0 << skipped;
        // A stored value of another type, here an integer, counts as a failed document.
        QTest::newRow("neither text nor bytes") << QVariant(12) << 0 << failed;
    }
    void damagedRegistryKeepsWhatItCanAndStaysStored()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, kept);
        QFETCH(QString, firstLine);
        CustomModelManager& registry = CustomModelManager::shared();
        // The value must be in place before loadFromDisk reads it. The registry is shared between
        // rows, so loading has to replace its list: the date row expects 0 records right after a
        // row that kept 1.
        UserDefaults::standard().setValue(CustomModelManager::storageKey, stored);
        ConsoleCapture console;
        registry.loadFromDisk();
        QCOMPARE(registry.customModels().size(), kept);
        QVERIFY2(console.lines()[0].startsWith(firstLine), qPrintable(console.lines()[0]));
        QVERIFY(!console.lines().filter("[CustomModelManager] Kept the unreadable registry at: ").isEmpty());
        // Loading must not write back the reduced list, or the damaged records would be lost
        // before anyone could rescue them.
        QCOMPARE(UserDefaults::standard().value(CustomModelManager::storageKey), stored);
    }
};

QTEST_GUILESS_MAIN(CatalogRecordsTest)
#include "CatalogRecordsTest.moc"
