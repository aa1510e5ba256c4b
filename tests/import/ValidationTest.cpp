/*
 * Takes text through validateModel and checks the final import state against a fake Hub that
 * serves small repositories from folders on disk. The helper validate() starts a run, waits until
 * it is validated or failed, and returns the state. The repositories are built once, while init()
 * resets scripts, the request log and free space, so a test sets up only its own deviation. Input
 * parsing, type detection, listing checks and display texts are also called directly, without the
 * Hub. The manager is shared, so tests that change stored records or the endpoint put them back.
 */
#include "Core/AI/CustomModelManager.h"
#include "Core/AI/RepositoryDownload.h"
#include "Core/AI/RepositoryInput.h"
#include "Core/AI/RepositoryValidation.h"
#include "Core/Services/UserDefaults.h"
#include "ImportFixtures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <nlohmann/json.hpp>

using namespace ImportFixtures;
using Kind = CustomModelImportState::Kind;

namespace {

QByteArray listingOf(const QJsonArray& entries)
{
    return QJsonDocument(entries).toJson(QJsonDocument::Compact);
}

// Builds one entry of the Hub's file listing. The outer oid is not taken as a checksum:
// listingSkipsEntriesItCannotRead expects an empty digest for an entry that has only this one.
QJsonObject fileEntry(const QString& path, qint64 size)
{
    return {{"type", "file"}, {"path", path}, {"size", size}, {"oid", "abc"}};
}

} // namespace

// From what the user typed to a verdict on the repository: the input rules, the Hub's
// answers and every refusal with its text.
class ValidationTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Hub> m_hub;
    // The free space reported to the manager, in bytes. The default of 1 TiB is far above the size
    // of the fixtures, so storage matters only to the test that lowers it.
    qint64 m_free = qint64(1) << 40;
    // When true, the provider returns no value at all, which is different from reporting zero
    // bytes.
    bool m_freeFails = false;
    CustomModelManager& manager() { return CustomModelManager::shared(); }

    // Runs one validation to its end. The wait reads importState() itself, so a run that has
    // already finished before the recorder exists is still seen. It relies on validateModel
    // replacing the final state of the previous run before it returns; otherwise the wait would
    // end at once with the old result.
    CustomModelImportState validate(const QString& text)
    {
        manager().validateModel(text);
        StateRecorder recorder(manager());
        waitFor([&] {
            const Kind k = manager().importState().kind;
            return k == Kind::validated || k == Kind::failed;
        });
        return manager().importState();
    }

