/*
 * Sends JSON requests to the backend and keeps the session that authorises them. Calls hop to the
 * client's thread, wait there for the stored tokens when they need them, and go out through one
 * send step that turns each reply into a status with a body or into a failure. Token state sits
 * behind m_mutex and is also written to the keychain, while the waiter lists have no lock and rely
 * on staying on the client's thread. Refreshes and renewals each gather their callers in a list
 * and answer them together, so several requests that find the token expired cause one refresh.
 */
#include "APIClient.h"

#include "Core/Services/Clock.h"
#include "Core/Services/Console.h"
#include "Core/Services/NotificationCenter.h"
#include "KeychainHelper.h"
#include "SystemInfo.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#ifndef QUORLIN_DEFAULT_API_BASE_URL
// Used only when the build defines no address of its own; it passes through the same acceptance
// check as a configured one.
#define QUORLIN_DEFAULT_API_BASE_URL "https://api.quorlin.app"
#endif

namespace {

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// A failure of the connection itself: an answer whose status line arrived was
// still cut short (closed, timed out), so its body is not the whole answer.
bool cutShort(QNetworkReply::NetworkError error)
{
    // Qt numbers connection errors from 1 to UnknownNetworkError (99) and errors about the content
    // from 201. A timeout (4) therefore counts as cut short, while a 404 answer (203) does not and
    // keeps its status and body.
    return error != QNetworkReply::NoError && error <= QNetworkReply::UnknownNetworkError;
}

} // namespace

std::shared_ptr<bool> abortPastDocumentLimit(QNetworkReply* reply)
{
    // Shared between the handler below and the caller, which reads it once the reply has finished.
    auto tooLarge = std::make_shared<bool>(false);
    // The read buffer is unbounded by default: an answer that arrives faster than
    // the event loop takes it is gathered whole, with readyRead held back until it
    // slows down. Bounded, the transfer pauses instead and readyRead comes. The
    // bound leaves room past the limit, as the transfer may pause a little short
    // of it; and the transfer thread learns of it only once it holds the answer,
    // hence again when the head arrives.
    constexpr qint64 readBound = maxDocumentBytes + 1024 * 1024;
    reply->setReadBufferSize(readBound);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [reply] { reply->setReadBufferSize(readBound); });
    // bytesAvailable() stands for the whole answer so far only while nobody reads from the reply,
    // so the body must be left unread until the reply finishes, as send() does.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, tooLarge] {
        // An answer of exactly maxDocumentBytes still passes. The flag is set before abort(),
        // because abort() emits finished at once and the handler there already looks at the flag.
        if (reply->bytesAvailable() > maxDocumentBytes && !*tooLarge) {
            *tooLarge = true;
            reply->abort();
        }
    });
    return tooLarge;
}

// Compares running totals at each timer tick instead of measuring a rate. With 1024 bytes per
// interval, a total going from 5000 to 5900 moved 900 and aborts the reply; going to 6100 moved
// 1100 and passes, and 6100 becomes the next base.
std::shared_ptr<bool> abortBelowLowSpeed(QNetworkReply* reply, LowSpeedLimit limit)
{
    auto stalled = std::make_shared<bool>(false);
    // Totals since the start of the transfer; atLastCheck is the sum of both directions at the
    // previous tick.
    struct Pace {
        qint64 received = 0;
        qint64 sent = 0;
        qint64 atLastCheck = 0;
    };
    auto pace = std::make_shared<Pace>();
    // Qt reports cumulative counts, so the value replaces the old one and is not added to it.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [pace](qint64 received, qint64) { pace->received = received; });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [pace](qint64 sent, qint64) { pace->sent = sent; });
    // Owned by the reply, so the timer cannot outlive the object its handler aborts.
    auto* timer = new QTimer(reply);
    timer->setInterval(limit.interval);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, timer, pace, stalled, limit] {
        const qint64 moved = pace->received + pace->sent;
        if (moved - pace->atLastCheck < limit.bytes) {
            // Stopped and flagged before abort(), which runs the finished handlers before it
            // returns.
            timer->stop();
            *stalled = true;
            reply->abort();
            return;
        }
        pace->atLastCheck = moved;
    });
    // A finished reply lives on until its deferred deletion; a tick in that time must not mark it
    // as stalled.
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    timer->start();
    return stalled;
}

