#pragma once

#include <QString>

#include <optional>

// Where the keychain keeps its items: text values under an account name.
// Implementations are thread-safe; their calls may wait for the user (an
// unlock prompt), so the keychain makes them on a worker thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual std::optional<QString> get(const QString& account) = 0;
    // Replaces the item in place; on failure the earlier value stays and the
    // error text is returned.
    virtual std::optional<QString> set(const QString& account, const QString& value) = 0;
    virtual void remove(const QString& account) = 0;

    // Set once the store cannot be used for the rest of the run (the user
    // dismissed or cancelled the keyring's unlock or create prompt), with the
    // reason; the calls that saw it report no value and store nothing.
    virtual std::optional<QString> refusal() const { return std::nullopt; }
};
