#pragma once

#include "Core/Network/SecretStore.h"

#include <QtTest>

// What every keychain store must do; run against the in-memory store and,
// once, against a real Secret Service. `other` is a store of another service.
inline void checkSecretStoreContract(SecretStore& store, SecretStore& other)
{
    const QString account = QStringLiteral("quorlin_access_token");
    store.remove(account);
    other.remove(account);
    QCOMPARE(store.get(account), std::nullopt);

    QCOMPARE(store.set(account, QStringLiteral("first ✓")), std::nullopt);
    QCOMPARE(store.get(account), std::optional<QString>(QStringLiteral("first ✓")));
    QCOMPARE(store.set(account, QStringLiteral("second")), std::nullopt);
    QCOMPARE(store.get(account), std::optional<QString>(QStringLiteral("second")));

    // Another service with the same account is a separate item.
    QCOMPARE(other.get(account), std::nullopt);
    QCOMPARE(other.set(account, QStringLiteral("theirs")), std::nullopt);
    store.remove(account);
    QCOMPARE(store.get(account), std::nullopt);
    QCOMPARE(other.get(account), std::optional<QString>(QStringLiteral("theirs")));

    store.remove(QStringLiteral("never_set")); // not an error
    QCOMPARE(store.set(QStringLiteral("empty"), QString()), std::nullopt);
    QCOMPARE(store.get(QStringLiteral("empty")), std::optional<QString>(QString()));
    other.remove(account);
    store.remove(QStringLiteral("empty"));
}
