#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// The per-user defaults store: small values under fixed keys, kept with their
// types (a stored Bool reads back as a Bool, bytes as bytes). Every assignment
// is written through to $XDG_CONFIG_HOME/Quorlin/Quorlin.json atomically.
// Thread-safe.
class UserDefaults {
public:
    static UserDefaults& standard();

    // The store backed by `filePath` (tests use their own).
    explicit UserDefaults(QString filePath);

    bool contains(const QString& key) const;
    QVariant value(const QString& key) const; // invalid when absent
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // Typed reads with the platform's conventions for absent or mistyped values.
    bool boolValue(const QString& key) const;            // false when absent
    qint64 integerValue(const QString& key) const;       // 0 when absent or not a number
    QString stringValue(const QString& key) const;       // empty when absent
    QByteArray dataValue(const QString& key) const;      // empty when absent or not bytes
    bool isBool(const QString& key) const;               // a value of type Bool is stored

    // Re-reads the file (tests that write it behind the store's back).
    void reload();
    QString filePath() const { return m_filePath; }

private:
    void load();
    void save() const;

    QString m_filePath;
    mutable QMutex m_mutex;
    QVariantMap m_values;
};
