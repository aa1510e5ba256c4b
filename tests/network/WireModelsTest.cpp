/*
 * Checks how JSON from the network becomes catalog, sign-in and error values, and how failures are
 * worded. Most catalog cases start from one valid document, change it at a chosen path, turn it
 * into compact bytes and pass those to the decoder, so a failure can be traced to that change.
 * Tables pair input bytes with a failing path: an empty path means the document must be read, and
 * any other text must equal the path in the decoding error. Sign-in replies follow the same
 * scheme, while error bodies are checked through the text finally shown.
 */
#include "ConsoleCapture.h"
#include "Core/Network/APIModels.h"
#include "Core/Network/TelemetryEvent.h"
#include "JsonText.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// A complete catalog; each case edits one member of a copy.
QJsonObject model(const QString& id)
{
    // The id also goes into the name and huggingFaceId, so models in one list stay
    // distinguishable. catalogReadsEveryMember compares against these literals, so a change here
    // needs the same change there.
    return QJsonObject{{"id", id},
                       {"name", "Model " + id},
                       {"type", "chat"},
                       {"huggingFaceId", "owner/" + id},
                       {"description", "A model"},
                       {"sizeGB", 2.5},
                       {"minRAM", 8},
                       {"contextLength", 4096},
                       {"maxResolution", "1024x1024"},
                       {"platforms", QJsonArray{"mac"}},
                       {"capabilities", QJsonArray{"chat", "tools"}},
                       {"isDefault", true}};
}

QJsonObject catalog()
{
    // textOnly holds two models so that index 1 and the survival of a neighbour can be tested. The
    // recommendations leave out imageGen, which gives the reading test an absent optional to look
    // for.
    return QJsonObject{
        {"version", "2"},
        {"updated", "yesterday"},
        {"deviceProfile", QJsonObject{{"platform", "mac"}, {"ramGB", 16}, {"category", "pro"}}},
        {"recommended", QJsonObject{{"primary", "a"}, {"vlm", "v"}}},
        {"models", QJsonObject{{"vlm", QJsonArray{model("v")}},
                               {"textOnly", QJsonArray{model("a"), model("b")}},
                               {"imageGen", QJsonArray{model("i")}}}}};
}

