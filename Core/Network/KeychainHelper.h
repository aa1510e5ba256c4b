#pragma once

#include "SecretStore.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QWaitCondition>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Small secrets of the backend link (tokens, their expiry, the user record,
// the device id) as text items, callable from any thread.
//
// The keyring may hold a call for as long as its unlock prompt is open, so
// the store is only ever called on the keychain's own worker thread, one call
// at a time and in order. Items are read once per run and then answered from
// memory; writes update that memory at once and reach the store behind it.
class KeychainHelper {
public:
    // The process-wide keychain, service "com.quorlin.keychain": the Secret
    // Service when one answers, else secrets kept in memory for this run.
    static KeychainHelper& shared();
    // Makes shared() use `store` (tests install a MemorySecretStore before
    // anything touches the keychain).
    static void installSharedStore(std::shared_ptr<SecretStore> store);

    explicit KeychainHelper(std::shared_ptr<SecretStore> store);
    ~KeychainHelper();
    KeychainHelper(const KeychainHelper&) = delete;
    KeychainHelper& operator=(const KeychainHelper&) = delete;

    // Reads every item of the backend link on the worker thread and then runs
    // `ready` on `context`'s thread (dropped when `context` is gone). Later
    // gets of those items do not touch the store. Call it before anything on
    // the main thread reads the keychain.
    void preload(QObject* context, std::function<void()> ready);

    // True once the preload has read the items: gets of them answer at once.
    bool isPreloaded() const;

    // An item read earlier in this run answers at once. Any other is read on
    // the worker thread: other threads wait for it, while the main thread never
    // does (it may be the keyring's unlock prompt that waits): it gets nothing,
    // and the preload is started so that the items of the backend link then
    // answer from memory.
    std::optional<QString> get(const QString& key);
    // Both return at once; the worker thread writes in order. A failed write is
    // logged and the item reads as it was before.
    void set(const QString& value, const QString& key);
    void remove(const QString& key);

    // Blocks until every write asked for so far has reached the store, for at
    // most `limit` when given; true when they all have. Reads are not waited for.
    bool waitForWrites(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // At quit: reads not begun yet are dropped (the preload's waiters never
    // run), and the writes asked for are waited for at most `limit`, as one
    // may sit behind a read held by the unlock prompt.
    void finishForQuit(std::chrono::milliseconds limit = quitWriteLimit);

    static inline constexpr std::chrono::milliseconds quitWriteLimit{3000};

    static inline const QString service = QStringLiteral("com.quorlin.keychain");

private:
    KeychainHelper();
    // On the worker thread only.
    SecretStore& storeOnWorker();
    // After a store call on the worker: when the user refused the keyring,
    // the rest of the run keeps its secrets in memory. True when it switched.
    bool fallBackIfRefused();
    std::optional<QString> readOnWorker(const QString& key);
    // With m_mutex held: queues the read of every item unless under way or done.
    void startPreloadLocked();
    void runPreload();
    void writeDone();

    struct Waiter {
        QPointer<QObject> context;
        std::function<void()> ready;
    };

    mutable QMutex m_mutex; // guards the fields below
    std::shared_ptr<SecretStore> m_store;
    QHash<QString, std::optional<QString>> m_items; // read or written in this run
    bool m_preloaded = false;
    bool m_preloading = false;
    std::vector<Waiter> m_waiters;
    bool m_readsDropped = false; // at quit: reads not begun are skipped
    int m_pendingWrites = 0;
    QWaitCondition m_writesDone;

    QThreadPool m_worker; // one thread; last, so it stops first
};

namespace KeychainKeys {
inline const QString accessToken = QStringLiteral("quorlin_access_token");
inline const QString refreshToken = QStringLiteral("quorlin_refresh_token");
inline const QString tokenExpires = QStringLiteral("quorlin_token_expires");
inline const QString user = QStringLiteral("quorlin_user");
inline const QString deviceId = QStringLiteral("quorlin_device_id");
// Every item of the backend link.
inline const QStringList all{accessToken, refreshToken, tokenExpires, user, deviceId};
} // namespace KeychainKeys
