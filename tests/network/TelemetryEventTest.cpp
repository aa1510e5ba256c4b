/*
 * Checks the telemetry parts that need no server: the JSON form of an event, decoding of the
 * stored buffer and of the batch answer, RAM tiers, device facts, and the redaction and cutting of
 * text. Most cases start from launchEvent(), a minimal valid event, and change one thing, so that
 * a failure points at that change. Cases with many inputs are tables, either a local list or a
 * _data slot that QtTest runs first to supply the rows which the slot of the same name fetches.
 */
#include "Core/Network/TelemetryEvent.h"
#include "Core/Network/DeviceFacts.h"
#include "Core/Network/TelemetryManager.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// Leaves the optional fields unset and does not set a platform, so tests can see which keys
// toJson() writes by itself. The values are fixed, which makes two calls give equal events.
TelemetryEvent launchEvent()
{
    TelemetryEvent e;
    e.sessionId = "0D5E7C1A-1111-2222-3333-444455556666";
    e.timestamp = "2026-01-01T12:00:00Z";
    e.deviceModel = "ThinkPad X1";
    e.appVersion = "0.1.0";
    e.osVersion = "6.1.0";
    e.ramTier = RAMTier::_16gb;
    e.category = TelemetryCategory::analytics;
    e.event = "app_launch";
    return e;
}

// Wraps the event in an array because the stored buffer is a list; this is why the expected error
// paths begin with [0].
QByteArray single(const QJsonObject& event)
{
    return QJsonDocument(QJsonArray{event}).toJson(QJsonDocument::Compact);
}

} // namespace

class TelemetryEventTest : public QObject {
    Q_OBJECT
private slots:
    void launchEventWritesOnlyTheAlwaysPresentKeys()
    {
        TelemetryEvent e = launchEvent();
        QStringList keys = e.toJson().keys();
        keys.sort();
        // userId is missing from this list because launchEvent() leaves it unset; the key appears
        // once it has a value, as checked next.
        QCOMPARE(keys, QStringList({"appVersion", "category", "deviceModel", "event", "osVersion", "platform",
                                    "ramTier", "sessionId", "timestamp"}));
        e.userId = "user-1";
        QVERIFY(e.toJson().contains("userId"));
        QCOMPARE(e.toJson().value("platform").toString(), QStringLiteral("mac"));
        QCOMPARE(e.toJson().value("ramTier").toString(), QStringLiteral("16gb"));
    }

    void optionalFieldsRoundTripThroughTheStoredForm()
    {
        TelemetryEvent loaded = launchEvent();
        loaded.event = "model_loaded";
        loaded.modelId = "qwen";
        loaded.modelType = TelemetryModelType::vlm;
        loaded.durationMs = 8'000'000'000LL; // beyond 32 bits
        // Success has three states: true, false and unset. This event has false and the other one
        // leaves it unset, so the two must differ in JSON.
        loaded.success = false;
        TelemetryEvent failed = launchEvent();
        failed.category = TelemetryCategory::error;
        failed.event = "generation_error";
        failed.errorType = "LLMError";
        failed.errorMessage = "boom";
        failed.memoryUsedMB = 512;
        failed.memoryAvailableMB = 16384;
        failed.modelType = TelemetryModelType::imagegen;

        const QJsonObject json = loaded.toJson();
        QCOMPARE(json.value("success"), QJsonValue(false)); // false is written, not left out
        QCOMPARE(json.value("modelType").toString(), QStringLiteral("vlm"));
        QVERIFY(!failed.toJson().contains("success"));

        const Result<QList<TelemetryEvent>> back = decodeEvents(encodeEvents({loaded, failed}));
        QVERIFY(back.ok());
        // Whole events are compared, in order, so a field that is lost or changed on either side
        // of the round trip fails here. Between them the two events set fields of both the
        // analytics and the error kind.
        QCOMPARE(back.value(), QList<TelemetryEvent>({loaded, failed}));
    }

