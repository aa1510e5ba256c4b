/*
 * Asks the Hub for a repository's metadata, its file list and its config.json, and folds the
 * answers into one CustomModelInfo. fetchModelInfo drives the requests in that order: without a
 * usable answer to the first two it returns an error, while a failed config request leaves the
 * architecture unknown unless it was a cancel. readListing vets the file list before the totals
 * are built from it, and the paths it passes also serve detectModelType as a last hint after tags
 * and id. HubError exceptions from the requests are caught here and leave as CustomModelError
 * values.
 */
#include "RepositoryValidation.h"

#include "Core/Services/Console.h"

#include <hub/HubError.h>
#include <hub/HubRequests.h>
#include <hub/RepoPaths.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <limits>

namespace RepositoryValidation {

namespace {

// Answers larger than these are not a repository's metadata.
constexpr size_t kInfoLimit = size_t{8} << 20;
// Shifting by 20 counts in MiB, so this is 32 MiB; it is the largest of the three because a
// listing grows with the number of files.
constexpr size_t kListingLimit = size_t{32} << 20;
constexpr size_t kConfigLimit = size_t{4} << 20;

// The hub package's message without its component prefix: the user reads it.
QString messageOf(const hub::HubError& error)
{
    QString text = QString::fromStdString(error.what());
    // The 6 below is the length of this prefix with its trailing space; the two must change
    // together.
    if (text.startsWith(QLatin1String("[hub] ")))
        text.remove(0, 6);
    return text;
}

std::string encodedId(const QString& modelId)
{
    return hub::HubRequests::encodePath(modelId.toStdString());
}

// A sha256 is 32 bytes, hence 64 hex digits. Either case passes; readListing lowers the digest
// before storing it.
bool isHexDigest(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

// A missing or non-array "tags" reads as an empty array and gives an empty list; entries that are
// not strings are dropped.
QStringList lowerTags(const QJsonObject& info)
{
    QStringList tags;
    for (const QJsonValue& tag : info.value(QStringLiteral("tags")).toArray()) {
        if (tag.isString())
            tags.append(tag.toString().toLower());
    }
    return tags;
}

CustomModelError fromHubError(const hub::HubError& error)
{
    return CustomModelError::unknown(messageOf(error));
}

} // namespace

// Entries must be lower case: isArchitectureSupported lowers the text it is given, not the table,
// so an entry with a capital would never match.
const QStringList& supportedArchitectures()
{
    static const QStringList table = {
        "llama",    "qwen",      "qwen2",    "qwen3",       "gemma",       "gemma2",     "gemma3", "mistral",
        "mixtral",  "phi",       "phi3",     "phimoe",      "starcoder",   "starcoder2", "cohere", "olmo",
        "olmo2",    "internlm2", "deepseek", "deepseek_v2", "deepseek_v3", "openelm",    "gpt2",   "gpt_neox",
        "stablelm", "smollm",    "qwen2_vl", "paligemma",   "llava",       "idefics3"};
    return table;
}

// Matches by substring, so "qwen3_moe" passes through the entry "qwen". A short entry therefore
// admits a whole family, and removing "qwen2" alone would refuse nothing while "qwen" stays. An
// empty type matches no entry.
bool isArchitectureSupported(const QString& modelType)
{
    const QString lower = modelType.toLower();
    for (const QString& entry : supportedArchitectures()) {
        if (lower.contains(entry))
            return true;
    }
    return false;
}

// Goes from the strongest hint to the weakest: tags, then the id, then file names, with text as
// the fallback. Tags must equal a word in full, while the id need only contain one. The order of
// the groups decides mixed cases: a repository tagged both "text-generation" and "vision" is a
// vlm, because the vision words are tried first.
CustomModel::ModelType detectModelType(const QJsonObject& info, const QStringList& files)
{
    using T = CustomModel::ModelType;
    if (info.value(QStringLiteral("tags")).isArray()) {
        const QStringList tags = lowerTags(info);
        const auto any = [&tags](std::initializer_list<const char*> names) {
            for (const char* name : names) {
                if (tags.contains(QLatin1String(name)))
                    return true;
            }
            return false;
        };
        if (any({"vision", "vlm", "image-text-to-text", "visual-question-answering"}))
            return T::vlm;
        if (any({"text-to-image", "stable-diffusion", "diffusers", "image-generation"}))
            return T::imageGen;
        // A text tag ends the search before the id is looked at: "owner/llava-x" tagged only "llm"
        // is text.
        if (any({"text-generation", "llm"}))
            return T::text;
        if (any({"conversational"}))
            return T::text;
    }
    const QString id = info.value(QStringLiteral("id")).toString().toLower();
    for (const char* word : {"-vl-", "vision", "qwen2-vl", "llava"}) {
        if (id.contains(QLatin1String(word)))
            return T::vlm;
    }
    for (const char* word : {"stable-diffusion", "sdxl", "flux"}) {
        if (id.contains(QLatin1String(word)))
            return T::imageGen;
    }
    // Compared with the full path, so the same file name inside a subfolder does not count.
    if (files.contains(QStringLiteral("image_encoder.safetensors")) ||
        files.contains(QStringLiteral("vision_encoder.safetensors")))
        return T::vlm;
    if (files.contains(QStringLiteral("vae.safetensors")) ||
        files.contains(QStringLiteral("unet.safetensors")))
        return T::imageGen;
    return T::text;
}

std::variant<QList<RepositoryFile>, CustomModelError> readListing(const QByteArray& body)
{
    const CustomModelError unreadable =
        CustomModelError::validationFailed(QStringLiteral("Could not fetch file list"));
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isArray())
        return unreadable;
    QList<RepositoryFile> files;
    QSet<QString> seen;
    qint64 total = 0;
    for (const QJsonValue& value : doc.array()) {
        if (!value.isObject())
            return unreadable;
        const QJsonObject entry = value.toObject();
        const QJsonValue path = entry.value(QStringLiteral("path"));
        const QJsonValue size = entry.value(QStringLiteral("size"));
        // toInteger returns this default for a number that is no exact integer, such as 1.5, which
        // tells it apart from a real size. The smallest qint64 itself is thus skipped rather than
        // refused as negative.
        constexpr qint64 notInteger = std::numeric_limits<qint64>::min();
        if (!path.isString() || !size.isDouble() || size.toInteger(notInteger) == notInteger)
            continue;
        // A folder entry may carry an integer size too, so the test above does not remove it.
        if (entry.value(QStringLiteral("type")).toString() == QLatin1String("directory"))
            continue;

        RepositoryFile file;
        file.path = path.toString();
        file.size = size.toInteger();
        try {
            // Checked against a folder that does not exist: only the path's own form counts here;
            // the download checks it again inside the real folder.
            hub::checkedRepoFilePath("/nonexistent-quorlin-model", file.path.toStdString());
        } catch (const hub::HubError& error) {
            return CustomModelError::validationFailed(messageOf(error));
        }
        // The encoded form serves the error messages alone; the duplicate check and the stored
        // entry keep the path as listed.
        const QString shown = QString::fromStdString(hub::HubRequests::encodePath(file.path.toStdString()));
        if (seen.contains(file.path))
            return CustomModelError::validationFailed(QStringLiteral("file listed twice: ") + shown);
        seen.insert(file.path);
        if (file.size < 0)
            return CustomModelError::validationFailed(QStringLiteral("negative size for ") + shown);
        // Subtracting keeps the test itself from overflowing: both sizes are non-negative here, so
        // max - total stays in range, whereas total + size might not. The sum of all returned
        // sizes therefore fits a qint64.
        if (file.size > std::numeric_limits<qint64>::max() - total)
            return CustomModelError::validationFailed(QStringLiteral("file sizes too large at ") + shown);
        total += file.size;
        // An entry without an "lfs" object is accepted and leaves sha256 at its default; one that
        // has the object must bring a well-formed digest.
        const QJsonValue lfs = entry.value(QStringLiteral("lfs"));
        if (lfs.isObject()) {
            const QJsonValue oid = lfs.toObject().value(QStringLiteral("oid"));
            if (!oid.isString() || !isHexDigest(oid.toString()))
                return CustomModelError::validationFailed(QStringLiteral("bad checksum for ") + shown);
            file.sha256 = oid.toString().toLower();
        }
        files.append(file);
    }
    return files;
}

std::variant<CustomModelInfo, CustomModelError> fetchModelInfo(const QString& hubBase, const QString& modelId,
                                                               const hub::CancelToken* cancel)
{
    const std::string base = hubBase.toStdString();
    const std::string id = encodedId(modelId);
    // One requester serves all three requests, so the same cancel token covers each of them.
    hub::HubRequests http(cancel);

    QJsonObject info;
    try {
        const hub::HubAnswer answer = http.getText(base + "/api/models/" + id, kInfoLimit);
        // A 404 is kept apart from other statuses so that the user learns the repository does not
        // exist, not that the network failed.
        if (answer.status == 404)
            return CustomModelError::repositoryNotFound();
        if (answer.status != 200)
            return CustomModelError::networkError(QStringLiteral("HTTP ") + QString::number(answer.status));
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body));
        if (!doc.isObject())
            return CustomModelError::validationFailed(QStringLiteral("Invalid API response"));
        info = doc.object();
    } catch (const hub::HubError& error) {
        if (error.kind() == hub::HubErrorKind::InvalidResponse)
            return CustomModelError::validationFailed(QStringLiteral("Invalid API response"));
        return fromHubError(error);
    }

    CustomModelInfo result;
    result.huggingFaceId = modelId;
    result.displayName = modelId;
    // The last part of the Hub's own id is shown, "owner/Name" giving "Name"; without a usable id
    // the full modelId set above remains.
    if (info.value(QStringLiteral("id")).isString()) {
        const QStringList pieces = info.value(QStringLiteral("id")).toString().split('/', Qt::SkipEmptyParts);
        if (!pieces.isEmpty())
            result.displayName = pieces.last();
    }

    std::variant<QList<RepositoryFile>, CustomModelError> listing;
    try {
        // The status is not looked at: an error answer whose body is not a JSON array fails in
        // readListing with "Could not fetch file list".
        const hub::HubAnswer answer = http.getText(base + "/api/models/" + id + "/tree/main", kListingLimit);
        listing = readListing(QByteArray::fromStdString(answer.body));
    } catch (const hub::HubError& error) {
        if (error.kind() == hub::HubErrorKind::InvalidResponse)
            return CustomModelError::validationFailed(QStringLiteral("Could not fetch file list"));
        return fromHubError(error);
    }
    if (auto* error = std::get_if<CustomModelError>(&listing))
        return *error;
    result.listing = std::get<QList<RepositoryFile>>(listing);
    bool hasSafetensors = false;
    bool hasConfig = false;
    for (const RepositoryFile& file : result.listing) {
        result.files.append(file.path);
        result.sizeBytes += file.size;
        hasSafetensors |= file.path.endsWith(QLatin1String(".safetensors"));
        hasConfig |= file.path == QLatin1String("config.json");
    }
    result.detectedType = detectModelType(info, result.files);
    // Only a config.json at the top of the repository counts. Without it the result goes back with
    // the architecture and MLX fields at their defaults, even when safetensors files are present.
    if (!hasConfig)
        return result;

    const bool isMLXCommunity = modelId.toLower().startsWith(QLatin1String("mlx-community/"));
    bool hasMLXTag = false;
    for (const QString& tag : lowerTags(info))
        hasMLXTag |= tag.contains(QLatin1String("mlx"));

    try {
        const hub::HubAnswer answer = http.getText(base + "/" + id + "/raw/main/config.json", kConfigLimit);
        const QJsonDocument config = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body));
        // object() of a document that is no object is empty, so this read is harmless before the
        // isObject() test below.
        const QJsonValue modelType = config.object().value(QStringLiteral("model_type"));
        if (config.isObject() && modelType.isString()) {
            result.modelType = modelType.toString();
            result.isArchitectureSupported = isArchitectureSupported(*result.modelType);
            Console::line(
                QStringLiteral("[CustomModelManager] model_type: ") + *result.modelType +
                QStringLiteral(", supported by the MLX runtime: ") +
                (result.isArchitectureSupported ? QStringLiteral("true") : QStringLiteral("false")));
        }
    } catch (const hub::HubError& error) {
        // Among request errors only a cancel ends the check here; swallowing it would hand a
        // cancelled import a result that looks complete.
        if (error.kind() == hub::HubErrorKind::Cancelled)
            return fromHubError(error);
        // The architecture stays unknown, and accepted.
    }
    // Needs a weights file as well as a sign of MLX, either the owner or a tag containing "mlx",
    // such as "mlx-lm".
    result.isMLXFormat = hasSafetensors && (isMLXCommunity || hasMLXTag);
    return result;
}

} // namespace RepositoryValidation
