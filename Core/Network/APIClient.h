#pragma once

#include "APIModels.h"
#include "ClientResult.h"

#include <QDateTime>
#include <QMutex>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class KeychainHelper;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Aborts `reply` as soon as its answer grows past maxDocumentBytes, counting the
// bytes as they arrive (progress reports are spaced out and may come only at the
// end); the flag says whether it did. The reply's read buffer is bounded, so an
// answer sent faster than it is handled waits in the socket instead of memory.
std::shared_ptr<bool> abortPastDocumentLimit(QNetworkReply* reply);

// The slowest pace a transfer may keep: one that moves fewer than `bytes` (sent
// or received) in an `interval` has stalled.
struct LowSpeedLimit {
    qint64 bytes = 1024;
    std::chrono::milliseconds interval{60000};
};

// Aborts `reply` when it moves fewer bytes than `limit` allows in an interval, so
// a peer that trickles cannot hold it forever; the flag says whether it did.
std::shared_ptr<bool> abortBelowLowSpeed(QNetworkReply* reply, LowSpeedLimit limit);

// The HTTPS JSON client of the makers' backend: anonymous device sign-in,
// tokens (in memory and in the keychain) with a local lifetime, refresh, and
// the model catalog. Calls may start on any thread; their completions run on
// the client's (main) thread. Token state is safe to read from any thread.
// The tokens stored by an earlier run are taken in once the keychain has read
// them (an unlock prompt may keep it waiting); until then the client is not
// signed in, and refreshes and authenticated requests wait for them.
class APIClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY authenticationChanged)
public:
    static APIClient& shared();
    // A client over `keychain`, loading the tokens stored by an earlier run
    // (at once when the keychain has read them, else when it has).
    explicit APIClient(KeychainHelper& keychain, QObject* parent = nullptr);

    // The backend address: QUORLIN_API_BASE_URL, else the build's default.
    // Empty when the address was refused (every call then fails with invalidURL).
    QString baseURL() const;
    // Points the client at another backend under the same rules (tests use it).
    void setBaseURL(const QString& url);
    // `url` without a trailing slash when it may be used: https, or plain http
    // to a loopback address only. Nothing otherwise.
    static std::optional<QString> acceptedBaseURL(const QString& url);

    bool isAuthenticated() const;
    std::optional<APIUser> currentUser() const;
    // The access token as stored; reading it neither tests nor renews it.
    std::optional<QString> accessToken() const;
    // True without an expiry, and from 60 s before the expiry on.
    bool isTokenExpired() const;

    void loginAnonymous(const QString& deviceId, std::function<void(Result<AuthResponse>)> completion);
    // Renews both tokens. Concurrent callers share the one refresh under way.
    void refreshAccessToken(std::function<void(Result<AuthResponse>)> completion);
    void getModelCatalog(std::function<void(Result<APIModelCatalog>)> completion);
    void clearTokens();

    // A request to `path`; on status 200 the completion gets the raw body.
    // Authenticated requests refresh an expired token first, and refresh and
    // repeat once on a 401 answer.
    void request(const QByteArray& method, const QString& path, const std::optional<QJsonObject>& body,
                 bool authenticated, std::function<void(Result<QByteArray>)> completion);

    // An access token usable now, for requests made outside this client (the
    // telemetry upload). With `renew`, or when the held one has expired, the
    // tokens are refreshed; when the refresh token is no longer accepted the
    // device signs in again with its device id. Concurrent callers share one
    // renewal. Fails with notAuthenticated when no token is held.
    void validAccessToken(bool renew, std::function<void(Result<QString>)> completion);

    // Physical memory in whole GiB, as sent in "x-ram-gb".
    static quint64 ramGB(quint64 bytes);

    // The inactivity limit of every request (60 s; tests shorten it).
    void setTransferTimeout(std::chrono::milliseconds timeout) { m_transferTimeout = timeout; }
    std::chrono::milliseconds transferTimeout() const { return m_transferTimeout; }
    // The pace under which a request fails as stalled (under 1 KiB a minute; tests shorten it).
    void setLowSpeedLimit(LowSpeedLimit limit) { m_lowSpeedLimit = limit; }
    LowSpeedLimit lowSpeedLimit() const { return m_lowSpeedLimit; }

    static inline constexpr int tokenLifetimeSeconds = 900;
    static inline constexpr int expiryMarginSeconds = 60;

signals:
    void authenticationChanged();

private:
    struct Answer {
        int status = 0; // 0: no HTTP answer
        QByteArray body;
        std::optional<ClientError> failure; // transport failure, malformed, oversized or stalled answer
    };

    void onOwnThread(std::function<void()> work);
    std::optional<QUrl> urlFor(const QString& path) const;
    QNetworkRequest jsonRequest(const QUrl& url) const;
    void send(QNetworkRequest request, const QByteArray& method, const QByteArray& body,
              std::function<void(Answer)> done);
    void sendRequest(const QByteArray& method, const QString& path, const std::optional<QJsonObject>& body,
                     bool authenticated, bool repeatOn401,
                     std::function<void(Result<QByteArray>)> completion);
    void finishRefresh(const Result<AuthResponse>& result);
    std::optional<QString> heldRefreshToken() const;
    // The tokens held now, as a refresh would hand them out.
    Result<AuthResponse> heldSession() const;
    void finishRenewal(const Result<QString>& result);
    // With m_mutex held: takes in the stored tokens when the keychain has them
    // in memory and this run has not signed in or out before.
    void takeStoredTokensLocked() const;
    // The keychain has read the stored tokens: announce them and run the calls that waited.
    void storedTokensRead();
    // Runs `work` on the client's thread once the stored tokens are taken in.
    void afterStoredTokens(std::function<void()> work);
    void storeTokens(const QString& access, const QString& refresh, const APIUser& user);
    void setAuthenticated(bool value);

    KeychainHelper& m_keychain;
    QNetworkAccessManager* m_network;
    QString m_baseURL;
    std::chrono::milliseconds m_transferTimeout{60000};
    LowSpeedLimit m_lowSpeedLimit;

    // Guards the token state below, which the first look after the keychain
    // has read the stored tokens fills in (hence mutable).
    mutable QMutex m_mutex;
    mutable bool m_isAuthenticated = false;
    mutable std::optional<APIUser> m_currentUser;
    mutable std::optional<QString> m_accessToken;
    mutable std::optional<QString> m_refreshToken;
    mutable std::optional<QDateTime> m_tokenExpiresAt;
    mutable bool m_storedTokensTaken = false;
    mutable bool m_announceStoredTokens = false; // signed in by the stored tokens, not yet announced

    // Main thread only.
    std::vector<std::function<void(Result<AuthResponse>)>> m_refreshWaiters;
    std::vector<std::function<void(Result<QString>)>> m_renewalWaiters;
    std::vector<std::function<void()>> m_storedTokenWaiters;
};
