/*
 * Keeps the settings as a map in memory, backed by a file holding one JSON object. load() fills
 * the map at construction and on reload(); getters read only the map, while setValue() and
 * remove() change it and then rewrite the whole file. One mutex guards the map and both error
 * texts, and outside the constructor load() and save() run with it held. Problems are announced
 * after the lock is released, so an observer that runs at once can call back into this class.
 */
#include "UserDefaults.h"

#include "AppPaths.h"
#include "AtomicFile.h"
#include "Console.h"
#include "NotificationCenter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cmath>

#include <sys/stat.h>

namespace {

// Bytes have no JSON form: they are kept as {"$data": "<base64>"}.
const QString kDataTag = QStringLiteral("$data");
// JSON text writes the double 4.0 as 4, which reads back as an integer: whole
// doubles are kept as {"$double": 4}.
const QString kDoubleTag = QStringLiteral("$double");

// Recurses through lists and maps, so tagged values work at any depth. A QStringList becomes a
// plain array and is read back as a QVariantList.
QJsonValue toJson(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QByteArray:
        return QJsonObject{{kDataTag, QString::fromLatin1(v.toByteArray().toBase64())}};
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        // 4.5 is written plainly, since its text keeps the fraction. Infinity equals its own
        // trunc(), so isfinite() is what keeps it out of the tagged form.
        if (std::isfinite(d) && d == std::trunc(d))
            return QJsonObject{{kDoubleTag, d}};
        return d;
    }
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
        // Only an object with this single key and a string value counts as bytes; {"$data":
        // "QUI=", "x": 1} stays a map.
        if (object.size() == 1 && object.contains(kDataTag) && object.value(kDataTag).isString())
            return QByteArray::fromBase64(object.value(kDataTag).toString().toLatin1());
        if (object.size() == 1 && object.contains(kDoubleTag) && object.value(kDoubleTag).isDouble())
            return object.value(kDoubleTag).toDouble();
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
    // Whole numbers come back as LongLong, so a value set as Int changes type once it has been
    // through the file.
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
    if (!m_readError.isEmpty())
        announce(m_readError);
}

void UserDefaults::load()
{
    // Everything is cleared first, so each early return below leaves an empty map, and an absent
    // file leaves no error either.
    m_values.clear();
    m_readError.clear();
    m_writeError.clear();
    const auto unreadable = [this](const QString& cause) {
        // Saving now would replace settings we merely failed to read.
        m_readError = QStringLiteral("Cannot read the settings file ") + m_filePath + QStringLiteral(": ") +
                      cause +
                      QStringLiteral(". Changes are kept for this run only and the file is left as it is.");
        Console::line(QStringLiteral("[UserDefaults] ") + m_readError);
    };

    // stat() tells an absent file, which is normal, from one that is there but cannot be reached.
    struct stat st {};
    if (::stat(QFile::encodeName(m_filePath).constData(), &st) != 0) {
        const int cause = errno;
        if (cause != ENOENT) // absent: no settings yet
            unreadable(qt_error_string(cause));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        unreadable(qt_error_string(EISDIR));
        return;
    }
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        unreadable(file.errorString());
        return;
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got before an error; unchecked, those partial bytes would be
    // taken for a damaged file.
    if (file.error() != QFileDevice::NoError) {
        unreadable(file.errorString());
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (!doc.isObject()) {
        // A damaged file is kept aside rather than overwritten by the next save.
        const QString aside = m_filePath + QStringLiteral(".damaged");
        const QString reason = bytes.isEmpty() ? QStringLiteral("the file is empty") : error.errorString();
        // If the copy fails, the read error is set and save() will not touch the only original. If
        // it succeeds, the error stays empty and the next save may replace the damaged file.
        if (const auto failed = AtomicFile::write(aside, bytes)) {
            unreadable(QStringLiteral("the file is damaged (") + reason +
                       QStringLiteral(") and could not be kept aside: ") + *failed);
            return;
        }
        Console::line(QStringLiteral("[UserDefaults] Settings file is damaged (") + reason +
                      QStringLiteral("); kept as ") + aside);
        return;
    }
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        m_values.insert(it.key(), fromJson(it.value()));
}

// Returns whether the write error text changed, not whether saving worked. On a full disk the
// first failure returns true, the same failure again returns false, and the next success returns
// true with an empty text, which tells observers the problem is over.
bool UserDefaults::save()
{
    // False means there is nothing new to announce; the read error was reported when it arose.
    if (!m_readError.isEmpty())
        return false;
    QJsonObject object;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        object.insert(it.key(), toJson(it.value()));
    const auto failed = AtomicFile::write(m_filePath, QJsonDocument(object).toJson(QJsonDocument::Indented));
    const QString error = failed ? QStringLiteral("Settings could not be saved: ") + *failed : QString();
    if (failed)
        Console::line(QStringLiteral("[UserDefaults] Settings not saved: ") + *failed);
    const bool changed = error != m_writeError;
    m_writeError = error;
    return changed;
}

void UserDefaults::announce(const QString& problem)
{
    NotificationCenter::shared().post(Notifications::settingsProblemChanged, {},
                                      {{QStringLiteral("problem"), problem}});
}

QString UserDefaults::problem() const
{
    QMutexLocker lock(&m_mutex);
    return m_readError.isEmpty() ? m_writeError : m_readError;
}

void UserDefaults::reload()
{
    QString before;
    QString after;
    {
        QMutexLocker lock(&m_mutex);
        before = m_readError.isEmpty() ? m_writeError : m_readError;
        load();
        // load() has cleared the write error, so the read error is the whole state now. A write
        // error that was pending before thus ends with an empty text being announced.
        after = m_readError;
    }
    if (after != before)
        announce(after);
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
    QString problem;
    {
        QMutexLocker lock(&m_mutex);
        m_values.insert(key, value);
        // Returning here still leaves the new value in the map; only the announcement is skipped.
        if (!save())
            return;
        // Copied under the lock, because another thread's save may change the text once it is
        // released.
        problem = m_writeError;
    }
    announce(problem);
}

void UserDefaults::remove(const QString& key)
{
    QString problem;
    {
        QMutexLocker lock(&m_mutex);
        // The order matters: removing an unknown key stops at the first test and never rewrites
        // the file.
        if (m_values.remove(key) == 0 || !save())
            return;
        problem = m_writeError;
    }
    announce(problem);
}

// Lenient where isBool() is strict: nonzero numbers count as true, and so do the texts " Yes " and
// "12", while "0" and "on" are false.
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
        // The cast drops the fraction, so 2.9 gives 2 and -2.9 gives -2. The text "2.9" is not a
        // whole number and gives 0 below.
        return static_cast<qint64>(v.toDouble());
    case QMetaType::QString:
        return v.toString().trimmed().toLongLong();
    default:
        return 0;
    }
}

// Does not convert: a stored number 5 yields a null string, not "5".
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

// Looks at the stored type, so an absent key, a 1 or the text "true" is not a Bool here. That lets
// a caller tell a stored false from no setting at all.
bool UserDefaults::isBool(const QString& key) const
{
    return value(key).typeId() == QMetaType::Bool;
}