QByteArray bytes(const QJsonObject& o)
{
    // Compact output has no trailing newline. Indented output ends in one, so cutting off its last
    // byte would leave a valid document and break the truncation loop in
    // damagedDocumentsFailWithoutCrashing.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Applies `edit` to the object found by walking `path` ("models.imageGen.0").
QJsonObject edited(QJsonObject root, const QStringList& path, const std::function<void(QJsonObject&)>& edit)
{
    // The path is used up, so this object is the one to change. An empty path from the caller
    // therefore edits the root itself.
    if (path.isEmpty()) {
        edit(root);
        return root;
    }
    const QString head = path.first();
    const QStringList rest = path.mid(1);
    // Qt's JSON values are copies, not references into the parent. The changed child must be
    // assigned back at each level on the way out, or the edit would be lost.
    QJsonValue child = root.value(head);
    if (child.isArray()) {
        QJsonArray array = child.toArray();
        // An array uses up two path parts, its name and the index. For models, textOnly, 0 the
        // rest is just "0" here, so element 0 is edited with an empty remaining path. A path must
        // not stop at an array, because first() needs an element; to change a whole list, stop at
        // its parent as the "missing list" row does.
        const int index = rest.first().toInt();
        array[index] = edited(array[index].toObject(), rest.mid(1), edit);
        root[head] = array;
    } else {
        // A missing member turns into an empty object here and is then added to the root, so a
        // misspelt path creates a new member instead of stopping the test.
        root[head] = edited(child.toObject(), rest, edit);
    }
    return root;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once for each row. The class has no fields, so no state
// passes between tests.
class WireModelsTest : public QObject {
    Q_OBJECT
private slots:
    void catalogReadsEveryMember()
    {
        const Result<APIModelCatalog> c = APIModelCatalog::decode(bytes(catalog()));
        QVERIFY(c.ok());
        QCOMPARE(c.value().version, QStringLiteral("2"));
        QCOMPARE(c.value().deviceProfile->ramGB, 16);
        QCOMPARE(c.value().recommended->vlm, std::optional<QString>("v"));
        // The recommendations in catalog() have no imageGen member, and absence must read as an
        // empty optional rather than an empty string.
        QCOMPARE(c.value().recommended->imageGen, std::nullopt);
        QCOMPARE(c.value().models.textOnly.size(), 2);
        // Taking the second entry shows that the order of the list is kept. The reference points
        // into c, which must outlive it.
        const APIModelInfo& m = c.value().models.textOnly[1];
        QCOMPARE(m.id, QStringLiteral("b"));
        QCOMPARE(m.sizeGB, 2.5);
        QCOMPARE(m.minRAM, 8);
        QCOMPARE(m.contextLength, std::optional<qint64>(4096));
        QCOMPARE(m.capabilities, QStringList({"chat", "tools"}));
        QCOMPARE(m.isDefault, std::optional<bool>(true));
        // Written back and read again, nothing changes.
        const Result<APIModelCatalog> again = APIModelCatalog::decode(bytes(c.value().toJson()));
        QVERIFY(again.ok());
        // Comparing bytes works because QJsonObject keeps its keys sorted, so equal contents give
        // equal text whatever the order of insertion.
        QCOMPARE(bytes(again.value().toJson()), bytes(c.value().toJson()));
    }

    void catalogDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("failingPath"); // empty: reads

        // The document is built while the table is filled, so each row stores finished bytes. In
        // the calls below, empty braces as the path edit the root, and empty braces as the last
        // argument mean that decoding must succeed.
        auto row = [](const char* name, const QStringList& at, std::function<void(QJsonObject&)> edit,
                      const QString& failing) {
            QTest::newRow(name) << bytes(edited(catalog(), at, edit)) << failing;
        };
        // Covers both ways of leaving out an optional object, a removed member and an explicit
        // null. The lists may be empty but must be there, as the "missing list" row shows.
        row("no profile, null recommendations, empty lists", {},
            [](QJsonObject& o) {
                o.remove("deviceProfile");
                o["recommended"] = QJsonValue::Null;
                o["models"] = QJsonObject{
                    {"vlm", QJsonArray{}}, {"textOnly", QJsonArray{}}, {"imageGen", QJsonArray{}}};
            },
            {});
        row("unknown members ignored", {"models", "textOnly", "0"}, [](QJsonObject& o) { o["extra"] = 1; },
            {});
        row("optional members missing", {"models", "textOnly", "0"},
            [](QJsonObject& o) {
                o.remove("contextLength");
                o.remove("maxResolution");
                o.remove("isDefault");
            },
            {});
        row("optional member null", {"models", "vlm", "0"},
            [](QJsonObject& o) { o["contextLength"] = QJsonValue::Null; }, {});
        // The number is stored as an integer, yet a field holding a double must accept it.
        row("whole sizeGB", {"models", "textOnly", "0"}, [](QJsonObject& o) { o["sizeGB"] = 4; }, {});
        row("integer written as 8.0", {"models", "textOnly", "0"}, [](QJsonObject& o) { o["minRAM"] = 8.0; },
            {});
        // The two path notations differ. The edit walks the separate parts models, imageGen, 0,
        // while the error joins them with dots and puts the index in brackets.
        row(
            "missing description in one image model", {"models", "imageGen", "0"},
            [](QJsonObject& o) { o.remove("description"); }, "models.imageGen[0].description");
        row(
            "missing list", {"models"}, [](QJsonObject& o) { o.remove("textOnly"); }, "models.textOnly");
        row(
            "minRAM as text", {"models", "textOnly", "1"}, [](QJsonObject& o) { o["minRAM"] = "8"; },
            "models.textOnly[1].minRAM");
        // Being optional excuses only absence and null. A value that is present must still be a
        // whole number, so 4096.5 fails instead of being rounded or dropped.
        row(
            "fractional integer", {"models", "vlm", "0"}, [](QJsonObject& o) { o["contextLength"] = 4096.5; },
            "models.vlm[0].contextLength");
        // 1e300 has no fractional part but lies far beyond the 64-bit limit of about 9.2e18, so
        // the range needs a check of its own.
        row(
            "integer out of range", {"models", "vlm", "0"},
            [](QJsonObject& o) { o["contextLength"] = 1e300; }, "models.vlm[0].contextLength");
        row(
            "required member null", {}, [](QJsonObject& o) { o["version"] = QJsonValue::Null; }, "version");
        // The first platform is valid and the second is a number, so the error must name index 1
        // of the inner list, not just the model.
        row(
            "wrong type of a list element", {"models", "textOnly", "0"},
            [](QJsonObject& o) {
                o["platforms"] = QJsonArray{"mac", 3};
            },
            "models.textOnly[0].platforms[1]");
        row(
            "model entry not an object", {"models"}, [](QJsonObject& o) { o["vlm"] = QJsonArray{"v"}; },
            "models.vlm[0]");
        row(
            "profile ramGB fractional", {"deviceProfile"}, [](QJsonObject& o) { o["ramGB"] = 15.5; },
            "deviceProfile.ramGB");
        row(
            "recommended without primary", {"recommended"}, [](QJsonObject& o) { o.remove("primary"); },
            "recommended.primary");
        row(
            "isDefault as text", {"models", "imageGen", "0"}, [](QJsonObject& o) { o["isDefault"] = "yes"; },
            "models.imageGen[0].isDefault");
        // From here on the document as a whole is unusable, so there is no member to name and the
        // path is the fixed text "(document)".
        QTest::newRow("not JSON") << QByteArray("{\"version\": ") << QString("(document)");
        QTest::newRow("an array") << QByteArray("[]") << QString("(document)");
        QTest::newRow("empty body") << QByteArray() << QString("(document)");
        // One byte more than the limit, the smallest size that must be refused.
        QTest::newRow("oversized") << QByteArray(maxDocumentBytes + 1, ' ') << QString("(document)");
    }

    void catalogDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, failingPath);
        const Result<APIModelCatalog> c = APIModelCatalog::decode(json);
        if (failingPath.isEmpty()) {
            // The message may be evaluated even when the check passes, so error() is read only if
            // the result really failed.
            QVERIFY2(c.ok(), qPrintable(c.ok() ? QString() : c.error().description()));
            return;
        }
        QVERIFY(!c.ok());
        // QVERIFY leaves the method on failure, which keeps the next line from dereferencing a
        // missing decoding error.
        QVERIFY(c.error().decoding());
        QCOMPARE(c.error().decoding()->path, failingPath);
        QVERIFY(c.error().description().contains(failingPath));
    }

    void damagedDocumentsFailWithoutCrashing()
    {
        // Every truncation of a valid catalog, and bytes flipped at every position.
        const QByteArray whole = bytes(catalog());
        // The loop stops one byte short of the full length. Each shorter prefix lacks the final
        // closing brace, so none of them can be valid JSON; the first is the empty document.
        for (qsizetype n = 0; n < whole.size(); ++n)
            QVERIFY(!APIModelCatalog::decode(whole.left(n)).ok());
        for (qsizetype i = 0; i < whole.size(); ++i) {
            QByteArray damaged = whole;
            // XOR with a non-zero mask always changes the byte: the opening brace, 0x7b, becomes
            // 0x21, an exclamation mark.
            damaged[i] = char(damaged[i] ^ 0x5a);
            const Result<APIModelCatalog> r = APIModelCatalog::decode(damaged);
            // Damage inside a string can leave valid JSON, as when the m of "mac" turns into 7.
            // Success is therefore allowed, but a failure must explain itself.
            QVERIFY(r.ok() || !r.error().description().isEmpty());
        }
    }

    void emptyCatalogReadsAsNothing()
    {
        const QJsonObject o{
            {"version", "1"},
            {"updated", "u"},
            {"recommended", QJsonValue::Null},
            {"models",
             QJsonObject{{"vlm", QJsonArray{}}, {"textOnly", QJsonArray{}}, {"imageGen", QJsonArray{}}}}};
        const Result<APIModelCatalog> c = APIModelCatalog::decode(bytes(o));
        QVERIFY(c.ok());
        QVERIFY(!c.value().deviceProfile);
        QVERIFY(!c.value().recommended);
        QVERIFY(c.value().models.vlm.isEmpty() && c.value().models.textOnly.isEmpty() &&
                c.value().models.imageGen.isEmpty());
        QCOMPARE(APIModelCatalog::decode(bytes(o)).value().models.textOnly.size(), 0);
        const Result<APIModelCatalog> withSize = APIModelCatalog::decode(
            bytes(edited(catalog(), {"models", "textOnly", "0"}, [](QJsonObject& m) { m["sizeGB"] = 4; })));
        QCOMPARE(withSize.value().models.textOnly[0].sizeGB, 4.0);
    }

    void implausibleSizeSkipsOnlyThatModel_data()
    {
        // Kept as raw text because it is pasted into the document, so forms such as 1e300 reach
        // the decoder exactly as spelled.
        QTest::addColumn<QByteArray>("sizeText"); // as written in the document
        QTest::addColumn<bool>("kept");
        QTest::newRow("negative") << QByteArray("-40") << false;
        QTest::newRow("zero") << QByteArray("0") << false;
        // Together with the last row this places the upper limit: 1000 is still accepted and 5000
        // is not. Zero is already too small, while 0.05 is kept.
        QTest::newRow("absurd") << QByteArray("5000") << false;
        QTest::newRow("huge") << QByteArray("1e300") << false;
        QTest::newRow("small") << QByteArray("0.05") << true;
        QTest::newRow("at the bound") << QByteArray("1000") << true;
    }

    void implausibleSizeSkipsOnlyThatModel()
    {
        QFETCH(QByteArray, sizeText);
        QFETCH(bool, kept);
        // 777.25 is a marker that occurs nowhere else in the catalog. It is exact in binary, so it
        // is written out with just these digits.
        QByteArray json = bytes(
            edited(catalog(), {"models", "textOnly", "0"}, [](QJsonObject& m) { m["sizeGB"] = 777.25; }));
        // Without the marker the replacement would do nothing, and the rows that expect the model
        // to be kept would pass untested.
        QVERIFY(json.contains("777.25"));
        json.replace("777.25", sizeText);
        ConsoleCapture console;
        const Result<APIModelCatalog> c = APIModelCatalog::decode(json);
        QVERIFY2(c.ok(), qPrintable(c.ok() ? QString() : c.error().description()));
        QStringList ids;
        for (const APIModelInfo& m : c.value().models.textOnly)
            ids << m.id;
        // Only model a carries the changed size. Rejecting it must leave b in place and the whole
        // decode successful, unlike a member of the wrong type, which fails the document.
        QCOMPARE(ids, kept ? QStringList({"a", "b"}) : QStringList({"b"}));
        QCOMPARE(c.value().models.vlm.size(), 1);
        QCOMPARE(c.value().models.imageGen.size(), 1);
        const QStringList skipped = console.lines().filter("Skipping catalog model a:");
        QCOMPARE(skipped.size(), kept ? 0 : 1);
        // The total must equal the filtered count, so a skipped model gives exactly one line and a
        // kept one gives none.
        QCOMPARE(console.lines().size(), skipped.size());
    }

    void authResponse_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("failingPath");
        // The members x and expiresIn stand for extra data from the server, which must not stop
        // the reply from being read.
        QTest::newRow("complete")
            << j("{'accessToken':'a','refreshToken':'r','user':{'id':'u','x':1},'expiresIn':5}") << QString();
        QTest::newRow("no user") << j("{'accessToken':'a','refreshToken':'r'}") << QString("user");
        QTest::newRow("user without id")
            << j("{'accessToken':'a','refreshToken':'r','user':{}}") << QString("user.id");
        QTest::newRow("null token") << j("{'accessToken':null,'refreshToken':'r','user':{'id':'u'}}")
                                    << QString("accessToken");
        // The number must not be converted to the text "7"; an id of the wrong type is an error.
        QTest::newRow("numeric user id")
            << j("{'accessToken':'a','refreshToken':'r','user':{'id':7}}") << QString("user.id");
        QTest::newRow("truncated") << j("{'accessToken':'a','refreshTo") << QString("(document)");
    }

    void authResponse()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, failingPath);
        const Result<AuthResponse> a = AuthResponse::decode(json);
        if (failingPath.isEmpty()) {
            QVERIFY(a.ok());
            QCOMPARE(a.value().user.id, QStringLiteral("u"));
            QCOMPARE(a.value().refreshToken, QStringLiteral("r"));
        } else {
            QVERIFY(!a.ok());
            QCOMPARE(a.error().decoding()->path, failingPath);
        }
    }

    void userRecordAndSignInBodyHaveExactMembers()
    {
        // Comparing the whole text also catches an additional member, which a lookup of id alone
        // would miss.
        QCOMPARE(compactJson(APIUser{"u-1"}.toJson()), j("{'id':'u-1'}"));
        const QJsonObject body = anonymousSignInBody("ABC");
        // keys() returns names in sorted order, so this checks the exact set of members and not
        // the order in which they were added.
        QCOMPARE(body.keys(), QStringList({"deviceId", "platform"}));
        QCOMPARE(body.value("platform").toString(), QStringLiteral("mac"));
    }

    void errorBodyAndDescriptions_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Only a string message inside an object replaces the generic text. Other bodies,
        // including plain text and nothing at all, fall back to the status code.
        QTest::addColumn<QString>("description"); // of httpError 500 with the body's message
        QTest::newRow("string message") << j("{'message':'Device banned'}") << QString("Device banned");
        QTest::newRow("numeric message") << j("{'message':42}") << QString("HTTP error: 500");
        QTest::newRow("no message") << j("{'error':'x'}") << QString("HTTP error: 500");
        QTest::newRow("array") << j("['message']") << QString("HTTP error: 500");
        QTest::newRow("plain text") << QByteArray("Internal error") << QString("HTTP error: 500");
        QTest::newRow("empty") << QByteArray() << QString("HTTP error: 500");
    }

    void errorBodyAndDescriptions()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, description);
        QCOMPARE(APIError::http(500, parseErrorBody(body)).errorDescription(), description);
    }

    void apiErrorTexts()
    {
        using K = APIError::Kind;
        const QList<std::pair<K, QString>> table{{K::invalidURL, "Invalid URL"},
                                                 {K::invalidResponse, "Invalid response from server"},
                                                 {K::notAuthenticated, "Not authenticated"},
                                                 {K::tokenExpired, "Session expired. Please sign in again."},
                                                 {K::unauthorized, "Unauthorized"},
                                                 {K::notFound, "Resource not found"}};
        // These kinds are built without a status or server message, so each has one fixed text.
        for (const auto& [kind, text] : table)
            QCOMPARE(APIError(kind).errorDescription(), text);
    }
};

// Supplies main() with a QCoreApplication and no GUI. The .moc include after it is needed because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(WireModelsTest)
#include "WireModelsTest.moc"
