#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class QTcpServer;
class QTcpSocket;

// One request as the fake backend received it.
struct RecordedRequest {
    QByteArray method;
    QString path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

// An answer a test scripts for the next request to a path.
struct ScriptedAnswer {
    ScriptedAnswer(int status = 200, QByteArray body = {}, int delayMs = 0, QByteArray rawResponse = {})
        : status(status), body(std::move(body)), delayMs(delayMs), rawResponse(std::move(rawResponse))
    {
    }

    // The backend's usual answer, sent `ms` late (a slow server).
    static ScriptedAnswer delayed(int ms) { return {0, {}, ms}; }
    // The backend's usual answer, held back until the test calls FakeBackend::release.
    static ScriptedAnswer held()
    {
        ScriptedAnswer a;
        a.status = 0;
        a.isHeld = true;
        return a;
    }
    // `raw` written as it stands, then the connection stays open (a server that stops mid-answer).
    static ScriptedAnswer stalled(QByteArray raw)
    {
        ScriptedAnswer a{0, {}, 0, std::move(raw)};
        a.keepOpen = true;
        return a;
    }

    int status = 200; // 0 with no raw response: the usual answer
    QByteArray body;
    int delayMs = 0;        // answer this late (slow server)
    QByteArray rawResponse; // when set, written as it stands instead of an HTTP answer
    bool isHeld = false;    // written only on FakeBackend::release
    bool keepOpen = false;  // the connection is not closed after the answer
};

// The makers' backend on 127.0.0.1 and a free port: POST /auth/anonymous,
// POST /auth/refresh, GET /models/catalog, POST /telemetry/batch. It issues
// tokens, refuses unknown or expired ones with 401, records every request and
// every telemetry event, and answers scripted failures first when a test
// queued some.
class FakeBackend : public QObject {
    Q_OBJECT
public:
    explicit FakeBackend(QObject* parent = nullptr);
    ~FakeBackend() override;

    bool start();
    quint16 port() const;
    QString baseURL() const; // "http://127.0.0.1:<port>"

    // Answers the next request to `path` with `answer` (queued in order).
    void enqueue(const QString& path, const ScriptedAnswer& answer);
    void setCatalog(const QByteArray& json);
    // Writes the answers held back for `path`, in arrival order.
    void release(const QString& path);
    // Every access (or refresh) token issued so far is refused from now on.
    void expireAccessTokens();
    // Access tokens issued from now on are refused once `seconds` of wall-clock
    // time have passed (0: they last until expired by hand).
    void setAccessTokenLifetime(int seconds) { m_accessTokenLifetime = seconds; }
    void expireRefreshTokens();

    QList<RecordedRequest> requests() const { return m_requests; }
    QList<RecordedRequest> requests(const QString& path) const;
    // The telemetry events accepted so far, in arrival order.
    QJsonArray receivedEvents() const { return m_events; }
    // The user id the backend gave to `deviceId` (empty when it never signed in).
    QString userIdFor(const QString& deviceId) const { return m_users.value(deviceId); }

    static QByteArray defaultCatalog();

signals:
    // Emitted after an answer to `path` has been written.
    void answered(const QString& path);

private:
    struct Connection;
    void onReadyRead(QTcpSocket* socket);
    void handle(QTcpSocket* socket, const RecordedRequest& request);
    ScriptedAnswer answerFor(const RecordedRequest& request);
    ScriptedAnswer usualAnswer(const RecordedRequest& request);
    ScriptedAnswer issueTokens(const QString& userId);
    void write(QTcpSocket* socket, const QString& path, const ScriptedAnswer& answer);
    QString bearer(const RecordedRequest& request) const;

    QTcpServer* m_server;
    QHash<QTcpSocket*, QByteArray> m_pending;
    struct HeldAnswer {
        QPointer<QTcpSocket> socket;
        QString path;
        ScriptedAnswer answer;
    };
    QList<HeldAnswer> m_held;
    QHash<QString, QList<ScriptedAnswer>> m_script;
    QList<RecordedRequest> m_requests;
    QJsonArray m_events;
    QByteArray m_catalog;
    QHash<QString, QString> m_users; // device id -> user id
    struct AccessToken {
        QString userId;
        QDateTime expires; // invalid: no limit
    };
    QHash<QString, AccessToken> m_accessTokens;
    QHash<QString, QString> m_refreshTokens; // token -> user id
    int m_issued = 0;
    int m_accessTokenLifetime = 0;
};
