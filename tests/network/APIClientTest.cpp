/*
 * Tests the network client against a scripted local backend, from signing in and refreshing tokens
 * to fetching the catalog and failing on broken, endless or slow answers. init() puts up a manual
 * clock, a backend and a keychain over an in-memory store, and makeClient() builds a client from
 * them once the keychain is loaded. A test then queues answers by path, makes a call and blocks in
 * await until the completion runs. It checks the result together with the requests the backend
 * recorded, the items in the keychain and the notifications posted. Queued answers must be in
 * place before the call that uses them, and spies before the action they watch.
 */
#include "Core/Network/APIClient.h"
#include "Await.h"
#include "ConsoleCapture.h"
#include "Core/Network/KeychainHelper.h"
#include "Core/Network/MemorySecretStore.h"
#include "Core/Network/SystemInfo.h"
#include "Core/Services/Clock.h"
#include "Core/Services/NotificationCenter.h"
#include "FakeBackend.h"
#include "JsonText.h"
#include "StreamingPeer.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

// QtTest keeps table columns and fetched values as meta-types, so ScriptedAnswer needs this before
// addColumn and QFETCH use it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(ScriptedAnswer)

namespace {

using AuthResult = Result<AuthResponse>;
using Catalog = Result<APIModelCatalog>;

// Dereferences what await gives without checking it, so it suits calls that are sure to finish.
// Where a call may hang, use failureOf() or await directly and test the outcome first.
AuthResult signIn(APIClient& client, const QString& device = "DEVICE-1")
{
    return *await<AuthResult>([&](auto done) { client.loginAnonymous(device, done); });
}

AuthResult refresh(APIClient& client)
{
    return *await<AuthResult>([&](auto done) { client.refreshAccessToken(done); });
}

Catalog catalog(APIClient& client)
{
    return *await<Catalog>([&](auto done) { client.getModelCatalog(done); });
}

// The failure of a sign-in (call 0) or a catalog fetch (call 1), nothing when it
// succeeded or never finished.
std::optional<ClientError> failureOf(APIClient& client, int call)
{
    // The codes 0 and 1 are those addCallRows() puts in the "call" column; a new call needs a
    // branch here and a row there.
    if (call == 0) {
        const auto r = await<AuthResult>([&](auto done) { client.loginAnonymous("DEVICE-1", done); });
        // Success and a call that did not finish both give nullopt, so a caller that needs a
        // failure must first check that one is there.
        return r && !r->ok() ? std::optional<ClientError>(r->error()) : std::nullopt;
    }
    const auto r = await<Catalog>([&](auto done) { client.getModelCatalog(done); });
    return r && !r->ok() ? std::optional<ClientError>(r->error()) : std::nullopt;
}

// Shared by the data functions of tests that must hold for both kinds of call, so that each limit
// is tried on a sign-in and on a catalog fetch.
void addCallRows()
{
    QTest::addColumn<int>("call");
    QTest::newRow("sign-in") << 0;
    QTest::newRow("catalog") << 1;
}

// The spy records whatever the shared center posts, so other notifications are left out by
// comparing the first argument. The count runs from the making of the spy and is not reset between
// checks.
int authPosts(const QSignalSpy& spy)
{
    int n = 0;
    for (const auto& args : spy)
        n += args.at(0).toString() == Notifications::authCompleted;
    return n;
}

} // namespace

// QtTest runs all the tests on one object of this class, so whatever init() does not make anew is
// carried from one test to the next.
class APIClientTest : public QObject {
    Q_OBJECT

    ManualClock m_clock;
    std::unique_ptr<FakeBackend> m_backend;
    // Held here as well as by the keychain, so that a test can put items in with m_store->set()
    // before makeClient() preloads them.
    std::shared_ptr<MemorySecretStore> m_store;
    std::unique_ptr<KeychainHelper> m_keychain;