// The static initialiser runs once even when several threads make the first call.
APIClient& APIClient::shared()
{
    static APIClient* client = [] {
        auto* c = new APIClient(KeychainHelper::shared()); // lives for the process
        // The first caller may be a worker thread. Moving the client takes its child network
        // manager along, so replies and queued calls are handled by the application's event loop.
        if (QCoreApplication::instance() && c->thread() != QCoreApplication::instance()->thread())
            c->moveToThread(QCoreApplication::instance()->thread());
        return c;
    }();
    return *client;
}

APIClient::APIClient(KeychainHelper& keychain, QObject* parent)
    : QObject(parent), m_keychain(keychain), m_network(new QNetworkAccessManager(this))
{
    // Bearer tokens must not follow a redirect to another server.
    m_network->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    // An unset variable and an empty one both lead to the default.
    QString configured = qEnvironmentVariable("QUORLIN_API_BASE_URL");
    if (configured.isEmpty())
        configured = QStringLiteral(QUORLIN_DEFAULT_API_BASE_URL);
    setBaseURL(configured);
    // Never waits for the keyring: this may be built on the main thread while
    // its unlock prompt is open.
    if (m_keychain.isPreloaded())
        storedTokensRead();
    else
        m_keychain.preload(this, [this] { storedTokensRead(); });
}

