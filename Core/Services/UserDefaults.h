#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// The per-user defaults store: small values under fixed keys, kept with their
// types (a stored Bool reads back as a Bool, a Double as a Double, bytes as
// bytes). Every assignment is written through to
// $XDG_CONFIG_HOME/Quorlin/Quorlin.json atomically; a failed write leaves the
// file as it was. A file that exists but cannot be read is never written over:
// the run then keeps its changes in memory only. Thread-safe.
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
    bool boolValue(const QString& key) const;       // false when absent
    qint64 integerValue(const QString& key) const;  // 0 when absent or not a number
    QString stringValue(const QString& key) const;  // empty when absent
    QByteArray dataValue(const QString& key) const; // empty when absent or not bytes
    bool isBool(const QString& key) const;          // a value of type Bool is stored

    // Re-reads the file (tests that write it behind the store's back).
    void reload();
    QString filePath() const { return m_filePath; }

    // What keeps the settings from being stored, as a text for the user: the file
    // could not be read, or the last write failed. Empty when all is well. Every
    // change is also posted as Notifications::settingsProblemChanged, with the
    // text under "problem" in the user info.
    QString problem() const;

private:
    void load();
    // Writes the file; true when that changed m_writeError.
    bool save();
    static void announce(const QString& problem);

    QString m_filePath;
    mutable QMutex m_mutex;
    QVariantMap m_values;
    QString m_readError;  // set while the existing file could not be read
    QString m_writeError; // the last write's failure
};