private slots:
    void initTestCase()
    {
        m_hub = std::make_unique<Hub>();
        writeTinyRepo(m_hub->repo("mlx-community/tiny"));
        // The same files under another owner, so that only the owner and the tags decide whether
        // it counts as MLX.
        writeTinyRepo(m_hub->repo("other/tiny"));
        writeTinyRepo(m_hub->repo("mlx-community/noconfig"));
        // Weights without a config here, and a config without weights in the next repository: each
        // one lacks a single part of what the MLX check needs.
        fs::remove(m_hub->repo("mlx-community/noconfig") / "config.json");
        writeFile(m_hub->repo("mlx-community/noweights/config.json"), "{\"model_type\":\"llama\"}");
        writeFile(m_hub->repo("mlx-community/noweights/tokenizer.json"), "{}");
        writeTinyRepo(m_hub->repo("mlx-community/mamba"));
        // Only the config is overwritten. The weights stay, so a refusal can come only from the
        // architecture.
        writeFile(m_hub->repo("mlx-community/mamba/config.json"), "{\"model_type\":\"mamba\"}");
        writeTinyRepo(m_hub->repo("mlx-community/moe"));
        writeFile(m_hub->repo("mlx-community/moe/config.json"), "{\"model_type\":\"QWEN2_MOE\"}");
        writeTinyRepo(m_hub->repo("mlx-community/notype"));
        writeFile(m_hub->repo("mlx-community/notype/config.json"), "{\"hidden_size\":8}");
        writeTinyRepo(m_hub->repo("mlx-community/badconfig"));
        writeFile(m_hub->repo("mlx-community/badconfig/config.json"), "not json");
        // The lambda reads the two members at each call, so a test changes the reported space by
        // plain assignment, with no need to install another provider.
        manager().setFreeSpaceProvider([this]() -> std::optional<qint64> {
            if (m_freeFails)
                return std::nullopt;
            return m_free;
        });
    }

    // Qt Test calls this before each test function and before each data row. Without it, a script
    // set for mlx-community/tiny in one row would still act in the next.
    void init()
    {
        m_free = qint64(1) << 40;
        m_freeFails = false;
        m_hub->fake().clearScripts();
        // aGoodRepositoryValidates compares the whole request log, so requests from earlier runs
        // must not be in it.
        m_hub->fake().clearRequests();
    }

    void inputBecomesARepositoryId_data()
    {
        QTest::addColumn<QString>("hub");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // empty: invalid input
        const QString hf = "https://huggingface.co";
        // A name without an owner is placed under mlx-community, after the surrounding white space
        // is removed.
        QTest::newRow("bare name, trimmed") << hf << " Qwen3-0.6B-4bit\n"
                                            << "mlx-community/Qwen3-0.6B-4bit";
        QTest::newRow("owner and name, case kept") << hf << "Owner/Some.Model_x-1"
                                                   << "Owner/Some.Model_x-1";
        QTest::newRow("three parts") << hf << "a/b/c"
                                     << "";
        QTest::newRow("empty part") << hf << "owner//name"
                                    << "";
        QTest::newRow("empty") << hf << ""
                               << "";
        QTest::newRow("blank") << hf << " \t\n"
                               << "";
        // Only the first two parts of the path make the id; the branch view behind them is
        // dropped.
        QTest::newRow("address with branch view") << hf << "https://huggingface.co/owner/name/tree/main"
                                                  << "owner/name";
        // Without a scheme this is plain text with three parts, and it is refused just like a/b/c
        // above.
        QTest::newRow("host without scheme") << hf << "huggingface.co/owner/name"
                                             << "";
        QTest::newRow("organisation page") << hf << "https://huggingface.co/mlx-community"
                                           << "";
        // The host has to be equal to the Hub's. Merely starting with its name, or having it in
        // the path as in the next row, is not enough.
        QTest::newRow("look-alike host") << hf << "https://huggingface.co.evil.example/owner/name"
                                         << "";
        QTest::newRow("hub named in the path") << hf << "https://evil.example/huggingface.co/owner/name"
                                               << "";
        QTest::newRow("other scheme") << hf << "ftp://huggingface.co/owner/name"
                                      << "";
        // The port belongs to the comparison: 5000 against 4000 is refused, while the next row
        // with equal ports passes.
        QTest::newRow("other port") << "http://127.0.0.1:4000"
                                    << "http://127.0.0.1:5000/owner/name"
                                    << "";
        QTest::newRow("same port") << "http://127.0.0.1:4000"
                                   << "http://127.0.0.1:4000/owner/name"
                                   << "owner/name";
        QTest::newRow("dot-dot owner") << hf << "../etc"
                                       << "";
        QTest::newRow("dot-dot name") << hf << "owner/.."
                                      << "";
        QTest::newRow("dot name") << hf << "."
                                  << "";
        QTest::newRow("space") << hf << "own er/name"
                               << "";
        QTest::newRow("encoded slash") << hf << "owner/na%2Fme"
                                       << "";
        QTest::newRow("query characters") << hf << "owner/name?x=1"
                                          << "";
        // %2E%2E is the encoded form of two dots, so an address must not get past the rule that
        // refuses owner/.. as plain text.
        QTest::newRow("dot-dot in address") << hf << "https://huggingface.co/owner/%2E%2E"
                                            << "";
    }
    void inputBecomesARepositoryId()
    {
        QFETCH(QString, hub);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        const auto id = RepositoryInput::parseHuggingFaceInput(input, QUrl(hub));
        QCOMPARE(id.value_or(QString()), expected);
    }

    // The rows go from tags to the id to file names. Rows for a later source keep the earlier ones
    // silent, so that each result has a single cause.
    void modelTypeFromTagsIdAndFiles_data()
    {
        QTest::addColumn<QJsonObject>("info");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<CustomModel::ModelType>("expected");
        using T = CustomModel::ModelType;
        const QStringList plain{"config.json", "model.safetensors"};
        // Both a text tag and a vision tag are present. Vision wins although it comes second, and
        // case does not matter.
        QTest::newRow("vision tag wins")
            << QJsonObject{{"tags", QJsonArray{"Text-Generation", "VLM"}}} << plain << T::vlm;
        QTest::newRow("diffusers tag")
            << QJsonObject{{"tags", QJsonArray{"diffusers"}}} << plain << T::imageGen;
        QTest::newRow("text-generation and mlx")
            << QJsonObject{{"tags", QJsonArray{"TEXT-GENERATION", "mlx"}}} << plain << T::text;
        QTest::newRow("conversational")
            << QJsonObject{{"tags", QJsonArray{"conversational"}}} << plain << T::text;
        // "visionary" begins with a vision tag but is not one. The id says nothing either, so the
        // result falls back to text.
        QTest::newRow("tags compare whole")
            << QJsonObject{{"tags", QJsonArray{"visionary"}}, {"id", "a/b"}} << plain << T::text;
        QTest::newRow("id with -vl-") << QJsonObject{{"id", "org/Qwen2-VL-2B"}} << plain << T::vlm;
        QTest::newRow("id with flux") << QJsonObject{{"id", "org/FLUX.1-schnell"}} << plain << T::imageGen;
        // The id gives no hint here, so the file name alone decides.
        QTest::newRow("vision encoder file")
            << QJsonObject{{"id", "a/b"}} << QStringList{"vision_encoder.safetensors"} << T::vlm;
        QTest::newRow("unet file") << QJsonObject{{"id", "a/b"}} << QStringList{"unet.safetensors"}
                                   << T::imageGen;
        // Text is the fallback even when the info object is empty.
        QTest::newRow("nothing special") << QJsonObject{} << plain << T::text;
    }
    void modelTypeFromTagsIdAndFiles()
    {
        QFETCH(QJsonObject, info);
        QFETCH(QStringList, files);
        QFETCH(CustomModel::ModelType, expected);
        QCOMPARE(RepositoryValidation::detectModelType(info, files), expected);
    }

    void architectureTable()
    {
        // Pins the size of the table, so adding or removing an architecture means changing this
        // number too.
        QCOMPARE(RepositoryValidation::supportedArchitectures().size(), 30);
        QVERIFY(RepositoryValidation::isArchitectureSupported("QWEN2_MOE"));
        QVERIFY(RepositoryValidation::isArchitectureSupported("deepseek_v3"));
        QVERIFY(RepositoryValidation::isArchitectureSupported("llama4"));
        QVERIFY(!RepositoryValidation::isArchitectureSupported("mamba"));
        // An empty name is not supported, yet a repository without a model_type validates. The
        // caller therefore has to treat a missing type separately and not pass it on as an empty
        // string.
        QVERIFY(!RepositoryValidation::isArchitectureSupported(""));
    }

    // Each row adds entries to a listing that is otherwise good. One such entry refuses the whole
    // listing, and the error text has to name the cause.
    void listingRefusesHostileEntries_data()
    {
        QTest::addColumn<QJsonArray>("extra");
        QTest::addColumn<QString>("named"); // a part of the error text
        QTest::newRow("dot-dot") << QJsonArray{fileEntry("../escape.json", 4)} << "../escape.json";
        // Enters a, returns to the root and then climbs one level above it, so looking at the
        // first part of the path alone would not catch it.
        QTest::newRow("dot-dot inside") << QJsonArray{fileEntry("a/../../b", 4)} << "a/../../b";
        QTest::newRow("absolute") << QJsonArray{fileEntry("/etc/passwd", 4)} << "/etc/passwd";
        QTest::newRow("empty part") << QJsonArray{fileEntry("a//b", 4)} << "a//b";
        // This path would stay inside the folder, but parts that are a single dot are refused as
        // well.
        QTest::newRow("dot part") << QJsonArray{fileEntry("./a", 4)} << "./a";
        QTest::newRow("empty path") << QJsonArray{fileEntry("", 4)} << "empty";
        QTest::newRow("control character") << QJsonArray{fileEntry("a\nb", 4)} << "control character";
        QTest::newRow("backslash") << QJsonArray{fileEntry("..\\x", 4)} << "backslash";
        // The test itself puts config.json first in the listing, so this entry is the second with
        // that path.
        QTest::newRow("twice") << QJsonArray{fileEntry("config.json", 4)} << "listed twice: config.json";
        QTest::newRow("negative size") << QJsonArray{fileEntry("x.json", -1)} << "negative size for x.json";
        // 2^62 + 2^62 is 2^63, one more than a qint64 can hold. The first file still fits on top
        // of the 10 bytes of config.json, so the error names b.bin.
        QTest::newRow("overflowing total")
            << QJsonArray{fileEntry("a.bin", qint64(1) << 62), fileEntry("b.bin", qint64(1) << 62)}
            << "too large at b.bin";
        QJsonObject badDigest = fileEntry("w.safetensors", 4);
        // The text is neither 64 characters long nor hexadecimal, unlike the digest accepted in
        // listingSkipsEntriesItCannotRead.
        badDigest.insert("lfs", QJsonObject{{"oid", "not-a-digest"}, {"size", 4}});
        QTest::newRow("bad digest") << QJsonArray{badDigest} << "bad checksum for w.safetensors";
    }
    void listingRefusesHostileEntries()
    {
        QFETCH(QJsonArray, extra);
        QFETCH(QString, named);
        QJsonArray entries{fileEntry("config.json", 10)};
        for (const QJsonValue& e : extra)
            entries.append(e);
        const auto result = RepositoryValidation::readListing(listingOf(entries));
        // readListing returns either the files or an error. get_if gives null for the other
        // alternative, so the check below must come before the pointer is used.
        const auto* error = std::get_if<CustomModelError>(&result);
        QVERIFY(error);
        QCOMPARE(error->kind(), CustomModelError::Kind::validationFailed);
        QVERIFY2(error->errorDescription().contains(named), qPrintable(error->errorDescription()));
    }

    // Separates entries that are skipped from answers that are refused. A directory, a missing,
    // fractional or textual size and a missing path each drop only their own entry, and the rest
    // of the listing stays usable.
    void listingSkipsEntriesItCannotRead()
    {
        const QByteArray body = listingOf(QJsonArray{
            fileEntry("config.json", 10), QJsonObject{{"type", "directory"}, {"path", "sub"}, {"size", 0}},
            QJsonObject{{"path", "nosize.json"}}, QJsonObject{{"path", "fraction.json"}, {"size", 1.5}},
            QJsonObject{{"path", "text.json"}, {"size", "12"}}, QJsonObject{{"size", 3}},
            QJsonObject{{"path", "big.safetensors"},
                        {"size", 7},
                        {"lfs", QJsonObject{{"oid", QString(64, 'A')}, {"size", 7}}}}});
        const auto result = RepositoryValidation::readListing(body);
        QVERIFY(std::holds_alternative<QList<RepositoryFile>>(result));
        const auto files = std::get<QList<RepositoryFile>>(result);
        // Two of the seven entries remain. The large file has no type and is still taken as a
        // file, and its digest of 64 capital letters comes back in lower case.
        QCOMPARE(files,
                 (QList<RepositoryFile>{{"config.json", 10, {}}, {"big.safetensors", 7, QString(64, 'a')}}));
        // An object in place of the array, an array element that is not an object, and text that
        // is not JSON all refuse the whole answer with the same message.
        for (const QByteArray& bad : {QByteArray("{}"), QByteArray("[1]"), QByteArray("nope")}) {
            const auto refused = RepositoryValidation::readListing(bad);
            QCOMPARE(std::get<CustomModelError>(refused).errorDescription(),
                     "Validation failed: Could not fetch file list");
        }
    }

    void aGoodRepositoryValidates()
    {
        const auto state = validate("tiny");
        QCOMPARE(state.kind, Kind::validated);
        const CustomModelInfo& info = *state.info;
        QCOMPARE(info.huggingFaceId, "mlx-community/tiny");
        QCOMPARE(info.displayName, "tiny");
        QVERIFY(info.isMLXFormat);
        QCOMPARE(info.modelType, std::optional<QString>("qwen3"));
        QVERIFY(info.isArchitectureSupported);
        QCOMPARE(info.detectedType, CustomModel::ModelType::text);
        qint64 total = 0;
        QStringList onDisk;
        // The expected size and names come from the folder itself, so the fixture can change
        // without new numbers here. The walk does not enter subfolders, so the repository has to
        // stay flat.
        for (const auto& entry : fs::directory_iterator(m_hub->repo("mlx-community/tiny"))) {
            total += qint64(entry.file_size());
            onDisk.append(QString::fromStdString(entry.path().filename().string()));
        }
        QCOMPARE(info.sizeBytes, total);
        // A directory walk has no defined order, so both lists are sorted before they are
        // compared.
        onDisk.sort();
        QStringList listed = info.files;
        listed.sort();
        QCOMPARE(listed, onDisk);
        // The safetensors files carry their digests from the listing.
        for (const RepositoryFile& f : info.listing)
            QCOMPARE(f.sha256.isEmpty(), !f.path.endsWith(".safetensors"));

        // Validation costs three requests in a fixed order: the repository's info, its file
        // listing and config.json. No weights are fetched.
        QStringList paths;
        for (const auto& r : m_hub->fake().requests())
            paths.append(QString::fromStdString(r.target));
        QCOMPARE(paths,
                 QStringList({"/api/models/mlx-community/tiny", "/api/models/mlx-community/tiny/tree/main",
                              "/mlx-community/tiny/raw/main/config.json"}));
    }

    // The endpoint is the fake's own address, so a full address there passes the host and port
    // rule just as the short id does.
    void addressesOfTheHubValidate()
    {
        const QString base = QString::fromStdString(m_hub->fake().baseUrl());
        QCOMPARE(validate(base + "/mlx-community/tiny/tree/main").kind, Kind::validated);
        QCOMPARE(validate("mlx-community/tiny").kind, Kind::validated);
    }

    void refusalsShowTheirTexts_data()
    {
        QTest::addColumn<QString>("input");
        // An empty script leaves the fake with its normal answers for the repository.
        QTest::addColumn<QString>("script"); // JSON of the fake Hub's script for the repository
        QTest::addColumn<QString>("text");
        QTest::newRow("invalid input") << "a/b/c"
                                       << ""
                                       << "Invalid HuggingFace model ID or URL";
        QTest::newRow("not found") << "mlx-community/absent"
                                   << ""
                                   << "Model not found on HuggingFace";
        // A server error on the info request is reported with its HTTP status, while the same
        // status on the listing, further down, is not.
        QTest::newRow("info 500") << "mlx-community/tiny"
                                  << "{\"status\":{\"info\":500}}"
                                  << "Network error: HTTP 500";
        QTest::newRow("info not JSON") << "mlx-community/tiny"
                                       << "{\"badJson\":[\"info\"]}"
                                       << "Validation failed: Invalid API response";
        QTest::newRow("listing not JSON") << "mlx-community/tiny"
                                          << "{\"badJson\":[\"tree\"]}"
                                          << "Validation failed: Could not fetch file list";
        // Gives the same text as a listing that is not JSON: the user learns only that the list
        // could not be fetched.
        QTest::newRow("listing 500") << "mlx-community/tiny"
                                     << "{\"status\":{\"tree\":500}}"
                                     << "Validation failed: Could not fetch file list";
        const QString notMLX =
            "Model is not MLX-compatible. Use models from mlx-community/ or with 'mlx' tag on "
            "HuggingFace.";
        // The script replaces the tags with one that is not mlx. Outside mlx-community, the tag is
        // what decides.
        QTest::newRow("outside mlx-community without tag") << "other/tiny"
                                                           << "{\"tags\":[\"text-generation\"]}" << notMLX;
        QTest::newRow("no config.json") << "mlx-community/noconfig"
                                        << "" << notMLX;
        QTest::newRow("no weights") << "mlx-community/noweights"
                                    << "" << notMLX;
        QTest::newRow("unsupported architecture") << "mlx-community/mamba"
                                                  << ""
                                                  << "Architecture 'mamba' is not supported by Quorlin's MLX "
                                                     "runtime. Please try a different model.";
        QTest::newRow("hostile path")
            << "mlx-community/tiny"
            << "{\"hostilePaths\":[\"../escape.json\"]}"
            << "Validation failed: refused file path \"../escape.json\": leads out of "
               "the repository folder";
        // The extra entry is itself JSON inside a string of the script, so its quotes are escaped
        // twice: once for C++ and once for the script.
        QTest::newRow("negative size") << "mlx-community/tiny"
                                       << "{\"extraEntries\":[\"{\\\"type\\\":\\\"file\\\",\\\"path\\\":"
                                          "\\\"n.json\\\",\\\"size\\\":-5}\"]}"
                                       << "Validation failed: negative size for n.json";
    }
    void refusalsShowTheirTexts()
    {
        QFETCH(QString, input);
        QFETCH(QString, script);
        QFETCH(QString, text);
        // The script is filed under the input text, so a row that has one must give the full owner
        // and name, not a bare name or an address.
        if (!script.isEmpty()) {
            const auto parsed = nlohmann::json::parse(script.toStdString());
            m_hub->fake().setScript(input.toStdString(), fakehub::RepoScript::fromJson(parsed));
        }
        const auto state = validate(input);
        QCOMPARE(state.kind, Kind::failed);
        QCOMPARE(state.error->errorDescription(), text);
    }

    // These repositories validate although the architecture is unusual or unknown. Only a
    // model_type that is present and not in the table leads to a refusal.
    void configVariantsLeaveTheArchitectureOpen_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("modelType"); // empty: absent
        // The type is shown as the config spells it, although the lookup in the table ignores
        // case.
        QTest::newRow("capital mixture-of-experts") << "mlx-community/moe"
                                                    << ""
                                                    << "QWEN2_MOE";
        QTest::newRow("no model_type") << "mlx-community/notype"
                                       << ""
                                       << "";
        QTest::newRow("not JSON") << "mlx-community/badconfig"
                                  << ""
                                  << "";
        // The listing still names config.json and only fetching it fails, so validation goes on
        // without a type. If the file is missing from the listing, as in mlx-community/noconfig,
        // the repository is refused.
        QTest::newRow("config 404") << "mlx-community/tiny"
                                    << "{\"fileStatus\":{\"config.json\":404}}"
                                    << "";
        QTest::newRow("tag mlx outside the organisation") << "other/tiny"
                                                          << "{\"tags\":[\"MLX\"]}"
                                                          << "qwen3";
    }
    void configVariantsLeaveTheArchitectureOpen()
    {
        QFETCH(QString, input);
        QFETCH(QString, script);
        QFETCH(QString, modelType);
        if (!script.isEmpty())
            m_hub->fake().setScript(input.toStdString(), fakehub::RepoScript::fromJson(
                                                             nlohmann::json::parse(script.toStdString())));
        const auto state = validate(input);
        QCOMPARE(state.kind, Kind::validated);
        QCOMPARE(state.info->modelType.value_or(QString()), modelType);
        // Holds for the rows without a type too: unknown counts as supported.
        QVERIFY(state.info->isArchitectureSupported);
    }

    void storageIsCheckedAtItsEdge()
    {
        // The first run only learns the size of the repository, so the limits below follow the
        // fixture.
        const auto first = validate("tiny");
        const qint64 size = first.info->sizeBytes;
        m_free = size;
        // Free space equal to the size is enough; one byte less is refused.
        QCOMPARE(validate("tiny").kind, Kind::validated);
        m_free = size - 1;
        const auto refused = validate("tiny");
        QCOMPARE(refused.kind, Kind::failed);
        QCOMPARE(*refused.error, CustomModelError::insufficientStorage(size, size - 1));
        // The fixture is so small that its size rounds to 0.0 GB. The exact byte counts are
        // covered by the comparison above.
        QVERIFY(refused.error->errorDescription().startsWith(
            "Not enough storage. Required: 0.0 GB, Available: "));
        // Space that cannot be read refuses the import and is reported as 0 bytes available.
        m_freeFails = true;
        QCOMPARE(*validate("tiny").error, CustomModelError::insufficientStorage(size, 0));
    }

    void anImportedRepositoryIsRefusedInAnyCase()
    {
        // The stored name differs from the input below only in its capitals, so the refusal shows
        // that the comparison ignores case.
        QJsonObject record{{"id", "3C1D2E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F"},
                           {"huggingFaceId", "MLX-Community/Tiny"},
                           {"displayName", "Tiny (Custom)"},
                           {"type", "text"},
                           {"sizeBytes", 10},
                           {"downloadedAt", 0.0},
                           {"loadStatus", "unknown"}};
        UserDefaults::standard().setValue(CustomModelManager::storageKey,
                                          QJsonDocument(QJsonArray{record}).toJson(QJsonDocument::Compact));
        manager().loadFromDisk();
        const auto state = validate("mlx-community/tiny");
        QCOMPARE(state.error->errorDescription(), "This model is already imported");
        // The list is emptied again, in storage and in memory, since the tests that follow
        // validate the same repository and would be refused as well.
        UserDefaults::standard().setValue(CustomModelManager::storageKey, QByteArray("[]"));
        manager().loadFromDisk();
    }

    void anUnreachableHubReadsAsAnError()
    {
        // The manager already exists at this point, so the test depends on the endpoint being read
        // from the environment for each run.
        qputenv("HF_ENDPOINT", "http://127.0.0.1:9");
        const auto state = validate("mlx-community/tiny");
        // Put back before the checks, because a failed check returns at once and later tests would
        // then miss the fake Hub.
        qputenv("HF_ENDPOINT", QByteArray::fromStdString(m_hub->fake().baseUrl()));
        QCOMPARE(state.kind, Kind::failed);
        QCOMPARE(state.error->errorDescription(), "Error: the server could not be reached");
    }

    void downloadStatusTexts()
    {
        using S = CustomModelImportState::DownloadStatus;
        QCOMPARE(S::preparing().displayText(), "Preparing download...");
        QCOMPARE(S::verifying().displayText(), "Verifying files...");
        QCOMPARE(S::installing().displayText(), "Installing model...");
        const QString name = "model-00001-of-00002.safetensors"; // 32 characters
        // Of the 32 characters the first 22 are kept and three dots are added, 25 in all. The
        // share is cut and not rounded: 0.456 gives 45%, and 0.999 below gives 99%, so 100% does
        // not appear early.
        QCOMPARE(S::downloadingFile(2, 7, name, 0.456, "1.2 MB/s", "5s left").displayText(),
                 "[2/7] model-00001-of-00002.s... 45% • 1.2 MB/s • 5s left");
        // An empty speed or time also drops its separator, so no stray dots are left behind.
        QCOMPARE(S::downloadingFile(1, 1, "config.json", 0.999, "", "").displayText(),
                 "[1/1] config.json 99%");
        // A name of exactly 25 characters is the longest one shown whole.
        QCOMPARE(S::downloadingFile(1, 3, QString(25, 'x'), 0, "3 B/s", "").displayText(),
                 "[1/3] " + QString(25, 'x') + " 0% • 3 B/s");
    }

    // Covers the seams between units. Speeds use steps of 1000, unlike the sizes of models, which
    // use powers of two.
    void speedAndTimeTexts_data()
    {
        QTest::addColumn<bool>("speed");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("bytes") << true << 999.0 << "999 B/s";
        QTest::newRow("kilobytes rounded") << true << 1500.0 << "2 KB/s";
        // The unit is chosen before rounding: 999999 is below a million, so it stays in KB and
        // rounds to 1000.
        QTest::newRow("kilobyte seam") << true << 999999.0 << "1000 KB/s";
        QTest::newRow("megabytes") << true << 1000000.0 << "1.0 MB/s";
        // The same holds here: 59.6 is below 60, so it is shown in seconds and rounds up to 60.
        QTest::newRow("seconds rounded") << false << 59.6 << "60s left";
        QTest::newRow("one minute") << false << 60.0 << "1m 0s left";
        // From one minute on the value is cut, not rounded: 3599.9 becomes 3599, which is 59 times
        // 60 plus 59.
        QTest::newRow("minutes") << false << 3599.9 << "59m 59s left";
        QTest::newRow("one hour") << false << 3600.0 << "1h 0m left";
        // 7325 seconds are 2 hours, 2 minutes and 5 seconds; from one hour on the seconds are left
        // out.
        QTest::newRow("hours") << false << 7325.0 << "2h 2m left";
    }
    void speedAndTimeTexts()
    {
        QFETCH(bool, speed);
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(speed ? RepositoryDownload::formatSpeed(value) : RepositoryDownload::formatTime(value),
                 text);
    }

    void storageErrorShowsBothSizes()
    {
        const qint64 gib = qint64(1) << 30;
        // The multiplication comes first, because 5 / 2 alone would be 2 in whole numbers. A tenth
        // of a GiB loses a fraction of a byte and still reads as 0.1.
        QCOMPARE(CustomModelError::insufficientStorage(gib * 5 / 2, gib / 10).errorDescription(),
                 "Not enough storage. Required: 2.5 GB, Available: 0.1 GB");
    }
};

QTEST_GUILESS_MAIN(ValidationTest)
#include "ValidationTest.moc"