std::optional<QString> APIClient::acceptedBaseURL(const QString& text)
{
    // Request paths begin with a slash, so all trailing ones are taken off here to keep the joined
    // address from doubling it.
    QString trimmed = text.trimmed();
    while (trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const QUrl url(trimmed, QUrl::StrictMode);
    // Paths are appended to this text as it stands: after a query or a fragment they would become
    // part of that instead of the path.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return trimmed;
    // Plain http would expose the tokens on the wire: only for a server on this machine.
    if (scheme == QLatin1String("http") && isLoopbackHost(url.host()))
        return trimmed;
    return std::nullopt;
}

// A refused address also drops the one used before, so requests fail instead of still going to the
// old server.
void APIClient::setBaseURL(const QString& url)
{
    if (const auto accepted = acceptedBaseURL(url)) {
        m_baseURL = *accepted;
    } else {
        m_baseURL.clear();
        // Without the user-info part: it could hold a password.
        const QString shown = QUrl(url).toDisplayString(QUrl::RemoveUserInfo);
        Console::line(QStringLiteral("[APIClient] Refusing backend address ") + shown +
                      QStringLiteral(": https only (plain http only to this machine)"));
    }
}

QString APIClient::baseURL() const
{
    return m_baseURL;
}

// Like the other getters, this may be the look that takes in the stored tokens, so it can answer
// true before authenticationChanged has been emitted for them.
bool APIClient::isAuthenticated() const
{
    QMutexLocker lock(&m_mutex);
    takeStoredTokensLocked();
    return m_isAuthenticated;
}

std::optional<APIUser> APIClient::currentUser() const
{
    QMutexLocker lock(&m_mutex);
    takeStoredTokensLocked();
    return m_currentUser;
}

std::optional<QString> APIClient::accessToken() const
{
    QMutexLocker lock(&m_mutex);
    takeStoredTokensLocked();
    return m_accessToken;
}

// Goes by the local clock, not by the server. A token stored at 12:00:00 gets 900 seconds, expires
// at 12:15:00 and counts as expired from 12:14:00, which leaves a request time to arrive.
bool APIClient::isTokenExpired() const
{
    QMutexLocker lock(&m_mutex);
    takeStoredTokensLocked();
    if (!m_tokenExpiresAt)
        return true;
    return Clock::current().now() >= m_tokenExpiresAt->addSecs(-expiryMarginSeconds);
}

quint64 APIClient::ramGB(quint64 bytes)
{
    // Divides by 2^30 and rounds down: 17179869184 bytes give 16, and one byte less gives 15.
    return bytes >> 30;
}

void APIClient::setAuthenticated(bool value)
{
    bool changed = false;
    {
        QMutexLocker lock(&m_mutex);
        changed = m_isAuthenticated != value;
        m_isAuthenticated = value;
    }
    // Emitted after the lock is released: a slot that calls isAuthenticated() on this thread would
    // otherwise block on the non-recursive mutex.
    if (changed)
        emit authenticationChanged();
}

void APIClient::takeStoredTokensLocked() const
{
    // While the keychain is still being read nothing is marked as taken, so a later call tries
    // again. Once taken, the stored tokens are not read a second time.
    if (m_storedTokensTaken || !m_keychain.isPreloaded())
        return;
    m_storedTokensTaken = true;
    // Read by the preload: these answer from memory.
    m_accessToken = m_keychain.get(KeychainKeys::accessToken);
    m_refreshToken = m_keychain.get(KeychainKeys::refreshToken);
    m_tokenExpiresAt.reset();
    // Stored as seconds since the epoch with a fraction: "1700000000.5" becomes 1700000000500 ms.
    // Missing or unreadable text leaves no expiry, which counts as expired and leads to a refresh
    // before the token is used.
    if (const auto text = m_keychain.get(KeychainKeys::tokenExpires)) {
        // The whole text must be the number: blanks around it do not read.
        bool ok = false;
        const double seconds = text->toDouble(&ok);
        if (ok && *text == text->trimmed() && !text->isEmpty())
            m_tokenExpiresAt = QDateTime::fromMSecsSinceEpoch(qRound64(seconds * 1000.0), Qt::UTC);
    }
    // A user record that does not decode leaves the user empty but does not undo the sign-in,
    // which rests on the two tokens alone.
    m_currentUser.reset();
    if (const auto text = m_keychain.get(KeychainKeys::user)) {
        const Result<APIUser> decoded = APIUser::decode(text->toUtf8());
        if (decoded.ok())
            m_currentUser = decoded.value();
    }
    m_isAuthenticated = m_accessToken.has_value() && m_refreshToken.has_value();
    // No signal can go out here with the lock held, so the news is left for storedTokensRead() to
    // announce.
    m_announceStoredTokens = m_isAuthenticated;
}

void APIClient::storedTokensRead()
{
    bool signedIn = false;
    {
        QMutexLocker lock(&m_mutex);
        takeStoredTokensLocked();
        // Reading and resetting the flag in one locked step announces the stored sign-in at most
        // once, and not at all if storeTokens() or clearTokens() came first.
        signedIn = std::exchange(m_announceStoredTokens, false);
    }
    if (signedIn) {
        emit authenticationChanged();
        NotificationCenter::shared().post(Notifications::authCompleted);
    }
    // Taken out of the member before running, so work that queues more calls does not change the
    // list being walked.
    const auto waiters = std::exchange(m_storedTokenWaiters, {});
    for (const auto& work : waiters)
        work();
}

// Waits by queueing, never by blocking: the work runs at once if the tokens are in, else from
// storedTokensRead().
void APIClient::afterStoredTokens(std::function<void()> work)
{
    onOwnThread([this, work = std::move(work)] {
        bool taken = false;
        {
            // The lock ends before the work starts, because the work reads the tokens through
            // getters that lock the same mutex.
            QMutexLocker lock(&m_mutex);
            takeStoredTokensLocked();
            taken = m_storedTokensTaken;
        }
        if (taken)
            work();
        else
            m_storedTokenWaiters.push_back(work);
    });
}

// Replaces the session in memory under one lock, so no reader sees an access token beside another
// session's refresh token, then writes it to the keychain, and announces it last.
void APIClient::storeTokens(const QString& access, const QString& refresh, const APIUser& user)
{
    const QDateTime expires = Clock::current().now().addSecs(tokenLifetimeSeconds);
    {
        QMutexLocker lock(&m_mutex);
        m_storedTokensTaken = true; // newer than what an earlier run stored
        m_announceStoredTokens = false;
        m_accessToken = access;
        m_refreshToken = refresh;
        m_currentUser = user;
        m_tokenExpiresAt = expires;
    }
    const double seconds = static_cast<double>(expires.toMSecsSinceEpoch()) / 1000.0;
    m_keychain.set(access, KeychainKeys::accessToken);
    m_keychain.set(refresh, KeychainKeys::refreshToken);
    // The shortest form that reads back as the same double, so the expiry keeps its milliseconds
    // across a restart.
    m_keychain.set(QString::number(seconds, 'g', QLocale::FloatingPointShortest), KeychainKeys::tokenExpires);
    m_keychain.set(QString::fromUtf8(compactJson(user.toJson())), KeychainKeys::user);
    // Emits authenticationChanged only when the client was signed out; authCompleted below is
    // posted on every call, so also after each refresh.
    setAuthenticated(true);
    NotificationCenter::shared().post(Notifications::authCompleted);
}

void APIClient::clearTokens()
{
    {
        QMutexLocker lock(&m_mutex);
        // Without this mark, a keychain read that ends after the sign-out would bring the old
        // session back.
        m_storedTokensTaken = true; // newer than what an earlier run stored
        m_announceStoredTokens = false;
        m_accessToken.reset();
        m_refreshToken.reset();
        m_tokenExpiresAt.reset();
        m_currentUser.reset();
    }
    setAuthenticated(false);
    // The device id is left in place: validAccessToken() needs it to sign in again after a refused
    // refresh has cleared the tokens.
    m_keychain.remove(KeychainKeys::accessToken);
    m_keychain.remove(KeychainKeys::refreshToken);
    m_keychain.remove(KeychainKeys::tokenExpires);
    m_keychain.remove(KeychainKeys::user);
}

// On the client's thread the work runs before this returns, so a completion can be called while
// its caller is still inside the call; from other threads it is queued.
void APIClient::onOwnThread(std::function<void()> work)
{
    if (QThread::currentThread() == thread())
        work();
    else
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

std::optional<QUrl> APIClient::urlFor(const QString& path) const
{
    // An empty base means the address was refused; callers turn the missing result into
    // invalidURL.
    if (m_baseURL.isEmpty())
        return std::nullopt;
    const QUrl url(m_baseURL + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

QNetworkRequest APIClient::jsonRequest(const QUrl& url) const
{
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(m_transferTimeout.count()));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    return request;
}

// Calls `done` once, from the finished signal, for aborted transfers too. HTTP error statuses are
// not failures here: they arrive as a status with a body for the caller to judge.
void APIClient::send(QNetworkRequest request, const QByteArray& method, const QByteArray& body,
                     std::function<void(Answer)> done)
{
    // Set here as well because some callers build their request without jsonRequest().
    request.setTransferTimeout(static_cast<int>(m_transferTimeout.count()));
    // A POST takes the overload with a body even when that is empty, as in the refresh call.
    QNetworkReply* reply = body.isEmpty() && method != "POST"
                               ? m_network->sendCustomRequest(request, method)
                               : m_network->sendCustomRequest(request, method, body);
    const std::shared_ptr<bool> tooLarge = abortPastDocumentLimit(reply);
    const std::shared_ptr<bool> stalled = abortBelowLowSpeed(reply, m_lowSpeedLimit);
    connect(reply, &QNetworkReply::finished, this, [reply, tooLarge, stalled, done = std::move(done)] {
        // Deferred, since the reply is still emitting the signal that runs this handler.
        reply->deleteLater();
        Answer answer;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The two flags come first: an aborted reply only reports that it was cancelled, and may
        // already carry a valid status such as 200 with part of its body.
        if (*tooLarge) {
            answer.failure = oversizedDocument();
        } else if (*stalled) {
            answer.failure = APIError{APIError::Kind::stalled};
        } else if (status.isValid() && !cutShort(reply->error())) {
            answer.status = status.toInt();
            answer.body = reply->readAll();
        } else {
            // Reached without a complete HTTP answer; protocol errors mean the peer's answer made
            // no sense, the rest are passed on with Qt's code and text.
            switch (reply->error()) {
            case QNetworkReply::ProtocolFailure:
            case QNetworkReply::ProtocolUnknownError:
            case QNetworkReply::ProtocolInvalidOperationError:
                answer.failure = APIError{APIError::Kind::invalidResponse};
                break;
            default:
                answer.failure = TransportError{static_cast<int>(reply->error()), reply->errorString()};
            }
        }
        done(std::move(answer));
    });
}

void APIClient::request(const QByteArray& method, const QString& path, const std::optional<QJsonObject>& body,
                        bool authenticated, std::function<void(Result<QByteArray>)> completion)
{
    // Captures by copy, since it may run long after the caller's arguments are gone. The expiry is
    // tested inside it, when the stored tokens have been taken in.
    auto start = [=, this] {
        if (authenticated && isTokenExpired()) {
            refreshAccessToken([=, this](Result<AuthResponse> refreshed) {
                if (!refreshed.ok())
                    return completion(refreshed.error());
                sendRequest(method, path, body, authenticated, true, completion);
            });
            return;
        }
        sendRequest(method, path, body, authenticated, true, completion);
    };
    // Calls without a token need not wait for the keychain, so a sign-in can go ahead while it is
    // still being read.
    if (authenticated)
        afterStoredTokens(std::move(start));
    else
        onOwnThread(std::move(start));
}

void APIClient::sendRequest(const QByteArray& method, const QString& path,
                            const std::optional<QJsonObject>& body, bool authenticated, bool repeatOn401,
                            std::function<void(Result<QByteArray>)> completion)
{
    const auto url = urlFor(path);
    if (!url)
        return completion(APIError{APIError::Kind::invalidURL});
    QNetworkRequest request = jsonRequest(*url);
    if (authenticated) {
        // Read at sending time, so the repeat after a refresh carries the new token.
        const auto token = accessToken();
        if (!token)
            return completion(APIError{APIError::Kind::notAuthenticated});
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    }
    const QByteArray payload = body ? compactJson(*body) : QByteArray();
    send(request, method, payload, [=, this](Answer answer) {
        if (answer.failure)
            return completion(*answer.failure);
        switch (answer.status) {
        // Only 200 is a success; 201 or 204 ends in the default branch as an HTTP error.
        case 200:
            return completion(answer.body);
        case 401:
            if (!authenticated || !repeatOn401)
                return completion(APIError{APIError::Kind::unauthorized});
            // The repeat passes false for repeatOn401: a second 401 ends as unauthorized, so this
            // step sends a request at most twice.
            refreshAccessToken([=, this](Result<AuthResponse> refreshed) {
                if (!refreshed.ok())
                    return completion(refreshed.error());
                sendRequest(method, path, body, true, false, completion);
            });
            return;
        case 404:
            return completion(APIError{APIError::Kind::notFound});
        default:
            return completion(APIError::http(answer.status, parseErrorBody(answer.body)));
        }
    });
}

// The tokens are stored before the completion runs, so it already finds the client signed in. An
// answer that fails or does not decode leaves the held session as it was.
void APIClient::loginAnonymous(const QString& deviceId, std::function<void(Result<AuthResponse>)> completion)
{
    request("POST", QStringLiteral("/auth/anonymous"), anonymousSignInBody(deviceId), false,
            [this, completion = std::move(completion)](Result<QByteArray> answer) {
                if (!answer.ok())
                    return completion(answer.error());
                Result<AuthResponse> auth = AuthResponse::decode(answer.value());
                if (auth.ok())
                    storeTokens(auth.value().accessToken, auth.value().refreshToken, auth.value().user);
                completion(auth);
            });
}

void APIClient::refreshAccessToken(std::function<void(Result<AuthResponse>)> completion)
{
    afterStoredTokens([this, completion = std::move(completion)] {
        // The list also marks a refresh as under way: its first entry starts one. Every path from
        // here must end in finishRefresh(), or later callers would join a refresh that never
        // answers.
        m_refreshWaiters.push_back(completion);
        if (m_refreshWaiters.size() > 1)
            return; // joins the refresh under way

        const std::optional<QString> refresh = heldRefreshToken();
        if (!refresh)
            return finishRefresh(APIError{APIError::Kind::notAuthenticated});
        const auto url = urlFor(QStringLiteral("/auth/refresh"));
        if (!url)
            return finishRefresh(APIError{APIError::Kind::invalidURL});
        QNetworkRequest request(*url);
        // This call is authorised by the refresh token, not by the access token.
        request.setRawHeader("Authorization", "Bearer " + refresh->toUtf8());
        send(request, "POST", {}, [this, sent = *refresh](Answer answer) {
            // Signed out or signed in afresh meanwhile: this answer belongs to a
            // session that is gone and must neither restore nor end the one held now.
            if (heldRefreshToken() != sent)
                return finishRefresh(heldSession());
            if (answer.failure)
                return finishRefresh(*answer.failure);
            // Only a 401 ends the session. Other statuses and transport failures keep the tokens,
            // so a later refresh can still succeed.
            if (answer.status == 401) {
                clearTokens();
                return finishRefresh(APIError{APIError::Kind::tokenExpired});
            }
            if (answer.status != 200)
                return finishRefresh(APIError::http(answer.status, parseErrorBody(answer.body)));
            Result<AuthResponse> auth = AuthResponse::decode(answer.body);
            if (auth.ok())
                storeTokens(auth.value().accessToken, auth.value().refreshToken, auth.value().user);
            finishRefresh(auth);
        });
    });
}

std::optional<QString> APIClient::heldRefreshToken() const
{
    QMutexLocker lock(&m_mutex);
    takeStoredTokensLocked();
    return m_refreshToken;
}

// Reads both tokens under one lock so that they belong together; a missing user record becomes a
// default one instead of an error.
Result<AuthResponse> APIClient::heldSession() const
{
    QMutexLocker lock(&m_mutex);
    takeStoredTokensLocked();
    if (!m_accessToken || !m_refreshToken)
        return APIError{APIError::Kind::notAuthenticated};
    return AuthResponse{*m_accessToken, *m_refreshToken, m_currentUser.value_or(APIUser{})};
}

void APIClient::finishRefresh(const Result<AuthResponse>& result)
{
    // Emptied before the waiters run: one that asks for another refresh must find the list empty
    // to start it, and must not alter the list being walked.
    auto waiters = std::move(m_refreshWaiters);
    m_refreshWaiters.clear();
    for (auto& waiter : waiters)
        waiter(result);
}

void APIClient::validAccessToken(bool renew, std::function<void(Result<QString>)> completion)
{
    afterStoredTokens([this, renew, completion = std::move(completion)] {
        const auto token = accessToken();
        if (!token)
            return completion(APIError{APIError::Kind::notAuthenticated});
        // A held token that is still good is handed out without contacting the server.
        if (!renew && !isTokenExpired())
            return completion(*token);

        // Kept apart from the refresh waiters because a renewal can go on past the refresh into a
        // new sign-in. As there, the first entry does the work and every path must reach
        // finishRenewal().
        m_renewalWaiters.push_back(completion);
        if (m_renewalWaiters.size() > 1)
            return;
        refreshAccessToken([this](Result<AuthResponse> refreshed) {
            if (refreshed.ok())
                return finishRenewal(refreshed.value().accessToken);
            // Only a refused refresh token leads to a new sign-in; after a network error, for
            // example, the session is kept and the error is passed on.
            if (!refreshed.error().is(APIError::Kind::tokenExpired))
                return finishRenewal(refreshed.error());
            // The refresh token is no longer accepted: sign in again as the same device.
            const auto deviceId = m_keychain.get(KeychainKeys::deviceId);
            if (!deviceId)
                return finishRenewal(refreshed.error());
            Console::line(QStringLiteral("[APIClient] Session expired - signing in again"));
            loginAnonymous(*deviceId, [this](Result<AuthResponse> signedIn) {
                if (signedIn.ok())
                    finishRenewal(signedIn.value().accessToken);
                else
                    finishRenewal(signedIn.error());
            });
        });
    });
}

// Follows the same order as finishRefresh(): empty the list first, then answer, so a waiter may
// ask for a new renewal.
void APIClient::finishRenewal(const Result<QString>& result)
{
    auto waiters = std::move(m_renewalWaiters);
    m_renewalWaiters.clear();
    for (auto& waiter : waiters)
        waiter(result);
}

// Sends no token and so does not wait for the stored ones; the catalog can be fetched while signed
// out.
void APIClient::getModelCatalog(std::function<void(Result<APIModelCatalog>)> completion)
{
    onOwnThread([this, completion = std::move(completion)] {
        const auto url = urlFor(QStringLiteral("/models/catalog"));
        if (!url)
            return completion(APIError{APIError::Kind::invalidURL});
        const QString ram = QString::number(ramGB(SystemInfo::physicalMemoryBytes()));
        QNetworkRequest request(*url);
        request.setRawHeader("Accept", "application/json");
        request.setRawHeader("x-platform", "mac");
        request.setRawHeader("x-ram-gb", ram.toLatin1());
        Console::line(QStringLiteral("[APIClient] Fetching model catalog (platform: mac, RAM: ") + ram +
                      QStringLiteral("GB)"));
        send(request, "GET", {}, [completion](Answer answer) {
            if (answer.failure)
                return completion(*answer.failure);
            // The error carries the status alone; the body is not parsed for a message here.
            if (answer.status != 200)
                return completion(APIError::http(answer.status));
            completion(APIModelCatalog::decode(answer.body));
        });
    });
}