    // A client made as at launch, once the keychain has read its items.
    std::unique_ptr<APIClient> makeClient()
    {
        // QVERIFY returns without a value when it fails, which does not compile in a function that
        // returns a client. The lambda gives it a void scope; a failure is recorded and leaves
        // only the lambda, and makeClient() goes on.
        [&] {
            // preload() reports its end without an argument while await waits for a value, so the
            // inner lambda passes true on.
            QVERIFY(await<bool>([&](auto done) { m_keychain->preload(this, [done] { done(true); }); }));
        }();
        auto client = std::make_unique<APIClient>(*m_keychain);
        client->setBaseURL(m_backend->baseURL());
        return client;
    }

private slots:
    // Runs before each test and each data row, so request counts, queued answers and stored items
    // start from nothing. m_clock is not made anew and keeps the time earlier tests moved it to,
    // so expected times must be worked out from m_clock.now().
    void init()
    {
        Clock::install(&m_clock);
        m_backend = std::make_unique<FakeBackend>();
        QVERIFY(m_backend->start());
        m_store = std::make_shared<MemorySecretStore>();
        m_keychain = std::make_unique<KeychainHelper>(m_store);
    }

    // QtTest calls this after a failed test too, so the pointer to m_clock does not stay installed
    // whatever way the test ended.
    void cleanup()
    {
        Clock::install(nullptr);
        m_backend.reset();
    }

    void signInStoresTokensAndAnnouncesThem()
    {
        auto client = makeClient();
        // Made after the client and before the sign-in, so the count below holds only what the
        // sign-in announced.
        QSignalSpy posts(&NotificationCenter::shared(), &NotificationCenter::posted);
        const AuthResult auth = signIn(*client, "3F2C-DEVICE");
        QVERIFY(auth.ok());

        // value(0) gives an empty record if nothing was sent, so the compares below fail with a
        // message instead of reading past the end of the list.
        const RecordedRequest sent = m_backend->requests("/auth/anonymous").value(0);
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.header("content-type"), QByteArray("application/json"));
        QCOMPARE(sent.header("accept"), QByteArray("application/json"));
        QCOMPARE(QJsonDocument::fromJson(sent.body).object(),
                 QJsonObject({{"deviceId", "3F2C-DEVICE"}, {"platform", "mac"}}));

        QVERIFY(client->isAuthenticated());
        QCOMPARE(client->currentUser()->id, m_backend->userIdFor("3F2C-DEVICE"));
        QCOMPARE(client->accessToken(), std::optional<QString>(auth.value().accessToken));
        QCOMPARE(m_keychain->get(KeychainKeys::refreshToken),
                 std::optional<QString>(auth.value().refreshToken));
        QCOMPARE(m_keychain->get(KeychainKeys::user), std::optional<QString>(j("{'id':'user-1'}")));
        // The expiry is stored as text in seconds since the epoch: the clock's time at sign-in
        // plus the 900 s the token lives. The backend call takes no time on the manual clock, so
        // the compare can be exact.
        const double expires = m_keychain->get(KeychainKeys::tokenExpires)->toDouble();
        QCOMPARE(expires, m_clock.now().toSecsSinceEpoch() + 900.0);
        QCOMPARE(authPosts(posts), 1);

        // Expired 60 s early: fresh at 839 s, expired from 840 s.
        m_clock.advance(std::chrono::seconds(839));
        // At 839 s the token has 61 s left, more than the 60 s margin. One second later exactly 60
        // s are left, and that already counts as expired.
        QVERIFY(!client->isTokenExpired());
        m_clock.advance(std::chrono::seconds(1));
        QVERIFY(client->isTokenExpired());