    void storedBufferDecodingIsStrict_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("failingPath");
        // Builds a stored buffer with one key of a valid event replaced or added. An undefined
        // value stands for removing the key, which is how the row for a missing session is made.
        auto with = [](const char* key, const QJsonValue& value) {
            QJsonObject o = launchEvent().toJson();
            if (value.isUndefined())
                o.remove(key);
            else
                o[key] = value;
            return single(o);
        };
        QTest::newRow("unknown ram tier") << with("ramTier", "64gb") << QString("[0].ramTier");
        QTest::newRow("unknown category") << with("category", "usage") << QString("[0].category");
        QTest::newRow("unknown model type") << with("modelType", "audio") << QString("[0].modelType");
        QTest::newRow("missing session")
            << with("sessionId", QJsonValue::Undefined) << QString("[0].sessionId");
        QTest::newRow("duration as text") << with("durationMs", "12") << QString("[0].durationMs");
        // Durations are whole milliseconds: 1.5 must be refused, not rounded to 1 or 2.
        QTest::newRow("fractional duration") << with("durationMs", 1.5) << QString("[0].durationMs");
        QTest::newRow("success as number") << with("success", 1) << QString("[0].success");
        QTest::newRow("an object, not an array") << QByteArray("{}") << QString("(document)");
        QTest::newRow("bytes that are not JSON") << QByteArray("\x01\x02", 2) << QString("(document)");
        // An empty path marks a row that must decode, so a buffer with keys unknown to this build
        // still loads.
        QTest::newRow("extra keys are ignored") << with("extra", 3) << QString();
    }

    void storedBufferDecodingIsStrict()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, failingPath);
        const Result<QList<TelemetryEvent>> r = decodeEvents(json);
        if (failingPath.isEmpty()) {
            QVERIFY(r.ok());
            return;
        }
        QVERIFY(!r.ok());
        // Besides failing, the error must be a decoding error that names the offending place; the
        // document itself is named when it is no array or no JSON.
        QCOMPARE(r.error().decoding()->path, failingPath);
    }

    void batchBodyAndAnswer()
    {
        const QJsonObject body = QJsonDocument::fromJson(encodeBatchRequest({launchEvent()})).object();
        QCOMPARE(body.keys(), QStringList({"events"}));
        QCOMPARE(body.value("events").toArray().size(), 1);

        const auto ok = TelemetryBatchResponse::decode("{\"received\":3,\"processed\":2,\"extra\":true}");
        QVERIFY(ok.ok());
        QCOMPARE(ok.value().processed, 2);
        // Unknown keys such as extra are tolerated, but an answer without processed is refused
        // even though received is there.
        QVERIFY(!TelemetryBatchResponse::decode("{\"received\":3}").ok());
    }

    void ramTierBounds()
    {
        constexpr quint64 GiB = quint64(1) << 30;
        // A bound belongs to the tier above it: 6 GiB is 8gb and one byte less is 4gb, and
        // likewise at 12 and 24 GiB. The first row is 5.9 GiB; it multiplies before dividing
        // because 9 / 10 in integers would be 0.
        const QList<std::pair<quint64, QString>> table{{5 * GiB + GiB * 9 / 10, "4gb"},
                                                       {6 * GiB - 1, "4gb"},
                                                       {6 * GiB, "8gb"},
                                                       {12 * GiB - 1, "8gb"},
                                                       {12 * GiB, "16gb"},
                                                       {24 * GiB - 1, "16gb"},
                                                       {24 * GiB, "32gb+"},
                                                       {256 * GiB, "32gb+"}};
        for (const auto& [bytes, tier] : table)
            QCOMPARE(rawValue(ramTierFor(bytes)), tier);
    }

    void deviceFacts()
    {
        // The leading numbers are kept and the suffix dropped, a missing third part becomes 0, and
        // text without a version gives 0.0.0.
        const QList<std::pair<QString, QString>> releases{{"6.1.0-18-amd64", "6.1.0"},
                                                          {"5.15", "5.15.0"},
                                                          {"6.8.12+rpt-rpi-v8", "6.8.12"},
                                                          {"garbage", "0.0.0"},
                                                          {"", "0.0.0"}};
        for (const auto& [release, version] : releases)
            QCOMPARE(DeviceFacts::osVersionFromKernelRelease(release), version);
        QCOMPARE(DeviceFacts::deviceModelFrom("  \n"), DeviceFacts::fallbackDeviceModel);
        QCOMPARE(DeviceFacts::deviceModelFrom("OptiPlex 7090\n"), QStringLiteral("OptiPlex 7090"));

        // These facts come from the machine running the test, so just the shape of the version and
        // a non-empty model can be checked.
        const DeviceFacts here = DeviceFacts::current();
        QCOMPARE(here.appVersion, QStringLiteral(QUORLIN_VERSION));
        QVERIFY(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(here.osVersion).hasMatch());
        QVERIFY(!here.deviceModel.isEmpty());
    }

    void redactionRemovesUserNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two mac users") << "open /Users/alice/a.txt and /Users/bob/b.txt"
                                       << "/home/carol"
                                       << "open /Users/***/a.txt and /Users/***/b.txt";
        // A home of the usual /home/name form keeps its parent folder and loses the name; it does
        // not become ~ when a path follows it.
        QTest::newRow("linux home") << "No such file: /home/dave/Documents/x.gguf"
                                    << "/home/dave"
                                    << "No such file: /home/***/Documents/x.gguf";
        QTest::newRow("home elsewhere") << "cannot read /srv/people/erin/.cache/q and /srv/people/erin"
                                        << "/srv/people/erin"
                                        << "cannot read ~/.cache/q and ~";
        QTest::newRow("home that holds /home/") << "at /tmp/t1/home/models/x, /home/gil/y"
                                                << "/tmp/t1/home"
                                                << "at ~/models/x, /home/***/y";
        QTest::newRow("bare usual home") << "cwd: /home/dave"
                                         << "/home/dave"
                                         << "cwd: ~";
        // The home must match up to a folder boundary: /srv/erin is also the start of /srv/erin2,
        // which is a different folder.
        QTest::newRow("home as a prefix of another folder") << "/srv/erin2/x"
                                                            << "/srv/erin"
                                                            << "/srv/erin2/x";
        QTest::newRow("no paths") << "Out of memory"
                                  << "/home/frank"
                                  << "Out of memory";
    }

    void redactionRemovesUserNames()
    {
        QFETCH(QString, text);
        QFETCH(QString, home);
        QFETCH(QString, expected);
        QCOMPARE(TelemetryManager::redact(text, home), expected);
    }

    void cutCountsUserPerceivedCharacters()
    {
        const QString exact(500, u'a');
        QCOMPARE(TelemetryManager::cut(exact, 500), exact);
        // The limit counts the text without the dots, so a cut result holds 500 characters plus
        // three.
        QCOMPARE(TelemetryManager::cut(exact + "b", 500), exact + "...");
        // 501 flags, each two UTF-16 surrogate pairs: cut after 500 whole flags.
        const QString flag = QStringLiteral("🇫🇷");
        // This is 2004 UTF-16 units. Counting units would keep 125 flags, and counting code points
        // 250, where 500 are expected.
        const QString flags = flag.repeated(501);
        QCOMPARE(TelemetryManager::cut(flags, 500), flag.repeated(500) + "...");
        QCOMPARE(TelemetryManager::cut(QString(2500, u'x'), 2000), QString(2000, u'x') + "...");
    }
};

QTEST_GUILESS_MAIN(TelemetryEventTest)
#include "TelemetryEventTest.moc"
