#pragma once

#include <QColor>
#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

// One downloadable model of the catalog. A plain value: copied, never changed
// after it is built; two records with the same id stand for the same model.
struct MLXModel {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id CONSTANT)
    Q_PROPERTY(QString name MEMBER name CONSTANT)
    Q_PROPERTY(QString huggingFaceId MEMBER huggingFaceId CONSTANT)
    Q_PROPERTY(QString category READ categoryText CONSTANT)
    Q_PROPERTY(QString sizeString READ sizeString CONSTANT)

public:
    enum class ModelCategory { chat, vision, creative, custom };

    QString id;                         // catalog id, e.g. "qwen3-4b"
    QString name;                       // display name
    QString huggingFaceId;              // Hub repository id, owner/name
    std::optional<QString> description; // shown on the card
    double sizeGB = 0;                  // download size as the catalog gives it
    std::optional<qint64> minRAM;       // physical memory the catalog asks for, GB
    qint64 contextLength = 0;           // context window in tokens
    ModelCategory category = ModelCategory::chat;
    QStringList capabilities;         // e.g. "text-to-text"
    QStringList platforms;            // e.g. "mac", "ios"
    QMap<QString, bool> isDefault;    // per platform: the catalog's default
    std::optional<QString> icon;      // symbol name
    std::optional<QString> iconColor; // colour name of the icon's background

    static QString categoryRawValue(ModelCategory category); // "Chat", "Vision", "Image Gen", "Imported"
    static std::optional<ModelCategory> categoryFromRawValue(const QString& raw);
    static QString categoryCaseName(ModelCategory category); // "chat", "vision", "creative", "custom"
    QString categoryText() const { return categoryRawValue(category); }

    // Display values, computed on every read.
    QString sizeString() const;
    std::optional<QString> quantization() const;
    std::optional<QString> contextLengthString() const;
    QColor iconBackgroundColor() const;

    QJsonObject toJson() const;
    // None (and `error` set) when a required key is missing or mistyped, or the category is unknown.
    static std::optional<MLXModel> fromJson(const QJsonObject& object, QString* error = nullptr);

    bool operator==(const MLXModel& other) const { return id == other.id; }
};

Q_DECLARE_METATYPE(MLXModel)
