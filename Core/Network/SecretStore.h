#pragma once

#include <QString>

#include <optional>

// Where the keychain keeps its items: text values under an account name.
// Implementations are thread-safe.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual std::optional<QString> get(const QString& account) = 0;
    // Replaces the item in place; on failure the earlier value stays and the
    // error text is returned.
    virtual std::optional<QString> set(const QString& account, const QString& value) = 0;
    virtual void remove(const QString& account) = 0;
};
