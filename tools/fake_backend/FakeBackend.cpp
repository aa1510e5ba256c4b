/*
 * A small HTTP server for tests, driven by the Qt event loop. Bytes gather per socket in m_pending
 * until onReadyRead has a whole request; handle records it and gets an answer, from the path's
 * script if one is queued and from usualAnswer otherwise. The answer is written at once, after a
 * delay, or when release is called. Scripts must be queued before the request arrives, because the
 * answer is chosen on arrival. Tokens, users and events live in memory only.
 */
#include "FakeBackend.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

namespace {

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

ScriptedAnswer error(int status, const QString& message)
{
    return {status, json({{"message", message}}), 0, {}};
}

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// 8 MiB for the headers and body together; onReadyRead aborts a connection that goes over it.
constexpr qsizetype maxRequestBytes = 8 * 1024 * 1024;

} // namespace

FakeBackend::FakeBackend(QObject* parent)
    : QObject(parent), m_server(new QTcpServer(this)), m_catalog(defaultCatalog())
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the loop takes them until none
        // is left.
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            m_pending.insert(socket, {});
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // The buffer goes before the socket does, so m_pending keeps no key to a deleted
                // object. Deletion is deferred because the socket is still emitting this signal.
                m_pending.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

FakeBackend::~FakeBackend() = default;

bool FakeBackend::start()
{
    // Port 0 lets the system pick a free one, so port() and baseURL() are of use only after this
    // has succeeded.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeBackend::port() const
{
    return m_server->serverPort();
}

QString FakeBackend::baseURL() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeBackend::enqueue(const QString& path, const ScriptedAnswer& answer)
{
    m_script[path].append(answer);
}

void FakeBackend::setCatalog(const QByteArray& json)
{
    m_catalog = json;
}

void FakeBackend::release(const QString& path)
{
    // The whole list is taken out first and answers for other paths are put back in order. write()
    // emits a signal, and a slot that changes m_held then does not disturb the list being walked.
    // An answer whose client has gone is dropped.
    const QList<HeldAnswer> held = std::exchange(m_held, {});
    for (const HeldAnswer& h : held) {
        if (h.path != path)
            m_held.append(h);
        else if (h.socket)
            write(h.socket, h.path, h.answer);
    }
}

void FakeBackend::expireAccessTokens()
{
    // A forgotten token is refused just like an expired one, since usualAnswer looks tokens up
    // here.
    m_accessTokens.clear();
}

void FakeBackend::expireRefreshTokens()
{
    m_refreshTokens.clear();
}

QList<RecordedRequest> FakeBackend::requests(const QString& path) const
{
    QList<RecordedRequest> out;
    for (const RecordedRequest& r : m_requests)
        if (r.path == path)
            out.append(r);
    return out;
}

void FakeBackend::onReadyRead(QTcpSocket* socket)
{
    // A request may arrive in several pieces, so each call adds to what the socket sent before and
    // parses from the start again.
    QByteArray& buffer = m_pending[socket];
    buffer += socket->readAll();
    if (buffer.size() > maxRequestBytes) {
        socket->abort();
        return;
    }
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    // A request line has a method, a target and a version, as in "GET /models/catalog HTTP/1.1".
    if (start.size() < 3) {
        socket->abort();
        return;
    }
    RecordedRequest request;
    request.method = start[0];
    // The target is kept whole, so a query string would be part of the path that scripts and
    // recorded requests are matched by.
    request.path = QString::fromUtf8(start[1]);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Skips lines with no colon or no name. Names are stored in lower case to match header(),
        // and a repeated header keeps its last value.
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    // A missing or unreadable length gives 0, so the request counts as having no body.
    const qsizetype length = request.header("content-length").toLongLong();
    // The 4 is the blank line "\r\n\r\n". With headerEnd at 120 and a length of 30, the request is
    // complete at 154 bytes.
    if (buffer.size() < headerEnd + 4 + length)
        return; // the body is still arriving
    request.body = buffer.mid(headerEnd + 4, length);
    // Must come before handle(): answering can close the socket and remove its m_pending entry,
    // which would leave `buffer` dangling.
    buffer.clear();
    handle(socket, request);
}

QString FakeBackend::bearer(const RecordedRequest& request) const
{
    const QByteArray value = request.header("authorization");
    if (!value.startsWith("Bearer "))
        return {};
    // Drops the 7 characters of "Bearer ". Without that exact prefix the result is empty, which
    // matches no issued token.
    return QString::fromUtf8(value.mid(7));
}

ScriptedAnswer FakeBackend::issueTokens(const QString& userId)
{
    // One counter numbers both tokens, so the first pair is access-1 and refresh-1 and no name is
    // given out twice.
    ++m_issued;
    const QString access = QStringLiteral("access-%1").arg(m_issued);
    const QString refresh = QStringLiteral("refresh-%1").arg(m_issued);
    // A lifetime of 60 expires a minute from now; 0 leaves the date invalid, which the telemetry
    // check reads as no limit.
    const QDateTime expires = m_accessTokenLifetime > 0
                                  ? QDateTime::currentDateTimeUtc().addSecs(m_accessTokenLifetime)
                                  : QDateTime();
    m_accessTokens.insert(access, {userId, expires});
    m_refreshTokens.insert(refresh, userId);
    return {200,
            json({{"accessToken", access}, {"refreshToken", refresh}, {"user", QJsonObject{{"id", userId}}}}),
            0,
            {}};
}

ScriptedAnswer FakeBackend::answerFor(const RecordedRequest& request)
{
    auto scripted = m_script.find(request.path);
    if (scripted == m_script.end() || scripted->isEmpty())
        return usualAnswer(request);
    // Taken off the queue, so each scripted answer serves one request.
    const ScriptedAnswer next = scripted->takeFirst();
    if (next.status != 0 || !next.rawResponse.isEmpty())
        return next;
    // Status 0 with no raw response asks for the usual answer, late or held. It is worked out now,
    // so tokens are issued and events stored on arrival, not when the answer is written.
    ScriptedAnswer usual = usualAnswer(request);
    usual.delayMs = next.delayMs;
    usual.isHeld = next.isHeld;
    return usual;
}

ScriptedAnswer FakeBackend::usualAnswer(const RecordedRequest& request)
{
    // A body that is not a JSON object becomes an empty object, so the field checks below refuse
    // it with 400.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    if (request.method == "POST" && request.path == QLatin1String("/auth/anonymous")) {
        const QJsonValue device = body.value("deviceId");
        if (!device.isString() || !body.value("platform").isString())
            return error(400, QStringLiteral("deviceId and platform are required"));
        // The lookup inserts the new device at once, so size() already counts it and the first
        // user is user-1. A known device keeps its user id.
        QString& user = m_users[device.toString()];
        if (user.isEmpty())
            user = QStringLiteral("user-%1").arg(m_users.size());
        return issueTokens(user);
    }
    if (request.method == "POST" && request.path == QLatin1String("/auth/refresh")) {
        const QString token = bearer(request);
        if (!m_refreshTokens.contains(token))
            return error(401, QStringLiteral("Refresh token expired"));
        // take() removes the token, so a refresh token works once and a second use gets 401.
        const QString user = m_refreshTokens.take(token);
        return issueTokens(user);
    }
    if (request.method == "GET" && request.path == QLatin1String("/models/catalog"))
        return {200, m_catalog, 0, {}};
    if (request.method == "POST" && request.path == QLatin1String("/telemetry/batch")) {
        const auto token = m_accessTokens.constFind(bearer(request));
        // The token is checked before the body, so a bad batch with a bad token gets 401, not 400.
        if (token == m_accessTokens.constEnd() ||
            (token->expires.isValid() && QDateTime::currentDateTimeUtc() >= token->expires))
            return error(401, QStringLiteral("Invalid token"));
        const QJsonValue events = body.value("events");
        if (!events.isArray())
            return error(400, QStringLiteral("events must be an array"));
        for (const QJsonValue& e : events.toArray())
            m_events.append(e);
        const qsizetype n = events.toArray().size();
        return {200, json({{"received", n}, {"processed", n}}), 0, {}};
    }
    // Also reached by a known path with another method, such as GET on /auth/refresh.
    return error(404, QStringLiteral("Not found"));
}

