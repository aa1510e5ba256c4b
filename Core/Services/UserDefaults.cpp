#include "UserDefaults.h"

#include "AppPaths.h"
#include "Console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// Bytes have no JSON form: they are kept as {"$data": "<base64>"}.
const QString kDataTag = QStringLiteral("$data");

QJsonValue toJson(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QByteArray:
        return QJsonObject{{kDataTag, QString::fromLatin1(v.toByteArray().toBase64())}};
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant& item : v.toList())
            array.append(toJson(item));
        return array;
    }
    case QMetaType::QStringList: {
        QJsonArray array;
        for (const QString& item : v.toStringList())
            array.append(item);
        return array;
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object.insert(it.key(), toJson(it.value()));
        return object;
    }
    default:
        return QJsonValue::fromVariant(v);
    }
}

QVariant fromJson(const QJsonValue& v)
{
    if (v.isObject()) {
        const QJsonObject object = v.toObject();
        if (object.size() == 1 && object.contains(kDataTag) && object.value(kDataTag).isString())
            return QByteArray::fromBase64(object.value(kDataTag).toString().toLatin1());
        QVariantMap map;
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), fromJson(it.value()));
        return map;
    }
    if (v.isArray()) {
        QVariantList list;
        for (const QJsonValue& item : v.toArray())
            list.append(fromJson(item));
        return list;
    }
    return v.toVariant();
}

} // namespace

UserDefaults& UserDefaults::standard()
{
    static UserDefaults defaults(AppPaths::settingsFile());
    return defaults;
}

UserDefaults::UserDefaults(QString filePath) : m_filePath(std::move(filePath))
{
    load();
}

void UserDefaults::load()
{
    m_values.clear();
    QFile file(m_filePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        Console::line(QStringLiteral("[UserDefaults] Cannot read ") + m_filePath + QStringLiteral(": ")
                      + file.errorString());
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (!doc.isObject()) {
        // A damaged file is kept aside rather than overwritten by the next save.
        const QString aside = m_filePath + QStringLiteral(".damaged");
        QFile::remove(aside);
        QFile::copy(m_filePath, aside);
        Console::line(QStringLiteral("[UserDefaults] Settings file is damaged (") + error.errorString()
                      + QStringLiteral("); kept as ") + aside);
        return;
    }
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        m_values.insert(it.key(), fromJson(it.value()));
}

void UserDefaults::save() const
{
    QJsonObject object;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        object.insert(it.key(), toJson(it.value()));
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) < 0 || !file.commit()) {
        Console::line(QStringLiteral("[UserDefaults] Cannot write ") + m_filePath + QStringLiteral(": ")
                      + file.errorString());
    }
}

void UserDefaults::reload()
{
    QMutexLocker lock(&m_mutex);
    load();
}

bool UserDefaults::contains(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

QVariant UserDefaults::value(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

void UserDefaults::setValue(const QString& key, const QVariant& value)
{
    QMutexLocker lock(&m_mutex);
    m_values.insert(key, value);
    save();
}

void UserDefaults::remove(const QString& key)
{
    QMutexLocker lock(&m_mutex);
    if (m_values.remove(key) > 0)
        save();
}

bool UserDefaults::boolValue(const QString& key) const
{
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
        return v.toDouble() != 0;
    case QMetaType::QString: {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toLongLong() != 0;
    }
    default:
        return false;
    }
}

qint64 UserDefaults::integerValue(const QString& key) const
{
    const QVariant v = value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Double:
        return static_cast<qint64>(v.toDouble());
    case QMetaType::QString:
        return v.toString().trimmed().toLongLong();
    default:
        return 0;
    }
}

QString UserDefaults::stringValue(const QString& key) const
{
    const QVariant v = value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QByteArray UserDefaults::dataValue(const QString& key) const
{
    const QVariant v = value(key);
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

bool UserDefaults::isBool(const QString& key) const
{
    return value(key).typeId() == QMetaType::Bool;
}
