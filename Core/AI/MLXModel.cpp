/*
 * Describes a model entry for display and converts it to and from JSON. Writing and reading share
 * the category's raw text, so a category survives a round trip only if both directions know it.
 * Reading is strict: the first missing or mistyped required field ends it with an error text and
 * no model, while absent optional fields stay unset. The display texts are worked out on each call
 * from the stored size, context length, Hub id and icon colour.
 */
#include "MLXModel.h"

#include <QJsonArray>

// These texts are stored in JSON as well as returned, so changing one makes entries saved with the
// old text fail in fromJson.
QString MLXModel::categoryRawValue(ModelCategory category)
{
    switch (category) {
    case ModelCategory::chat:
        return QStringLiteral("Chat");
    case ModelCategory::vision:
        return QStringLiteral("Vision");
    case ModelCategory::creative:
        return QStringLiteral("Image Gen");
    case ModelCategory::custom:
        return QStringLiteral("Imported");
    }
    return {};
}

std::optional<MLXModel::ModelCategory> MLXModel::categoryFromRawValue(const QString& raw)
{
    // The list is written out by hand, so a new category must be added here too or its stored text
    // will not be recognised. The comparison is exact: "Chat" matches, "chat" does not.
    for (ModelCategory c :
         {ModelCategory::chat, ModelCategory::vision, ModelCategory::creative, ModelCategory::custom}) {
        if (categoryRawValue(c) == raw)
            return c;
    }
    return std::nullopt;
}

// Gives the enumerator's own spelling, which differs from the raw text: creative is "creative"
// here but "Image Gen" in JSON. categoryFromRawValue does not accept these names.
QString MLXModel::categoryCaseName(ModelCategory category)
{
    switch (category) {
    case ModelCategory::chat:
        return QStringLiteral("chat");
    case ModelCategory::vision:
        return QStringLiteral("vision");
    case ModelCategory::creative:
        return QStringLiteral("creative");
    case ModelCategory::custom:
        return QStringLiteral("custom");
    }
    return {};
}

QString MLXModel::sizeString() const
{
    // From 1 upwards the size shows in GB with one decimal, below that in whole MB at 1024 to the
    // GB: 1.5 gives "1.5 GB" and 0.5 gives "512 MB".
    if (sizeGB >= 1)
        return QString::asprintf("%.1f GB", sizeGB);
    return QString::asprintf("%.0f MB", sizeGB * 1024);
}

std::optional<QString> MLXModel::quantization() const
{
    // Works from the id's text alone, lowercased so "Q4" and "q4" count the same. The first match
    // wins, so an id with both "4bit" and "bf16" is reported as 4-bit.
    const QString id = huggingFaceId.toLower();
    auto has = [&id](const char* s) { return id.contains(QLatin1String(s)); };
    if (has("4bit") || has("4-bit") || has("q4"))
        return QStringLiteral("4-bit");
    if (has("8bit") || has("8-bit") || has("q8"))
        return QStringLiteral("8-bit");
    // Must be tested before "f16", because "bf16" contains "f16" and would otherwise be reported
    // as FP16.
    if (has("bf16"))
        return QStringLiteral("BF16");
    if (has("fp16") || has("f16"))
        return QStringLiteral("FP16");
    return std::nullopt;
}

std::optional<QString> MLXModel::contextLengthString() const
{
    // Zero or a negative length gives no text at all.
    if (contextLength < 1)
        return std::nullopt;
    // Integer division by 1000 drops the remainder: 8192 gives "8K ctx" and 131072 gives "131K
    // ctx", while 512 is shown in full as "512 ctx".
    if (contextLength >= 1000)
        return QString::number(contextLength / 1000) + QStringLiteral("K ctx");
    return QString::number(contextLength) + QStringLiteral(" ctx");
}

QColor MLXModel::iconBackgroundColor() const
{
    // The platform's standard colours of these names.
    static const QList<std::pair<QString, QColor>> named = {
        {QStringLiteral("purple"), QColor(175, 82, 222)}, {QStringLiteral("orange"), QColor(255, 149, 0)},
        {QStringLiteral("red"), QColor(255, 59, 48)},     {QStringLiteral("indigo"), QColor(88, 86, 214)},
        {QStringLiteral("teal"), QColor(48, 176, 199)},   {QStringLiteral("cyan"), QColor(50, 173, 230)},
        {QStringLiteral("yellow"), QColor(255, 204, 0)},  {QStringLiteral("pink"), QColor(255, 45, 85)},
        {QStringLiteral("green"), QColor(52, 199, 89)},
    };
    if (iconColor) {
        for (const auto& [colorName, color] : named) {
            if (colorName == *iconColor)
                return color;
        }
    }
    // Reached both when no colour is set and when its name is not in the table; names are compared
    // exactly, including case.
    return QColor(0, 122, 255);
}