        // A second store announces again, even when already signed in.
        QVERIFY(signIn(*client, "3F2C-DEVICE").ok());
        // The spy still holds the first post, so two in all means one more for this sign-in.
        QCOMPARE(authPosts(posts), 2);
    }

    void signInFailures_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<QString>("description");
        const QByteArray valid = j("{'accessToken':'a','refreshToken':'r','user':{'id':'u'}}");
        QTest::newRow("500 with a message")
            << ScriptedAnswer{500, j("{'message':'Device banned'}")} << "Device banned";
        QTest::newRow("500 without a body") << ScriptedAnswer{500, {}} << "HTTP error: 500";
        // The body would read as a full sign-in, so this row shows that the status decides: 201 is
        // a failure although it lies in the 2xx range.
        QTest::newRow("201 with a valid answer") << ScriptedAnswer{201, valid} << "HTTP error: 201";
        // The body's message does not take the place of the fixed text here, unlike in the 500 row
        // above.
        QTest::newRow("401") << ScriptedAnswer{401, j("{'message':'no'}")} << "Unauthorized";
        QTest::newRow("404") << ScriptedAnswer{404, {}} << "Resource not found";
        // The path names what could not be read: "(document)" when the text as a whole is not
        // JSON, and the key, as in the next row, when a member is missing.
        QTest::newRow("200 with broken JSON")
            << ScriptedAnswer{200, j("{'accessToken':'a',")} << "The data couldn't be read: (document)";
        QTest::newRow("200 without user") << ScriptedAnswer{200, j("{'accessToken':'a','refreshToken':'r'}")}
                                          << "The data couldn't be read: user";
        // Qt reports an answer that is not HTTP as a closed connection (after its own resends).
        QTest::newRow("truncated answer")
            << ScriptedAnswer{0,
                              {},
                              0,
                              "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"accessToken\":\"a\""}
            << "";
        QTest::newRow("not an HTTP answer") << ScriptedAnswer{0, {}, 0, "SSH-2.0-OpenSSH\r\n\r\n"} << "";
    }

    void signInFailures()
    {
        QFETCH(ScriptedAnswer, answer);
        QFETCH(QString, description);
        m_backend->enqueue("/auth/anonymous", answer);
        // With the one queued above this makes five copies. A resend that found the queue empty
        // would get the backend's ordinary answer, and the sign-in would succeed.
        if (!answer.rawResponse.isEmpty())
            for (int i = 0; i < 4; ++i) // Qt sends again after a broken answer
                m_backend->enqueue("/auth/anonymous", answer);
        auto client = makeClient();
        QSignalSpy posts(&NotificationCenter::shared(), &NotificationCenter::posted);
        const AuthResult auth = signIn(*client);
        QVERIFY(!auth.ok());
        // Only the start is compared, so a description may go on with further detail. On failure
        // the whole text is printed.
        QVERIFY2(auth.error().description().startsWith(description), qPrintable(auth.error().description()));
        QVERIFY(!client->isAuthenticated());
        QVERIFY(!client->accessToken());
        // A failed sign-in must leave nothing half done: no token in memory or in the keychain and
        // no announcement.
        QVERIFY(!m_keychain->get(KeychainKeys::accessToken));
        QCOMPARE(authPosts(posts), 0);
        // A 401 to the sign-in itself must not set off a refresh, as it does for authenticated
        // requests.
        QCOMPARE(m_backend->requests("/auth/refresh").size(), 0);
    }

    void creationReadsStoredTokens_data()
    {
        QTest::addColumn<QStringList>("items"); // account=value
        QTest::addColumn<bool>("authenticated");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<QString>("user");
        // A placeholder: the test swaps it for a time read from m_clock when the row runs, as the
        // clock may have moved since the table was made.
        const QString future = "FUTURE"; // ten minutes ahead of the test's clock
        QTest::newRow("nothing stored") << QStringList() << false << true << "";
        // Without an expiry the client counts as signed in but its token as expired.
        QTest::newRow("both tokens, no expiry")
            << QStringList({"quorlin_access_token=a", "quorlin_refresh_token=r"}) << true << true << "";
        QTest::newRow("both tokens, fresh expiry, user")
            << QStringList({"quorlin_access_token=a", "quorlin_refresh_token=r",
                            "quorlin_token_expires=" + future, "quorlin_user={\"id\":\"u-9\"}"})
            << true << false << "u-9";
        // The time after the blank lies in the future, yet the token counts as expired: a value
        // that is not a plain number is not trimmed into one.
        QTest::newRow("expiry with blanks")
            << QStringList(
                   {"quorlin_access_token=a", "quorlin_refresh_token=r", "quorlin_token_expires= " + future})
            << true << true << "";
        // Being signed in takes both tokens, though accessToken() still returns the one that is
        // stored.
        QTest::newRow("only the access token")
            << QStringList({"quorlin_access_token=a"}) << false << true << "";
        // The record lacks an id, so there is no current user; the session itself stands on the
        // tokens and is kept.
        QTest::newRow("user record that does not read")
            << QStringList(
                   {"quorlin_access_token=a", "quorlin_refresh_token=r", "quorlin_user={\"name\":\"x\"}"})
            << true << true << "";
    }

    void creationReadsStoredTokens()
    {
        QFETCH(QStringList, items);
        QFETCH(bool, authenticated);
        QFETCH(bool, expired);
        QFETCH(QString, user);
        const QString future = QString::number(m_clock.now().addSecs(600).toSecsSinceEpoch());
        // Splits at the first "=" only, so a value may hold further ones. For example
        // "quorlin_token_expires=FUTURE" stores the clock's time plus 600 s under
        // quorlin_token_expires.
        for (const QString& item : items)
            m_store->set(item.section('=', 0, 0), item.section('=', 1).replace("FUTURE", future));
        // Has to come before makeClient(), since a client that finds both tokens announces the
        // session while it is being made.
        QSignalSpy posts(&NotificationCenter::shared(), &NotificationCenter::posted);
        auto client = makeClient();
        QCOMPARE(client->isAuthenticated(), authenticated);
        QCOMPARE(authPosts(posts), authenticated ? 1 : 0);
        QCOMPARE(client->isTokenExpired(), expired);
        QCOMPARE(client->currentUser() ? client->currentUser()->id : QString(), user);
        // Follows the access token alone, so it is true also in the row where the client is not
        // authenticated.
        QCOMPARE(client->accessToken().has_value(), items.join(' ').contains("quorlin_access_token"));
    }

    void refreshRenewsOrSignsOut()
    {
        // Put in before makeClient() so that the keychain loads it; the end of the test checks
        // that signing out leaves it there.
        m_store->set(KeychainKeys::deviceId, "DEVICE-1");
        auto client = makeClient();
        const AuthResponse first = signIn(*client).value();

        const AuthResult renewed = refresh(*client);
        QVERIFY(renewed.ok());
        const RecordedRequest sent = m_backend->requests("/auth/refresh").value(0);
        // The refresh token travels as the bearer in place of the access token. The request has no
        // body, hence no content type either.
        QCOMPARE(sent.header("authorization"), "Bearer " + first.refreshToken.toUtf8());
        QVERIFY(sent.body.isEmpty());
        QVERIFY(sent.header("content-type").isEmpty());
        QCOMPARE(client->accessToken(), std::optional<QString>(renewed.value().accessToken));

        // A server error keeps the tokens.
        m_backend->enqueue("/auth/refresh", {500, {}});
        // A 500 says nothing about whether the refresh token is still good, so the session must
        // survive it and a later refresh can try again.
        const AuthResult failed = refresh(*client);
        QCOMPARE(failed.error().description(), QStringLiteral("HTTP error: 500"));
        QCOMPARE(client->accessToken(), std::optional<QString>(renewed.value().accessToken));

        // 401: signed out everywhere, the device id stays.
        m_backend->expireRefreshTokens();
        const AuthResult expired = refresh(*client);
        QVERIFY(expired.error().is(APIError::Kind::tokenExpired));
        QCOMPARE(expired.error().description(), QStringLiteral("Session expired. Please sign in again."));
        QVERIFY(!client->isAuthenticated());
        QVERIFY(!client->accessToken() && !client->currentUser());
        // The keychain must be emptied along with memory, or the next launch would read the ended
        // session back in.
        for (const QString& key : {KeychainKeys::accessToken, KeychainKeys::refreshToken,
                                   KeychainKeys::tokenExpires, KeychainKeys::user})
            QVERIFY(!m_keychain->get(key));
        QCOMPARE(m_keychain->get(KeychainKeys::deviceId), std::optional<QString>("DEVICE-1"));

        // Without a refresh token nothing is sent.
        const qsizetype before = m_backend->requests().size();
        // The kind differs from the refused refresh above: tokenExpired when the backend turned
        // the token down, notAuthenticated when there was none to send.
        QVERIFY(refresh(*client).error().is(APIError::Kind::notAuthenticated));
        QCOMPARE(m_backend->requests().size(), before);
    }

    void concurrentRefreshesShareOneRequest()
    {
        auto client = makeClient();
        QVERIFY(signIn(*client).ok());
        m_backend->enqueue("/auth/refresh",
                           {200, j("{'accessToken':'A2','refreshToken':'R2','user':{'id':'u'}}"), 50});
        QStringList tokens;
        int done = 0;
        // The three calls are made without going back to the event loop, so the first cannot be
        // answered before the last is made. They must join the refresh under way.
        for (int i = 0; i < 3; ++i)
            client->refreshAccessToken([&](AuthResult r) {
                tokens << (r.ok() ? r.value().accessToken : r.error().description());
                ++done;
            });
        QTRY_COMPARE(done, 3);
        // Each caller gets its completion with the one scripted token; the request count below
        // shows that they did not merely receive equal answers.
        QCOMPARE(tokens, QStringList({"A2", "A2", "A2"}));
        QCOMPARE(m_backend->requests("/auth/refresh").size(), 1);
    }

    // A refresh answered after the session changed leaves the session held now as it is.
    void refreshOutlivedByItsSession_data()
    {
        QTest::addColumn<bool>("signInAgain"); // after signing out, before the answer
        QTest::addColumn<bool>("refused");     // the backend answers the refresh with 401
        QTest::newRow("signed out") << false << false;
        QTest::newRow("signed in afresh") << true << false;
        QTest::newRow("signed in afresh, old refresh refused") << true << true;
    }

    void refreshOutlivedByItsSession()
    {
        QFETCH(bool, signInAgain);
        QFETCH(bool, refused);
        auto client = makeClient();
        QVERIFY(signIn(*client, "DEVICE-1").ok());
        // Done before the new sign-in, so it hits the first session's refresh token and not the
        // one DEVICE-2 gets below.
        if (refused)
            m_backend->expireRefreshTokens();
        // The backend keeps this answer back until release(), which leaves room to change the
        // session while the refresh is still open.
        m_backend->enqueue("/auth/refresh", ScriptedAnswer::held());
        std::optional<AuthResult> refreshed;
        client->refreshAccessToken([&](AuthResult r) { refreshed.emplace(std::move(r)); });
        // The request must have reached the backend before the session changes; otherwise
        // clearTokens() could come first and the late answer would not be tested.
        QTRY_COMPARE(m_backend->requests("/auth/refresh").size(), 1);

        client->clearTokens();
        if (signInAgain)
            QVERIFY(signIn(*client, "DEVICE-2").ok());
        // Taken after the session changed and before the old answer is let go. When signed out
        // both are empty, so the same compares below serve every row.
        const auto access = client->accessToken();
        const auto stored = m_keychain->get(KeychainKeys::refreshToken);
        m_backend->release("/auth/refresh");
        QTRY_VERIFY(refreshed.has_value());

        QCOMPARE(client->isAuthenticated(), signInAgain);
        QCOMPARE(client->accessToken(), access);
        QCOMPARE(m_keychain->get(KeychainKeys::refreshToken), stored);
        QCOMPARE(m_keychain->get(KeychainKeys::accessToken), access);
        if (signInAgain) {
            QCOMPARE(client->currentUser()->id, m_backend->userIdFor("DEVICE-2"));
            // The caller of the old refresh is handed the token of the session held now, even in
            // the row where the backend refused that refresh.
            QVERIFY(refreshed->ok());
            QCOMPARE(std::optional<QString>(refreshed->value().accessToken), access);
        } else {
            QVERIFY(!client->currentUser());
            QVERIFY(refreshed->error().is(APIError::Kind::notAuthenticated));
        }
    }

    void authenticatedRequestRefreshesOnceOn401()
    {
        auto client = makeClient();
        QVERIFY(signIn(*client).ok());
        // Two 401s are queued: one for the first try and one for the repeat after the refresh. The
        // second must end the call as unauthorized, or a backend that keeps refusing would be
        // asked in a loop.
        m_backend->enqueue("/models/catalog", {401, {}});
        m_backend->enqueue("/models/catalog", {401, {}});
        const auto r = *await<Result<QByteArray>>(
            [&](auto done) { client->request("GET", "/models/catalog", std::nullopt, true, done); });
        QVERIFY(r.error().is(APIError::Kind::unauthorized));
        // Two catalog requests and one refresh: try, refresh, repeat, give up.
        QCOMPARE(m_backend->requests("/models/catalog").size(), 2);
        QCOMPARE(m_backend->requests("/auth/refresh").size(), 1);
        // The repeat carried the renewed token.
        QCOMPARE(m_backend->requests("/models/catalog").at(1).header("authorization"),
                 "Bearer " + client->accessToken()->toUtf8());

        // An expired token is refreshed before the request goes out.
        m_clock.advance(std::chrono::seconds(900));
        // Moving the clock by 900 s takes the token past its expiry. No 401 is queued now, so the
        // second refresh counted below can only come from the client's own expiry check.
        const auto ok = *await<Result<QByteArray>>(
            [&](auto done) { client->request("GET", "/models/catalog", std::nullopt, true, done); });
        QVERIFY(ok.ok());
        QCOMPARE(m_backend->requests("/auth/refresh").size(), 2);
    }

    void tokensDoNotFollowARedirectToAnotherServer()
    {
        auto client = makeClient();
        QVERIFY(signIn(*client).ok());
        // A second server on its own port that records whatever reaches it.
        FakeBackend elsewhere;
        QVERIFY(elsewhere.start());
        const QByteArray location =
            QStringLiteral("http://localhost:%1/models/catalog").arg(elsewhere.port()).toUtf8();
        m_backend->enqueue("/models/catalog", {0,
                                               {},
                                               0,
                                               "HTTP/1.1 302 Found\r\nLocation: " + location +
                                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
        const auto r = *await<Result<QByteArray>>(
            [&](auto done) { client->request("GET", "/models/catalog", std::nullopt, true, done); });
        QVERIFY(!r.ok());
        // Stricter than holding back the token: no request at all may arrive at the other server,
        // and the caller gets a failure.
        QCOMPARE(elsewhere.requests().size(), 0);
    }

    void validTokenSignsInAgainWhenTheSessionIsGone()
    {
        m_store->set(KeychainKeys::deviceId, "DEVICE-7");
        auto client = makeClient();
        QVERIFY(signIn(*client, "DEVICE-7").ok());
        const QString user = client->currentUser()->id;
        // Only the backend forgets the tokens. The clock stands still, so by its stored expiry the
        // access token still looks fresh to the client.
        m_backend->expireAccessTokens();
        m_backend->expireRefreshTokens();

        const auto token = *await<Result<QString>>([&](auto done) { client->validAccessToken(true, done); });
        QVERIFY(token.ok());
        QCOMPARE(client->accessToken(), std::optional<QString>(token.value()));
        // The first is the sign-in above, the second the one made because the refresh was refused.
        // It takes the device id from the keychain, so the backend gives back the same user.
        QCOMPARE(m_backend->requests("/auth/anonymous").size(), 2);
        QCOMPARE(
            QJsonDocument::fromJson(m_backend->requests("/auth/anonymous").at(1).body)["deviceId"].toString(),
            QStringLiteral("DEVICE-7"));
        QCOMPARE(client->currentUser()->id, user);
    }

    void catalogFetch()
    {
        auto client = makeClient();
        ConsoleCapture console;
        const Catalog c = catalog(*client);
        QVERIFY(c.ok());
        QCOMPARE(c.value().models.textOnly.value(0).id, QStringLiteral("qwen3-1.7b-4bit"));
        // Shifting by 30 bits gives whole GiB, rounded down, as the header and the log line state
        // it.
        const QByteArray ram = QByteArray::number(SystemInfo::physicalMemoryBytes() >> 30);
        const RecordedRequest sent = m_backend->requests("/models/catalog").value(0);
        QCOMPARE(sent.method, QByteArray("GET"));
        QCOMPARE(sent.header("x-platform"), QByteArray("mac"));
        QCOMPARE(sent.header("x-ram-gb"), ram);
        QCOMPARE(sent.header("accept"), QByteArray("application/json"));
        // The catalog is fetched without signing in, so no token goes with it.
        QVERIFY(sent.header("authorization").isEmpty());
        QVERIFY(sent.header("content-type").isEmpty());
        QVERIFY(console.contains("[APIClient] Fetching model catalog (platform: mac, RAM: " + ram + "GB)"));

        // 17179869184 is 16 times 2^30 and gives 16; one byte less is no longer 16 whole GiB and
        // gives 15.
        QCOMPARE(APIClient::ramGB(17179869184ULL), 16u);
        QCOMPARE(APIClient::ramGB(17179869183ULL), 15u);

        // The catalog ignores the backend's message.
        m_backend->enqueue("/models/catalog", {503, j("{'message':'maintenance'}")});
        QCOMPARE(catalog(*client).error().description(), QStringLiteral("HTTP error: 503"));
        m_backend->enqueue("/models/catalog", {404, {}});
        QCOMPARE(catalog(*client).error().description(), QStringLiteral("HTTP error: 404"));
        m_backend->enqueue("/models/catalog",
                           {200, j("{'version':'1','updated':'u','models':{'vlm':[],'imageGen':[]}}")});
        // Only textOnly is missing from the models, and the path gives the nested key with dots.
        QCOMPARE(catalog(*client).error().decoding()->path, QStringLiteral("models.textOnly"));
        // An oversized answer is refused without being read whole.
        m_backend->enqueue("/models/catalog", {200, QByteArray(maxDocumentBytes + 4096, ' ')});
        QCOMPARE(catalog(*client).error().decoding()->path, QStringLiteral("(document)"));
        // ... as soon as it is past the limit, also when the server then stops sending.
        m_backend->enqueue("/models/catalog",
                           ScriptedAnswer::stalled("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                   QByteArray::number(2 * maxDocumentBytes) + "\r\n\r\n" +
                                                   QByteArray(maxDocumentBytes + 4096, ' ')));
        // Uses await directly because a client that waited for the rest of the body would not
        // finish. The result is checked before it is used.
        const auto stalled = await<Catalog>([&](auto done) { client->getModelCatalog(done); });
        QVERIFY(stalled && !stalled->ok());
        QCOMPARE(stalled->error().decoding()->path, QStringLiteral("(document)"));
    }

    void transportFailuresPassThrough()
    {
        auto client = makeClient();
        // Far below the 5000 ms of the delayed answer, so the client's own limit ends the call.
        client->setTransferTimeout(std::chrono::milliseconds(100));
        m_backend->enqueue("/auth/anonymous", ScriptedAnswer::delayed(5000));
        const AuthResult slow = signIn(*client);
        QVERIFY(slow.error().transport());
        QVERIFY(!client->isAuthenticated());

        // Nobody listening on the port.
        const QString closed = m_backend->baseURL();
        m_backend.reset();
        client->setBaseURL(closed);
        const Catalog refused = catalog(*client);
        QVERIFY(refused.error().transport());
        QVERIFY(!refused.error().description().isEmpty());
        m_backend = std::make_unique<FakeBackend>();
    }

    // An answer whose status line came but whose body did not arrive whole is
    // no success, whatever its status said.
    void answersCutShortAreFailures_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        // Announces 200 bytes while the rows send the 15 of {"version":"1"}. That text is valid
        // JSON by itself, so only the missing 185 bytes show that the answer was cut.
        const QByteArray head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n";
        QTest::newRow("connection closed") << ScriptedAnswer{0, {}, 0, head + "{\"version\":\"1\"}"};
        QTest::newRow("server stops sending") << ScriptedAnswer::stalled(head + "{\"version\":\"1\"}");
    }

    void answersCutShortAreFailures()
    {
        QFETCH(ScriptedAnswer, answer);
        auto client = makeClient();
        // Ends the row where the server goes quiet with the connection open; a closed connection
        // is noticed without it.
        client->setTransferTimeout(std::chrono::milliseconds(200));
        m_backend->enqueue("/models/catalog", answer);
        const auto r = *await<Result<QByteArray>>(
            [&](auto done) { client->request("GET", "/models/catalog", std::nullopt, false, done); });
        // The message is built even when the check passes, so value() is read only if there is
        // one.
        QVERIFY2(!r.ok(), r.ok() ? r.value().constData() : "");
        QVERIFY(r.error().transport());
    }

    // An answer that never ends is cut at the size limit however fast it comes,
    // and never held whole on the way.
    void endlessAnswersAreCutAtTheLimit_data() { addCallRows(); }

    void endlessAnswersAreCutAtTheLimit()
    {
        QFETCH(int, call);
        // A chunked answer announces no length, so the client cannot refuse it by its header and
        // has to count the bytes as they arrive.
        StreamingPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n",
                           StreamingPeer::Pace::flood, {}, 16 * maxDocumentBytes);
        QVERIFY(peer.start());
        auto client = makeClient();
        client->setBaseURL(QStringLiteral("http://127.0.0.1:%1").arg(peer.port()));
        const auto failure = failureOf(*client, call);
        // Fails both when the call succeeded and when it did not end, so a client that read on for
        // ever is caught here.
        QVERIFY(failure);
        QVERIFY2(failure->decoding(), qPrintable(failure->description()));
        // Going over the limit is reported as a document that could not be read, not as a
        // transport failure.
        QCOMPARE(failure->decoding()->path, QStringLiteral("(document)"));
        // What left the peer is what the client took in plus what the sockets hold
        // (a few MiB on loopback): the rest was never read.
        QVERIFY2(peer.bodyBytesWritten() <= 3 * maxDocumentBytes,
                 qPrintable(QString::number(peer.bodyBytesWritten())));
        QVERIFY(!client->isAuthenticated());
    }

    // A peer that keeps sending, one byte at a time, cannot hold a call for ever.
    void tricklingAnswersFailAsStalled_data() { addCallRows(); }

    void tricklingAnswersFailAsStalled()
    {
        QFETCH(int, call);
        // One byte every 200 ms is about 5 a second, so the announced 100000 bytes would take over
        // five hours. Each byte counts as progress, so a time-out on silence alone would not end
        // the call.
        StreamingPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100000\r\n\r\n",
                           StreamingPeer::Pace::trickle, std::chrono::milliseconds(200));
        QVERIFY(peer.start());
        auto client = makeClient();
        client->setBaseURL(QStringLiteral("http://127.0.0.1:%1").arg(peer.port()));
        // Asks for 1024 bytes within a second, where the peer manages about five.
        client->setLowSpeedLimit({1024, std::chrono::seconds(1)});
        const auto failure = failureOf(*client, call);
        QVERIFY(failure);
        QVERIFY2(failure->is(APIError::Kind::stalled), qPrintable(failure->description()));
        QCOMPARE(failure->description(),
                 QStringLiteral("The server stopped sending data. Please try again."));
        // Shows that the body had begun, so the call failed for its pace and not for want of an
        // answer.
        QVERIFY(peer.bodyBytesWritten() > 0);
        QVERIFY(!client->isAuthenticated());
    }

    void baseAddressRules_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("accepted"); // empty: refused
        QTest::newRow("https") << "https://api.example.com"
                               << "https://api.example.com";
        // The slash at the end is dropped and the rest of the path kept, so request paths that
        // begin with a slash can be appended.
        QTest::newRow("trailing slash") << "https://api.example.com/v1/"
                                        << "https://api.example.com/v1";
        // Plain http is accepted for the loopback addresses and localhost alone; elsewhere it
        // would carry the tokens unencrypted.
        QTest::newRow("loopback v4") << "http://127.0.0.1:8080"
                                     << "http://127.0.0.1:8080";
        QTest::newRow("loopback v6") << "http://[::1]:9"
                                     << "http://[::1]:9";
        QTest::newRow("localhost") << "http://localhost:9"
                                   << "http://localhost:9";
        QTest::newRow("plain http elsewhere") << "http://api.example.com"
                                              << "";
        // Begins like the loopback address but is an ordinary host name, so the whole host must be
        // compared and not its start.
        QTest::newRow("look-alike host") << "http://127.0.0.1.example.com"
                                         << "";
        QTest::newRow("other scheme") << "ftp://api.example.com"
                                      << "";
        // Refused for the user and password alone, as the scheme and host are those of the
        // accepted first row.
        QTest::newRow("credentials") << "https://user:pw@api.example.com"
                                     << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void baseAddressRules()
    {
        QFETCH(QString, url);
        QFETCH(QString, accepted);
        QCOMPARE(APIClient::acceptedBaseURL(url).value_or(QString()), accepted);
    }

    void addressFromTheEnvironment()
    {
        // Set before the client is made, because the address is taken from the environment at that
        // point and setBaseURL() is not called here.
        qputenv("QUORLIN_API_BASE_URL", m_backend->baseURL().toUtf8());
        APIClient fromEnvironment(*m_keychain);
        QCOMPARE(fromEnvironment.baseURL(), m_backend->baseURL());
        QVERIFY(catalog(fromEnvironment).ok());

        // A refused address sends nothing.
        qputenv("QUORLIN_API_BASE_URL", "http://backend.example.com");
        ConsoleCapture console;
        APIClient refused(*m_keychain);
        // The client has its address by now, so the variable can go at once and does not reach
        // clients made later in this process.
        qunsetenv("QUORLIN_API_BASE_URL");
        QVERIFY(refused.baseURL().isEmpty());
        // The refusal leaves exactly one line on the console, and the calls below then fail with
        // invalidURL.
        QCOMPARE(console.lines().size(), 1);
        QVERIFY(signIn(refused).error().is(APIError::Kind::invalidURL));
        QVERIFY(catalog(refused).error().is(APIError::Kind::invalidURL));
        // The one request is the catalog fetch of the first client; neither call on the refused
        // one reached the backend.
        QCOMPARE(m_backend->requests().size(), 1);
    }
};

// Runs the tests on a QCoreApplication, whose event loop the network calls need, without a
// display. The moc include after it is needed because the Q_OBJECT class is declared in a source
// file.
QTEST_GUILESS_MAIN(APIClientTest)
#include "APIClientTest.moc"