void FakeBackend::handle(QTcpSocket* socket, const RecordedRequest& request)
{
    // Recorded before an answer is chosen, so requests that meet a scripted failure are listed
    // too.
    m_requests.append(request);
    const ScriptedAnswer answer = answerFor(request);
    if (answer.isHeld) {
        m_held.append({socket, request.path, answer});
    } else if (answer.delayMs > 0) {
        // With the socket as context, the timer does nothing if the socket has been destroyed in
        // the meantime.
        QTimer::singleShot(answer.delayMs, socket,
                           [this, socket, path = request.path, answer] { write(socket, path, answer); });
    } else {
        write(socket, request.path, answer);
    }
}

void FakeBackend::write(QTcpSocket* socket, const QString& path, const ScriptedAnswer& answer)
{
    if (!answer.rawResponse.isEmpty()) {
        socket->write(answer.rawResponse);
    } else {
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason(answer.status) + "\r\n";
        if (!answer.body.isEmpty())
            head += "Content-Type: application/json\r\n";
        // The length counts bytes of the encoded body. Each answer announces the close, so a
        // client needs a new connection for its next request.
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
        socket->write(head + answer.body);
    }
    // Data still waiting in the socket is sent before it closes. When kept open, the client is
    // left waiting for more.
    if (!answer.keepOpen)
        socket->disconnectFromHost();
    emit answered(path);
}

QByteArray FakeBackend::defaultCatalog()
{
    // The "isDefault" key is added only when true, so other models would lack it altogether.
    auto model = [](const char* id, const char* name, const char* hf, double size, int ram, bool isDefault) {
        QJsonObject m{{"id", id},
                      {"name", name},
                      {"type", "chat"},
                      {"huggingFaceId", hf},
                      {"description", QStringLiteral("%1 for local chat").arg(name)},
                      {"sizeGB", size},
                      {"minRAM", ram},
                      {"contextLength", 32768},
                      {"platforms", QJsonArray{"mac"}},
                      {"capabilities", QJsonArray{"chat"}}};
        if (isDefault)
            m.insert("isDefault", true);
        return m;
    };
    // The recommended id must match a listed model's id. The other two groups are present but
    // empty.
    const QJsonObject catalog{
        {"version", "1.0.0"},
        {"updated", "2026-01-01"},
        {"deviceProfile", QJsonObject{{"platform", "mac"}, {"ramGB", 16}, {"category", "standard"}}},
        {"recommended", QJsonObject{{"primary", "qwen3-1.7b-4bit"}}},
        {"models", QJsonObject{{"vlm", QJsonArray{}},
                               {"textOnly", QJsonArray{model("qwen3-1.7b-4bit", "Qwen3 1.7B",
                                                             "mlx-community/Qwen3-1.7B-4bit", 0.9, 4, true)}},
                               {"imageGen", QJsonArray{}}}}};
    return json(catalog);
}