// Unset optional fields are left out rather than written as null. fromJson accepts either form as
// unset.
QJsonObject MLXModel::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("huggingFaceId"), huggingFaceId);
    if (description)
        o.insert(QStringLiteral("description"), *description);
    o.insert(QStringLiteral("sizeGB"), sizeGB);
    if (minRAM)
        o.insert(QStringLiteral("minRAM"), *minRAM);
    o.insert(QStringLiteral("contextLength"), contextLength);
    o.insert(QStringLiteral("category"), categoryRawValue(category));
    o.insert(QStringLiteral("capabilities"), QJsonArray::fromStringList(capabilities));
    o.insert(QStringLiteral("platforms"), QJsonArray::fromStringList(platforms));
    QJsonObject defaults;
    for (auto it = isDefault.begin(); it != isDefault.end(); ++it)
        defaults.insert(it.key(), it.value());
    o.insert(QStringLiteral("isDefault"), defaults);
    if (icon)
        o.insert(QStringLiteral("icon"), *icon);
    if (iconColor)
        o.insert(QStringLiteral("iconColor"), *iconColor);
    return o;
}

namespace {

// toInteger gives 0 for a number with a fraction, so 8.5 compares as 8.5 against 0 and is refused,
// while 8.0 passes. The isDouble test keeps non-numbers from passing as 0.
bool isInteger(const QJsonValue& v)
{
    return v.isDouble() && v.toDouble() == double(v.toInteger());
}

// One item that is not a string rejects the whole list. An empty array is valid and gives an empty
// list, which differs from no result.
std::optional<QStringList> stringList(const QJsonValue& v)
{
    if (!v.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString())
            return std::nullopt;
        out.append(item.toString());
    }
    return out;
}

} // namespace

// Fields are checked in a fixed order and only the first problem is reported. Keys it does not
// know are ignored, so they are lost if the model is written out again.
std::optional<MLXModel> MLXModel::fromJson(const QJsonObject& o, QString* error)
{
    // The error pointer may be null. When parsing succeeds, the text it points to is left
    // untouched.
    auto fail = [error](const QString& what) -> std::optional<MLXModel> {
        if (error)
            *error = QStringLiteral("[MLXModel] ") + what;
        return std::nullopt;
    };
    // Answers whether the value is acceptable, not whether there is one: missing and null return
    // true and leave the output unset, and only a value of another type returns false.
    auto optionalText = [&o](const char* key, std::optional<QString>* out) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return true;
        if (!v.isString())
            return false;
        *out = v.toString();
        return true;
    };

    MLXModel m;
    // Only the type is checked, so an empty string is accepted for each of the three.
    for (const char* key : {"id", "name", "huggingFaceId"}) {
        if (!o.value(QLatin1String(key)).isString())
            return fail(QStringLiteral("missing or mistyped \"%1\"").arg(QLatin1String(key)));
    }
    m.id = o.value(QStringLiteral("id")).toString();
    m.name = o.value(QStringLiteral("name")).toString();
    m.huggingFaceId = o.value(QStringLiteral("huggingFaceId")).toString();
    if (!optionalText("description", &m.description))
        return fail(QStringLiteral("mistyped \"description\""));
    if (!o.value(QStringLiteral("sizeGB")).isDouble())
        return fail(QStringLiteral("missing or mistyped \"sizeGB\""));
    m.sizeGB = o.value(QStringLiteral("sizeGB")).toDouble();
    const QJsonValue minRAM = o.value(QStringLiteral("minRAM"));
    // Missing and null both mean no minimum, but a number with a fraction is an error rather than
    // being rounded.
    if (!minRAM.isUndefined() && !minRAM.isNull()) {
        if (!isInteger(minRAM))
            return fail(QStringLiteral("mistyped \"minRAM\""));
        m.minRAM = minRAM.toInteger();
    }
    if (!isInteger(o.value(QStringLiteral("contextLength"))))
        return fail(QStringLiteral("missing or mistyped \"contextLength\""));
    m.contextLength = o.value(QStringLiteral("contextLength")).toInteger();
    // A category that is not a string reads as empty text, which matches no raw value, so it ends
    // in the same error as an unknown name.
    const auto category = categoryFromRawValue(o.value(QStringLiteral("category")).toString());
    if (!o.value(QStringLiteral("category")).isString() || !category)
        return fail(QStringLiteral("unknown \"category\""));
    m.category = *category;
    const auto capabilities = stringList(o.value(QStringLiteral("capabilities")));
    if (!capabilities)
        return fail(QStringLiteral("missing or mistyped \"capabilities\""));
    m.capabilities = *capabilities;
    const auto platforms = stringList(o.value(QStringLiteral("platforms")));
    if (!platforms)
        return fail(QStringLiteral("missing or mistyped \"platforms\""));
    m.platforms = *platforms;
    const QJsonValue defaults = o.value(QStringLiteral("isDefault"));
    if (!defaults.isObject())
        return fail(QStringLiteral("missing or mistyped \"isDefault\""));
    const QJsonObject defaultsObject = defaults.toObject();
    // The keys are taken as they come, but one value that is not a boolean rejects the whole
    // model. An empty object is accepted.
    for (auto it = defaultsObject.begin(); it != defaultsObject.end(); ++it) {
        if (!it.value().isBool())
            return fail(QStringLiteral("mistyped \"isDefault\" entry"));
        m.isDefault.insert(it.key(), it.value().toBool());
    }
    if (!optionalText("icon", &m.icon))
        return fail(QStringLiteral("mistyped \"icon\""));
    if (!optionalText("iconColor", &m.iconColor))
        return fail(QStringLiteral("mistyped \"iconColor\""));
    return m;
}
