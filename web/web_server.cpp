/*
 * HTTP and WebSocket front end over the station controller: serves the bundled UI files, a JSON
 * API and a live feed at /api/live. Each request is copied into a shared Call, sent by route to a
 * handler and answered once. Handlers that wait keep the Call alive: password checks on a thread
 * pool, output switches until the controller reports their result, history reads until their rows
 * arrive. authorise checks the session cookie, the X-CSRF-Token header on changing methods and the
 * role. Controller, alarm and registry signals only mark stations and alarms dirty; a timer calls
 * sendLive, which sends one delta to all live clients.
 */
#include "web_server.h"

#include "alarms/alarm_engine.h"
#include "controller/station_controller.h"
#include "controller/station_key.h"
#include "controller/station_link.h"
#include "history/history_backend.h"
#include "registry/station_registry.h"
#include "terminal/term_kind.h"

#include <QDateTime>
#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

// The category under which logins, registry edits, acknowledgements and dropped live clients are
// logged.
Q_LOGGING_CATEGORY(lcWeb, "brantle.web")

namespace web {

using Status = QHttpServerResponder::StatusCode;

// One request being answered. The responder may outlive handleRequest (a
// switch waits for its outcome, a history read for its rows); the socket
// may go before that, and then the answer is dropped (the responder only
// keeps the socket's address and never touches it when destroyed).
struct WebServer::Call {
    // Everything the handlers need is copied out of the request here, so a Call can outlive the
    // request object.
    QHttpServerRequest::Method method;
    QString path;
    QUrlQuery query;
    QByteArray body;
    QString peer;
    QByteArray cookieToken;
    QByteArray csrf;
    // The QPointer becomes null when the connection is destroyed, which is how answer knows to
    // drop its reply.
    QPointer<QTcpSocket> socket;
    std::unique_ptr<QHttpServerResponder> responder;
    // Makes the first answer final: a second one, such as the stopping error after a result, does
    // nothing.
    bool answered = false;
    QString user;

    // The Call is marked answered before the socket is checked, so a lost connection still counts
    // as answered. Every reply carries the same hardening headers, followed by any extra headers
    // such as Set-Cookie or Retry-After.
    void answer(int status, const QByteArray& body, const QByteArray& type,
                const QList<QPair<QByteArray, QByteArray>>& extra = {}) {
        if (answered)
            return;
        answered = true;
        if (!socket)
            return;
        QHttpServerResponder& r = *responder;
        r.writeStatusLine(Status(status));
        r.writeHeader("Content-Type", type);
        // Status, headers and body are written separately here, so the length is sent explicitly.
        r.writeHeader("Content-Length", QByteArray::number(body.size()));
        r.writeHeader("X-Content-Type-Options", "nosniff");
        r.writeHeader("X-Frame-Options", "DENY");
        r.writeHeader("Referrer-Policy", "no-referrer");
        r.writeHeader("Cache-Control", "no-store");
        r.writeHeader("Content-Security-Policy",
                      "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        for (const auto& [k, v] : extra)
            r.writeHeader(k, v);
        r.writeBody(body);
    }
    void json(int status, const QJsonObject& object,
              const QList<QPair<QByteArray, QByteArray>>& extra = {}) {
        answer(status, QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json",
               extra);
    }
    void error(int status, const QString& reason) {
        // Every error is the JSON object {"error": reason}.
        json(status, QJsonObject{{QStringLiteral("error"), reason}});
    }
};

// One open /api/live connection and the name of the user whose session opened it.
struct WebServer::LiveClient {
    std::unique_ptr<QWebSocket> socket;
    QString user;
    // What it may have unread before it is dropped: its first message
    // (every station, megabytes with a big fleet) and 8 MB more.
    qint64 allowance = 8 * 1024 * 1024;
};

namespace {

// Zero or a negative value means "never" and becomes an empty string rather than the epoch.
QString isoTime(qint64 ms) {
    return ms > 0 ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs)
                  : QString();
}

// One character per channel. For example, values {1, 0, 0, 5} with qualities {Fresh, Unknown,
// Fresh, Fresh} give "1?01": unknown quality shows '?' whatever the value, and any nonzero value
// is '1'.
QString levels(const std::array<std::int32_t, 4>& values, const std::array<TValueQuality, 4>& q) {
    QString text;
    for (int i = 0; i < 4; ++i)
        text += q[std::size_t(i)] == TValueQuality::Unknown
                    ? u'?'
                    : (values[std::size_t(i)] ? u'1' : u'0');
    return text;
}

QString qualityName(TValueQuality q) {
    switch (q) {
    case TValueQuality::Unknown:
        return QStringLiteral("unknown");
    case TValueQuality::Fresh:
        return QStringLiteral("fresh");
    case TValueQuality::Stale:
        return QStringLiteral("stale");
    case TValueQuality::Failed:
        return QStringLiteral("failed");
    }
    // A value outside the four cases gives an empty name.
    return {};
}

QJsonArray qualities(const std::array<TValueQuality, 4>& q) {
    QJsonArray a;
    for (TValueQuality v : q)
        a.append(qualityName(v));
    return a;
}

// The first cookie whose trimmed part starts with name and '=' wins. For example, "x=1; s=abc"
// with name s gives "abc". A cookie whose name only starts with the name, such as "ss=…", does not
// match, because the '=' is part of the prefix.
QByteArray cookieValue(const QByteArray& header, const QByteArray& name) {
    for (const QByteArray& part : header.split(';')) {
        const QByteArray p = part.trimmed();
        if (p.startsWith(name + '='))
            return p.mid(name.size() + 1);
    }
    return {};
}

// Station bytes as the terminal's text rendering shows them: printable
// ASCII as it is, every other byte as <#XX>.
QString renderBytes(const char* data, int count) {
    QString text;
    for (int i = 0; i < count; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b >= 0x20 && b < 0x7f)
            text += QChar(char16_t(b));
        else
            text += QStringLiteral("<#%1>").arg(b, 2, 16, QChar(u'0')).toUpper();
    }
    return text;
}

// A time given as milliseconds since the epoch or as ISO 8601.
std::optional<qint64> parseTime(const QString& text) {
    bool ok = false;
    // Whole numbers are tried first and taken as milliseconds, negative ones too. Empty text fails
    // both parses.
    const qint64 ms = text.toLongLong(&ok);
    if (ok)
        return ms;
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (t.isValid())
        return t.toMSecsSinceEpoch();
    return std::nullopt;
}

// Name of the cookie that carries the session token. Login sets it, logout clears it, and requests
// and WebSocket handshakes read it.
constexpr char SessionCookie[] = "brantle_session";

} // namespace

QJsonObject WebServer::StationJson(const TStationSnapshot& s, const StationExtras& extras) {
    // A snapshot flagged Left describes a station that has gone, and is shown as not connected.
    const bool connected = !(s.changed & TStationSnapshot::Left);
    // The station list names a station by its identity, or else by its host.
    QString name = extras.nameByIdentityKey.value(s.key);
    // The host map is used only for keys without an identity. The host is everything after the
    // first '_': for example, key "3_a-b" looks up "a-b". Without any name the key itself is
    // shown.
    if (name.isEmpty() && station_key::IdentityOf(s.key).isEmpty())
        name = extras.nameByHost.value(s.key.section(u'_', 1));
    return QJsonObject{
        {QStringLiteral("id"), qint64(s.id)},
        {QStringLiteral("key"), s.key},
        {QStringLiteral("name"), name.isEmpty() ? s.key : name},
        {QStringLiteral("address"), s.address},
        {QStringLiteral("number"), s.number},
        {QStringLiteral("connected"), connected},
        {QStringLiteral("since"), isoTime(s.connectedSince)},
        {QStringLiteral("inputs"), levels(s.inputs, s.inputQuality)},
        {QStringLiteral("outputs"), levels(s.outputs, s.outputQuality)},
        {QStringLiteral("inputQuality"), qualities(s.inputQuality)},
        {QStringLiteral("outputQuality"), qualities(s.outputQuality)},
        {QStringLiteral("inputsReadAt"), isoTime(s.inputsReadAt)},
        {QStringLiteral("outputsReadAt"), isoTime(s.outputsReadAt)},
        {QStringLiteral("link"),
         QJsonObject{{QStringLiteral("bytesIn"), qint64(s.bytesIn)},
                     {QStringLiteral("bytesOut"), qint64(s.bytesOut)},
                     {QStringLiteral("requests"), qint64(s.requestsSent)},
                     {QStringLiteral("validReplies"), qint64(s.validReplies)},
                     {QStringLiteral("badFrames"), qint64(s.badFrames)},
                     {QStringLiteral("lateReplies"), qint64(s.lateReplies)},
                     {QStringLiteral("timeouts"), qint64(s.timeouts)},
                     {QStringLiteral("lastRttMs"), qint64(s.lastRttMs)},
                     {QStringLiteral("meanRttMs"), s.meanRttMs},
                     {QStringLiteral("maxRttMs"), qint64(s.maxRttMs)},
                     {QStringLiteral("lastReplyAt"), isoTime(s.lastReplyAt)}}},
        {QStringLiteral("alarms"), extras.alarmsByKey.value(s.key)},
    };
}

QJsonObject WebServer::AlarmJson(const alarms::Alarm& a) {
    // An alarm's id is key/element. The element never holds a slash, which is why alarm() and
    // sendLive split ids at the last one.
    QJsonObject o{
        {QStringLiteral("id"), a.key + u'/' + a.element},
        {QStringLiteral("key"), a.key},
        {QStringLiteral("element"), a.element},
        {QStringLiteral("station"), a.station.isEmpty() ? a.key : a.station},
        {QStringLiteral("text"), a.text},
        {QStringLiteral("priority"), a.priority},
        {QStringLiteral("state"), alarms::StateName(a.state)},
        {QStringLiteral("active"), a.active},
        {QStringLiteral("raised"), isoTime(a.raisedAt)},
        {QStringLiteral("acknowledged"), isoTime(a.acknowledgedAt)},
        {QStringLiteral("changed"), isoTime(a.changedAt)},
        {QStringLiteral("by"), a.by},
    };
    // The shelving fields appear only while an alarm is shelved.
    if (a.state == alarms::AlarmState::Shelved) {
        o.insert(QStringLiteral("shelvedUntil"), isoTime(a.shelvedUntil));
        o.insert(QStringLiteral("shelvedWhy"), a.shelvedWhy);
    }
    return o;
}

QJsonObject WebServer::SummaryJson(const alarms::AlarmSummary& summary) {
    QJsonObject byState;
    for (std::size_t i = 0; i < summary.byState.size(); ++i)
        byState.insert(alarms::StateName(alarms::AlarmState(i)), summary.byState[i]);
    QJsonArray byPriority;
    int standing = 0;
    // standing is the sum over all priorities. For example, counts [2, 0, 1] give standing 3.
    for (int n : summary.standingByPriority) {
        byPriority.append(n);
        standing += n;
    }
    const auto count = [&summary](alarms::AlarmState s) { return summary.byState[std::size_t(s)]; };
    return QJsonObject{
        {QStringLiteral("byState"), byState},
        {QStringLiteral("standingByPriority"), byPriority},
        {QStringLiteral("standing"), standing},
        // What still waits for someone: raised, or gone before anybody saw it.
        {QStringLiteral("unacknowledged"), count(alarms::AlarmState::Unacknowledged) +
                                               count(alarms::AlarmState::ReturnedUnacknowledged)},
    };
}

WebServer::WebServer(TStationController* controller, history::HistoryQuery* history,
                     const WebOptions& options, QObject* parent)
    : QAbstractHttpServer(parent), m_controller(controller), m_history(history), m_options(options),
      m_throttle(options.LoginDelayMs, [] { return QDateTime::currentMSecsSinceEpoch(); }),
      m_sessions(options.SessionIdleMs, [] { return QDateTime::currentMSecsSinceEpoch(); }),
      m_hashing(std::make_unique<QThreadPool>()) {
    // At most two password hashes run at once. Further logins wait in the pool's queue.
    m_hashing->setMaxThreadCount(2);
    connect(controller, &TStationController::commandResult, this, &WebServer::onCommandResult);
    connect(controller, &TStationController::stationChanged, this, &WebServer::onStationChanged);
    // Stations connected before this server was made are indexed now, since their stationChanged
    // may already have been sent.
    for (TStationLink* link : controller->Stations())
        indexKey(link->Id(), link->StationKey());
    // Traffic lines start with "- " for bytes sent. Text of any other kind is stored as it
    // arrives, without a prefix.
    connect(controller, &TStationController::terminalText, this,
            [this](TStationLink* station, const QString& text, int kind) {
                // Sent frames come as text too; shown as the bytes they are.
                if (kind == tkSent || kind == tkSentText) {
                    // Latin-1 turns each character back into one byte, so renderBytes shows the
                    // frame as the bytes it held.
                    const QByteArray bytes = text.toLatin1();
                    onTraffic(station, QStringLiteral("- ") +
                                           renderBytes(bytes.constData(), int(bytes.size())));
                } else {
                    onTraffic(station, text);
                }
            });
    connect(controller, &TStationController::terminalData, this,
            [this](TStationLink* station, const char* data, int count, int kind) {
                // Raw data of the sent kinds is prefixed "- ". Everything else is prefixed "+ " as
                // received.
                const bool sent = kind == tkSent || kind == tkSentHex || kind == tkSentText;
                onTraffic(station, (sent ? QStringLiteral("- ") : QStringLiteral("+ ")) +
                                       renderBytes(data, count));
            });
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &WebServer::onWebSocket);
    // The timer is only started by Start, so no deltas are sent before the server is listening.
    m_liveTimer = new QTimer(this);
    m_liveTimer->setInterval(LiveIntervalMs);
    connect(m_liveTimer, &QTimer::timeout, this, &WebServer::sendLive);
}

WebServer::~WebServer() {
    // Password checks still running post to this object through a QPointer.
    m_hashing->waitForDone();
    // A live socket says it disconnected while it is destroyed, and the
    // handler would then erase it from the list being destroyed.
    for (const auto& client : m_live)
        disconnect(client->socket.get(), nullptr, this, nullptr);
    // Safe to clear only after the disconnects above, since each socket is destroyed here.
    m_live.clear();
    // Switches still waiting for their results get 503, instead of their connections being left
    // with no reply.
    for (const std::shared_ptr<Call>& call : std::as_const(m_switching))
        call->error(503, QStringLiteral("the server is stopping"));
}

void WebServer::SetStations(registry::StationRegistry* stations, alarms::AlarmEngine* engine) {
    m_registry = stations;
    m_alarms = engine;
    if (engine) {
        connect(engine, &alarms::AlarmEngine::alarmChanged, this,
                [this](const alarms::AlarmEvent& event) {
                    // Changes are only collected while someone watches. With no live client there
                    // is nobody to send a delta to.
                    if (m_live.empty())
                        return;
                    // The alarm id is kept so sendLive sends the alarm again, and its key so the
                    // station's row, which embeds its alarms, is sent again too.
                    m_dirtyAlarms.insert(event.alarm.key + u'/' + event.alarm.element);
                    m_dirtyAlarmKeys.insert(event.alarm.key);
                });
        connect(engine, &alarms::AlarmEngine::summaryChanged, this, [this] {
            if (!m_live.empty())
                m_summaryDirty = true;
        });
    }
    if (stations)
        // Names come from the list: every station's row may read differently.
        connect(stations, &registry::StationRegistry::changed, this, [this] {
            if (m_live.empty() || !m_controller)
                return;
            for (TStationLink* link : m_controller->Stations())
                m_dirty.insert(link->Id());
        });
}

// Builds the station names from the registry and the standing alarms of each key. A null onlyKeys
// means the alarms of every key; otherwise only the alarms of those keys are collected.
WebServer::StationExtras WebServer::extras(const QSet<QString>* onlyKeys) const {
    StationExtras e;
    if (m_registry)
        for (const registry::Entry& entry : m_registry->Current().entries) {
            // Entries without a name add nothing. Their stations fall back to their key in
            // StationJson.
            if (entry.name.isEmpty())
                continue;
            // An entry with an id is matched by identity. Only entries without one are matched by
            // host.
            if (!entry.id.isEmpty())
                e.nameByIdentityKey.insert(station_key::Identity(entry.id), entry.name);
            else if (!entry.address.isEmpty())
                e.nameByHost.insert(station_key::Host(entry.address), entry.name);
        }
    if (m_alarms)
        for (const alarms::Alarm& a : m_alarms->Alarms())
            if (alarms::IsStanding(a.state) && (!onlyKeys || onlyKeys->contains(a.key)))
                e.alarmsByKey[a.key].append(AlarmJson(a));
    return e;
}

// Unlike the per-station alarms, this list also holds shelved alarms.
QJsonArray WebServer::alarmArray() const {
    QJsonArray list;
    if (m_alarms)
        for (const alarms::Alarm& a : m_alarms->Alarms())
            if (alarms::IsStanding(a.state) || a.state == alarms::AlarmState::Shelved)
                list.append(AlarmJson(a));
    return list;
}

// Steps in order: the option check, the users file, the certificate and key, then listen. The
// first failure writes error and stops. An empty users file only adds a note, since nobody can log
// in yet but the server still runs.
bool WebServer::Start(QString* error, QStringList* notes) {
    const QString problem = CheckWebOptions(m_options);
    if (!problem.isEmpty()) {
        *error = problem;
        return false;
    }
    const QString usersFile =
        m_options.UsersFile.isEmpty() ? DefaultUsersFile() : m_options.UsersFile;
    QString usersError;
    if (!m_users.Load(usersFile, &usersError)) {
        *error = QStringLiteral("Web users: ") + usersError;
        return false;
    }
    if (m_users.Count() == 0)
        notes->append(QStringLiteral("Web server: no users in %1 yet; add one with brantle "
                                     "--add-user NAME --role admin --users %1")
                          .arg(usersFile));
    if (!m_options.CertFile.isEmpty()) {
        // Only the first certificate found in the file is passed to sslSetup.
        const QList<QSslCertificate> certs = QSslCertificate::fromPath(m_options.CertFile);
        QFile keyFile(m_options.KeyFile);
        if (certs.isEmpty()) {
            *error =
                QStringLiteral("--web-cert %1 holds no PEM certificate").arg(m_options.CertFile);
            return false;
        }
        if (!keyFile.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("--web-key %1 cannot be read: %2")
                         .arg(m_options.KeyFile, keyFile.errorString());
            return false;
        }
        const QByteArray pem = keyFile.readAll();
        // The key is read as RSA first, then as EC. Any other key type is refused.
        QSslKey key(pem, QSsl::Rsa);
        if (key.isNull())
            key = QSslKey(pem, QSsl::Ec);
        if (key.isNull()) {
            *error =
                QStringLiteral("--web-key %1 holds no PEM RSA or EC key").arg(m_options.KeyFile);
            return false;
        }
        sslSetup(certs.first(), key);
        m_secure = true;
    }
    const Endpoint at = *ParseEndpoint(m_options.Address);
    // listen returns the port it bound, the one the system chose when port 0 was asked for. Zero
    // means it failed.
    m_port = listen(at.address, at.port);
    if (m_port == 0) {
        *error =
            QStringLiteral("Web server on %1 FAILED: cannot listen there.").arg(m_options.Address);
        return false;
    }
    const QString host = at.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + at.address.toString() + u']'
                             : at.address.toString();
    // The listening note goes first, before any note about the users file.
    notes->prepend(QStringLiteral("Web server listening on %1://%2:%3/")
                       .arg(m_secure ? QStringLiteral("https") : QStringLiteral("http"), host)
                       .arg(m_port));
    m_liveTimer->start();
    return true;
}

// Builds a Call so that even this 404 carries the usual headers and JSON body.
void WebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    auto call = std::make_shared<Call>();
    call->socket = socket;
    call->responder = std::make_unique<QHttpServerResponder>(makeResponder(request, socket));
    call->error(404, QStringLiteral("no such resource"));
}

// Always returns true: every other request is answered through its Call, now or later.
bool WebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    // Taken without an answer: the base class then hands the connection to
    // newWebSocketConnection, where the session is checked.
    if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
        return true;
    auto call = std::make_shared<Call>();
    call->method = request.method();
    call->path = request.url().path();
    call->query = request.query();
    call->body = request.body();
    call->peer = request.remoteAddress().toString();
    // Request header lookups use lower-case names here.
    call->cookieToken = cookieValue(request.value("cookie"), SessionCookie);
    call->csrf = request.value("x-csrf-token");
    call->socket = socket;
    call->responder = std::make_unique<QHttpServerResponder>(makeResponder(request, socket));
    route(call);
    return true;
}

// Exact API paths are matched first, then the /api/alarms/ and /api/stations/ prefixes. Other
// /api/ paths get 404, except the OpenAPI file, which falls through to the assets with the UI
// files. /api/me takes any method.
void WebServer::route(const std::shared_ptr<Call>& call) {
    using M = QHttpServerRequest::Method;
    const QString& p = call->path;
    if (p == QStringLiteral("/api/login"))
        return call->method == M::Post ? login(call) : call->error(405, QStringLiteral("use POST"));
    if (p == QStringLiteral("/api/logout"))
        return call->method == M::Post ? logout(call)
                                       : call->error(405, QStringLiteral("use POST"));
    if (p == QStringLiteral("/api/me"))
        return me(call);
    if (p == QStringLiteral("/api/stations"))
        return call->method == M::Get ? stations(call)
                                      : call->error(405, QStringLiteral("use GET"));
    if (p == QStringLiteral("/api/alarms"))
        return call->method == M::Get ? alarmList(call)
                                      : call->error(405, QStringLiteral("use GET"));
    static const QString alarmPrefix = QStringLiteral("/api/alarms/");
    if (p.startsWith(alarmPrefix))
        return alarm(call, p.mid(alarmPrefix.size()));
    static const QString stationPrefix = QStringLiteral("/api/stations/");
    if (p.startsWith(stationPrefix)) {
        const QString rest = p.mid(stationPrefix.size());
        // For example, "/api/stations/K/outputs/Y1" gives key "K" and rest "/outputs/Y1".
        // "/api/stations/K" gives an empty rest.
        const qsizetype slash = rest.indexOf(u'/');
        return station(call, slash < 0 ? rest : rest.left(slash),
                       slash < 0 ? QString() : rest.mid(slash));
    }
    if (p.startsWith(QStringLiteral("/api/")) && p != QStringLiteral("/api/openapi.yaml"))
        return call->error(404, QStringLiteral("no such resource"));
    if (call->method != M::Get && call->method != M::Head)
        return call->error(405, QStringLiteral("use GET"));
    asset(call, p);
}

// Serves files compiled into the program as Qt resources, by exact path. Any other path gets 404.
void WebServer::asset(const std::shared_ptr<Call>& call, const QString& path) {
    struct Asset {
        const char* path;
        const char* file;
        const char* type;
    };
    static constexpr Asset assets[] = {
        {"/", ":/web/ui/index.html", "text/html; charset=utf-8"},
        {"/app.js", ":/web/ui/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", ":/web/ui/style.css", "text/css; charset=utf-8"},
        {"/api/openapi.yaml", ":/web/openapi.yaml", "application/yaml; charset=utf-8"},
    };
    for (const Asset& a : assets) {
        if (path != QLatin1String(a.path))
            continue;
        QFile file(QString::fromLatin1(a.file));
        if (!file.open(QIODevice::ReadOnly))
            return call->error(500, QStringLiteral("asset missing from the program"));
        return call->answer(200, file.readAll(), a.type);
    }
    call->error(404, QStringLiteral("no such resource"));
}

// Checks in a fixed order: the session (401), then CSRF but only for changing requests (403), then
// the role (403). Roles are compared as integers, so any higher role also passes. Find also renews
// the session's idle time, so every authorised request keeps it alive.
const Session* WebServer::authorise(const std::shared_ptr<Call>& call, Role needed, bool changing) {
    const Session* session = m_sessions.Find(call->cookieToken);
    if (!session) {
        call->error(401, QStringLiteral("log in first"));
        return nullptr;
    }
    if (changing && !Sessions::CsrfMatches(*session, call->csrf)) {
        call->error(403, QStringLiteral("missing or wrong X-CSRF-Token"));
        return nullptr;
    }
    if (int(session->role) < int(needed)) {
        call->error(403,
                    QStringLiteral("the %1 role may not do this").arg(RoleName(session->role)));
        return nullptr;
    }
    // Kept for command requests and log lines, which name the user who asked.
    call->user = session->user;
    return session;
}

void WebServer::login(const std::shared_ptr<Call>& call) {
    QJsonParseError parseError;
    // A body that is not valid JSON gives an empty object, which then fails the checks below.
    const QJsonDocument doc = QJsonDocument::fromJson(call->body, &parseError);
    const QJsonObject o = doc.object();
    const QString user = o.value(QStringLiteral("user")).toString();
    const QJsonValue password = o.value(QStringLiteral("password"));
    // Refused: anything but an object holding a valid user name and a string password of at most
    // 1024 characters. No hashing is spent on a malformed request.
    if (!doc.isObject() || !password.isString() || !ValidUserName(user) ||
        password.toString().size() > 1024)
        return call->error(400, QStringLiteral("expected {\"user\": NAME, \"password\": TEXT}"));
    // The throttle is checked before any hashing, so a delayed login costs no CPU.
    const qint64 wait = m_throttle.WaitMs(user, call->peer);
    if (wait > 0) {
        qCInfo(lcWeb) << "login of" << user << "from" << call->peer << "delayed after failures";
        return call->json(429,
                          QJsonObject{{QStringLiteral("error"),
                                       QStringLiteral("too many failed logins; try later")}},
                          {{"Retry-After", QByteArray::number((wait + 999) / 1000)}});
    }
    const User* known = m_users.Find(user);
    const QByteArray hash = known ? known->hash : QByteArray();
    // The role of an unknown user is never used, because its check always fails.
    const Role role = known ? known->role : Role::Viewer;
    QPointer<WebServer> self(this);
    // Argon2id takes tenths of a second: off the event loop, back on it
    // for the answer. An unknown user costs the same as a wrong password.
    m_hashing->start(
        [self, call, user, role, hash, secret = password.toString().toUtf8()]() mutable {
            const bool ok =
                hash.isEmpty() ? (HashPassword(secret), false) : VerifyPassword(hash, secret);
            // The copy of the password is overwritten as soon as it has been checked.
            secret.fill('\0');
            // Queued back to the server's thread, where the throttle and the sessions are used. If
            // the server has been destroyed meanwhile, nothing is done.
            QMetaObject::invokeMethod(
                self.data(),
                [self, call, user, role, ok] {
                    if (!self)
                        return;
                    if (!ok) {
                        // The failure is counted per user and address, the same key that WaitMs
                        // checked.
                        self->m_throttle.Failed(user, call->peer);
                        qCInfo(lcWeb) << "failed login of" << user << "from" << call->peer;
                        return call->error(401, QStringLiteral("wrong user name or password"));
                    }
                    self->m_throttle.Succeeded(user, call->peer);
                    const Sessions::Created made = self->m_sessions.Create(user, role);
                    // The session token goes only into the cookie, which HttpOnly keeps from
                    // scripts. The CSRF token goes only into the JSON body, which the client must
                    // send back as X-CSRF-Token.
                    QByteArray cookie = QByteArray(SessionCookie) + '=' + made.token +
                                        "; Path=/; HttpOnly; SameSite=Strict";
                    // Secure is added only when serving HTTPS, where the browser will send it
                    // back.
                    if (self->m_secure)
                        cookie += "; Secure";
                    qCInfo(lcWeb) << "login of" << user << "from" << call->peer;
                    call->json(200,
                               QJsonObject{{QStringLiteral("csrf"), QString::fromLatin1(made.csrf)},
                                           {QStringLiteral("user"), user},
                                           {QStringLiteral("role"), RoleName(role)}},
                               {{"Set-Cookie", cookie}});
                },
                Qt::QueuedConnection);
        });
}

void WebServer::logout(const std::shared_ptr<Call>& call) {
    // Logout counts as a change, so it needs the CSRF token like any other change.
    if (!authorise(call, Role::Viewer, true))
        return;
    m_sessions.Remove(call->cookieToken);
    // Max-Age=0 tells the browser to delete the cookie.
    call->json(200, QJsonObject{{QStringLiteral("ok"), true}},
               {{"Set-Cookie",
                 QByteArray(SessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"}});
}

void WebServer::me(const std::shared_ptr<Call>& call) {
    const Session* s = authorise(call, Role::Viewer, false);
    if (!s)
        return;
    call->json(200, QJsonObject{{QStringLiteral("user"), s->user},
                                {QStringLiteral("role"), RoleName(s->role)}});
}

void WebServer::stations(const std::shared_ptr<Call>& call) {
    if (!authorise(call, Role::Viewer, false))
        return;
    // The names and alarms are built once for the whole list, not once per station.
    const StationExtras more = extras();
    QJsonArray list;
    for (TStationLink* link : m_controller->Stations())
        list.append(StationJson(m_controller->Snapshot(*link), more));
    call->json(200, QJsonObject{{QStringLiteral("stations"), list}});
}

// Only stations whose current key still equals the one asked for are taken, so stale index entries
// are skipped. Of those, the highest id wins. An empty key never matches.
TStationLink* WebServer::linkByKey(const QString& key) const {
    // Two connections may share a key (a modem that reconnects before its
    // old connection is closed); the newer one answers for it.
    TStationLink* found = nullptr;
    if (key.isEmpty())
        return found;
    for (TStationId id : m_idsByKey.value(key))
        if (TStationLink* link = m_controller->StationById(id);
            link && (!found || link->Id() > found->Id()) && link->StationKey() == key)
            found = link;
    return found;
}

// Keeps m_keyOf (id to key) and m_idsByKey (key to ids) in step. A key that did not change is a
// no-op. A changed key is removed from its old list first, and an empty list is dropped. An empty
// key only removes, which is how a station that left is taken out.
void WebServer::indexKey(TStationId id, const QString& key) {
    const auto known = m_keyOf.constFind(id);
    if (known != m_keyOf.cend()) {
        if (*known == key)
            return;
        const auto ids = m_idsByKey.find(*known);
        if (ids != m_idsByKey.end()) {
            ids->removeOne(id);
            if (ids->isEmpty())
                m_idsByKey.erase(ids);
        }
        m_keyOf.erase(known);
    }
    if (key.isEmpty())
        return;
    m_keyOf.insert(id, key);
    m_idsByKey[key].append(id);
}

void WebServer::station(const std::shared_ptr<Call>& call, const QString& key,
                        const QString& rest) {
    using M = QHttpServerRequest::Method;
    // Any method but GET or HEAD counts as changing, which also makes authorise require the CSRF
    // token.
    const bool changing = call->method != M::Get && call->method != M::Head;
    static const QString outputs = QStringLiteral("/outputs/");
    const bool isSwitch = rest.startsWith(outputs);
    const bool isEntry = rest == QStringLiteral("/registry");
    // Writing a registry entry needs Admin. Anything under /outputs/ needs Operator, even a read.
    // Everything else needs Viewer.
    const Role needed = isEntry && changing ? Role::Admin
                        : isSwitch          ? Role::Operator
                                            : Role::Viewer;
    // Authorisation comes before the method checks, so a caller without the right is told 401 or
    // 403 rather than 405.
    if (!authorise(call, needed, changing))
        return;
    if (isEntry) {
        // PUT edits the entry and GET or HEAD reads it. Other changing methods get 405.
        if (call->method == M::Put)
            return editStationEntry(call, key);
        return changing ? call->error(405, QStringLiteral("use GET or PUT"))
                        : stationEntry(call, key);
    }
    // Switch paths only take changing methods and all other paths only read methods. Of the
    // changing methods, only POST switches.
    if (isSwitch != changing)
        return call->error(405, isSwitch ? QStringLiteral("use POST") : QStringLiteral("use GET"));
    if (isSwitch && call->method != M::Post)
        return call->error(405, QStringLiteral("use POST"));
    // An empty key would ask the history for every station.
    if (key.isEmpty())
        return call->error(404, QStringLiteral("no station key"));
    TStationLink* link = linkByKey(key);
    // History is checked before the connection, so the past of a station that is not connected can
    // still be read.
    if (rest == QStringLiteral("/history"))
        return history(call, key);
    if (!link)
        return call->error(404, QStringLiteral("no connected station with key '%1'").arg(key));
    if (rest.isEmpty())
        return call->json(200, StationJson(m_controller->Snapshot(*link), extras()));
    // The lines are kept by station id, so a reconnected station starts with an empty list.
    if (rest == QStringLiteral("/traffic")) {
        QJsonArray lines;
        for (const QByteArray& line : m_traffic.value(link->Id()))
            lines.append(QString::fromUtf8(line));
        return call->json(200, QJsonObject{{QStringLiteral("lines"), lines}});
    }
    if (isSwitch)
        return switchOutput(call, link, rest.mid(outputs.size()));
    call->error(404, QStringLiteral("no such resource"));
}

void WebServer::alarmList(const std::shared_ptr<Call>& call) {
    if (!authorise(call, Role::Viewer, false))
        return;
    call->json(200, QJsonObject{
                        {QStringLiteral("alarms"), alarmArray()},
                        {QStringLiteral("summary"),
                         SummaryJson(m_alarms ? m_alarms->Summary() : alarms::AlarmSummary{})},
                        {QStringLiteral("flooding"), m_alarms && m_alarms->Flooding()},
                    });
}

// For example, rest "a/b/X1/acknowledge" gives id "a/b/X1", key "a/b" and element "X1". The path
// is checked before authorisation, so a wrong path is 404 even without a session.
void WebServer::alarm(const std::shared_ptr<Call>& call, const QString& rest) {
    using M = QHttpServerRequest::Method;
    // {key}/{element}/acknowledge, read from the end: a key made from a
    // greeting may hold a slash, an element never does.
    static const QString suffix = QStringLiteral("/acknowledge");
    if (!rest.endsWith(suffix))
        return call->error(404, QStringLiteral("no such resource"));
    if (!authorise(call, Role::Operator, call->method != M::Get && call->method != M::Head))
        return;
    if (call->method != M::Post)
        return call->error(405, QStringLiteral("use POST"));
    const QString id = rest.chopped(suffix.size());
    const qsizetype slash = id.lastIndexOf(u'/');
    const QString key = slash < 0 ? QString() : id.left(slash);
    const QString element = slash < 0 ? id : id.mid(slash + 1);
    static const QRegularExpression elements(QStringLiteral("^([XY][0-3]|offline|commands)$"));
    // An id without a slash has no key and is refused here.
    if (key.isEmpty() || !elements.match(element).hasMatch())
        return call->error(400, QStringLiteral("an alarm is named {station key}/{element}, the "
                                               "element X0..X3, Y0..Y3, offline or commands"));
    if (!m_alarms)
        return call->error(503, QStringLiteral("this server keeps no station list, so no alarms"));
    // An alarm that does not exist gets 404, apart from the 409 that the engine gives when it
    // refuses a request.
    if (!m_alarms->Find(key, element))
        return call->error(
            404, QStringLiteral("no alarm %1 on station '%2'").arg(element, key.left(64)));
    alarms::AlarmRequest request;
    request.key = key;
    request.element = element;
    request.action = alarms::AlarmRequest::Action::Acknowledge;
    request.origin = TCommandOrigin::Web;
    request.user = call->user;
    const alarms::AlarmResult result = m_alarms->Request(request);
    if (!result.ok)
        return call->error(409, result.text);
    qCInfo(lcWeb) << "alarm" << element << "of" << key << "acknowledged by" << call->user;
    const alarms::Alarm* now = m_alarms->Find(key, element);
    // The alarm may already have left the list after acknowledging. Then only ok is returned.
    call->json(200, now ? AlarmJson(*now) : QJsonObject{{QStringLiteral("ok"), true}});
}

namespace {

// A station without an entry gives just {"listed": false}.
QJsonObject entryJson(const registry::Entry* e) {
    if (!e)
        return QJsonObject{{QStringLiteral("listed"), false}};
    QJsonObject labels;
    for (auto it = e->labels.cbegin(); it != e->labels.cend(); ++it)
        labels.insert(it.key(), it.value());
    QJsonArray rules;
    for (const registry::AlarmRule& r : e->alarms)
        rules.append(QJsonObject{{QStringLiteral("element"), r.element},
                                 {QStringLiteral("value"), r.value},
                                 {QStringLiteral("priority"), r.priority},
                                 {QStringLiteral("text"), r.text}});
    return QJsonObject{{QStringLiteral("listed"), true},
                       {QStringLiteral("name"), e->name},
                       {QStringLiteral("location"), e->location},
                       {QStringLiteral("notes"), e->notes},
                       {QStringLiteral("labels"), labels},
                       {QStringLiteral("alarms"), rules}};
}

// What a new entry for a station that has none matches it by: its
// identity, or the host and number its key was made from.
std::optional<QJsonObject> newEntryFor(const QString& key) {
    const QString identity = station_key::IdentityOf(key);
    if (!identity.isEmpty())
        return QJsonObject{{QStringLiteral("id"), identity}};
    bool ok = false;
    const int number = key.section(u'_', 0, 0).toInt(&ok);
    QString host = key.section(u'_', 1);
    if (!ok || number < 0 || number > 255 || host.isEmpty())
        return std::nullopt;
    // A key writes an IPv6 address's colons as '-'.
    host.replace(u'-', u':');
    return QJsonObject{{QStringLiteral("address"), host}, {QStringLiteral("number"), number}};
}

} // namespace

void WebServer::stationEntry(const std::shared_ptr<Call>& call, const QString& key) {
    if (!m_registry)
        return call->error(503, QStringLiteral("this server keeps no station list"));
    // A station without an entry still gets a 200, with listed false.
    call->json(200, entryJson(m_registry->FindByKey(key)));
}

// The body is checked on its own first. Then it is merged into the whole serialized registry, the
// result is parsed again and saved, and the entry is returned as it is now stored.
void WebServer::editStationEntry(const std::shared_ptr<Call>& call, const QString& key) {
    if (!m_registry)
        return call->error(503, QStringLiteral("this server keeps no station list"));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(call->body, &parseError);
    if (!doc.isObject())
        return call->error(400, QStringLiteral("expected a JSON object with name, location, "
                                               "notes, labels and alarms"));
    const QJsonObject body = doc.object();
    struct Field {
        const char* name;
        QJsonValue::Type type;
    };
    static constexpr Field fields[] = {{"name", QJsonValue::String},
                                       {"location", QJsonValue::String},
                                       {"notes", QJsonValue::String},
                                       {"labels", QJsonValue::Object},
                                       {"alarms", QJsonValue::Array}};
    // Every field in the body must be one of the five known names, with the right JSON type. Text
    // fields may be at most 2000 characters.
    for (auto it = body.begin(); it != body.end(); ++it) {
        const Field* f = std::find_if(std::begin(fields), std::end(fields), [&it](const Field& f) {
            return it.key() == QLatin1String(f.name);
        });
        if (f == std::end(fields))
            return call->error(400, QStringLiteral("unknown field '%1': the fields are name, "
                                                   "location, notes, labels and alarms")
                                        .arg(it.key().left(40)));
        if (it.value().type() != f->type) {
            const QString what = f->type == QJsonValue::String   ? QStringLiteral("text")
                                 : f->type == QJsonValue::Object ? QStringLiteral("an object")
                                                                 : QStringLiteral("a list");
            return call->error(400, QStringLiteral("%1 must be %2").arg(it.key(), what));
        }
        if (f->type == QJsonValue::String && it.value().toString().size() > 2000)
            return call->error(400,
                               QStringLiteral("%1 is longer than 2000 characters").arg(it.key()));
    }
    // The edited entry goes through the same reading as the file, so that
    // the API refuses exactly what the file would, with the same reasons.
    const registry::Registry& current = m_registry->Current();
    QJsonObject top = QJsonDocument::fromJson(registry::Serialize(current)).object();
    QJsonArray list = top.value(QStringLiteral("stations")).toArray();
    const registry::Entry* found = current.FindByKey(key);
    // An existing entry's place in the entries vector is used as its index in the serialized list.
    // A new entry gets list.size(), which is where the append below puts it.
    qsizetype index = found ? found - current.entries.data() : list.size();
    QJsonObject entry;
    if (found) {
        entry = list.at(index).toObject();
    } else {
        const std::optional<QJsonObject> made = newEntryFor(key);
        if (!made)
            return call->error(404, QStringLiteral("'%1' is not a station key").arg(key.left(64)));
        entry = *made;
        list.append(entry);
    }
    // Fields left out of the body keep their values. An empty string, object or list removes the
    // field. Any other value replaces it whole.
    for (auto it = body.begin(); it != body.end(); ++it) {
        const QJsonValue& v = it.value();
        const bool empty = (v.isString() && v.toString().isEmpty()) ||
                           (v.isObject() && v.toObject().isEmpty()) ||
                           (v.isArray() && v.toArray().isEmpty());
        if (empty)
            entry.remove(it.key());
        else
            entry.insert(it.key(), v);
    }
    list[index] = entry;
    top.insert(QStringLiteral("stations"), list);
    QString error;
    std::optional<registry::Registry> edited =
        registry::Parse(QJsonDocument(top).toJson(QJsonDocument::Compact), &error);
    if (!edited) {
        // The place in the file means nothing to the caller: the entry's fields do.
        error.remove(QRegularExpression(QStringLiteral("^stations\\[\\d+\\]\\.")));
        return call->error(400, error);
    }
    if (!m_registry->Save(*edited, &error))
        return call->error(500, error);
    qCInfo(lcWeb) << "station list entry of" << key << "edited by" << call->user;
    // The entry is read back from the registry after the save, so the answer shows what is now
    // stored.
    call->json(200, entryJson(m_registry->FindByKey(key)));
}

void WebServer::switchOutput(const std::shared_ptr<Call>& call, TStationLink* link,
                             const QString& output) {
    static const QStringList names{QStringLiteral("Y0"), QStringLiteral("Y1"), QStringLiteral("Y2"),
                                   QStringLiteral("Y3")};
    // Only the exact names Y0 to Y3 are accepted, so "y1" or "1" is refused.
    const int index = int(names.indexOf(output));
    if (index < 0)
        return call->error(
            400, QStringLiteral("the outputs are Y0, Y1, Y2 and Y3, not '%1'").arg(output));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(call->body, &parseError);
    const QJsonValue value = doc.object().value(QStringLiteral("value"));
    // Exactly 0 or 1: true, "1", 1.5 and 2 are mistakes, not levels.
    if (!doc.isObject() || !value.isDouble() || (value.toDouble() != 0 && value.toDouble() != 1))
        return call->error(400, QStringLiteral("expected {\"value\": 0} or {\"value\": 1}"));
    if (!m_controller->Fleet())
        return call->error(409, QStringLiteral("outputs are switched in fleet mode only: in "
                                               "classic mode a command goes to every station"));
    TCommandRequest request;
    request.station = link->Id();
    request.action = TCommandAction::SwitchOutput;
    request.output = index;
    request.value = value.toDouble() == 1;
    request.origin = TCommandOrigin::Web;
    request.user = call->user;
    // m_requesting catches any result the controller sends during Request itself. Those results go
    // into m_early and are handled only once the Call is in m_switching. Without this, take()
    // would not find the Call and the client would never get an answer.
    m_requesting = true;
    const TCommandId id = m_controller->Request(request);
    m_requesting = false;
    m_switching.insert(id, call);
    std::vector<TCommandResult> early;
    early.swap(m_early);
    for (const TCommandResult& r : early)
        onCommandResult(r);
}

// Only results for switches requested here find a Call. All other results are ignored.
void WebServer::onCommandResult(const TCommandResult& result) {
    if (m_requesting) {
        m_early.push_back(result);
        return;
    }
    const std::shared_ptr<Call> call = m_switching.take(result.id);
    if (!call)
        return;
    QJsonObject o{{QStringLiteral("ok"), result.ok},
                  {QStringLiteral("command"), qint64(result.id)},
                  {QStringLiteral("output"), QStringLiteral("Y%1").arg(result.request.output)},
                  {QStringLiteral("value"), result.request.value ? 1 : 0}};
    if (!result.ok)
        o.insert(QStringLiteral("reason"), result.text);
    // The station failed the command: the gateway's error, with the reason.
    call->json(result.ok ? 200 : 502, o);
}

void WebServer::history(const std::shared_ptr<Call>& call, const QString& key) {
    if (!m_history)
        return call->error(503, QStringLiteral("this server keeps no history"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString fromText = call->query.queryItemValue(QStringLiteral("from"));
    const QString toText = call->query.queryItemValue(QStringLiteral("to"));
    // Without from, the range starts an hour back. Without to, it ends 1 ms after now, so events
    // up to this moment are included.
    const std::optional<qint64> from =
        fromText.isEmpty() ? std::optional<qint64>(now - 3600'000) : parseTime(fromText);
    const std::optional<qint64> to =
        toText.isEmpty() ? std::optional<qint64>(now + 1) : parseTime(toText);
    // Equal times are refused as well, as is any time that cannot be parsed.
    if (!from || !to || *from >= *to)
        return call->error(400, QStringLiteral("from and to are times (ms since the epoch or ISO "
                                               "8601) with from before to"));
    // The server is the callback's context and the Call is captured by value, so the Call lives
    // until the rows arrive.
    m_history->events(key, *from, *to, this, [call](QList<history::Event> events, QString error) {
        if (!error.isEmpty())
            return call->error(500, error);
        QJsonArray list;
        // At most HistoryLimit events are returned. truncated says that there were more.
        const bool truncated = events.size() > HistoryLimit;
        for (qsizetype i = 0; i < std::min<qsizetype>(events.size(), HistoryLimit); ++i) {
            const history::Event& e = events.at(i);
            list.append(QJsonObject{{QStringLiteral("time"), isoTime(e.timeMs)},
                                    {QStringLiteral("timeMs"), e.timeMs},
                                    {QStringLiteral("kind"), history::EventKindName(e.kind)},
                                    {QStringLiteral("element"), e.element},
                                    {QStringLiteral("value"), e.value},
                                    {QStringLiteral("detail"), e.detail}});
        }
        call->json(200, QJsonObject{{QStringLiteral("events"), list},
                                    {QStringLiteral("truncated"), truncated}});
    });
}

// Each station keeps its last TrafficLines lines, each prefixed with the UTC time of day. Each
// line added beyond that drops the oldest.
void WebServer::onTraffic(TStationLink* station, const QString& text) {
    if (!station)
        return;
    QList<QByteArray>& lines = m_traffic[station->Id()];
    lines.append(
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("HH:mm:ss.zzz ")).toUtf8() +
        text.toUtf8());
    if (lines.size() > TrafficLines)
        lines.removeFirst();
}

void WebServer::onStationChanged(const TStationSnapshot& snapshot) {
    // A station that leaves loses its key index, traffic and pending row. Its id goes into m_gone
    // so the next delta lists it as removed.
    if (snapshot.changed & TStationSnapshot::Left) {
        indexKey(snapshot.id, QString());
        m_traffic.remove(snapshot.id);
        m_dirty.remove(snapshot.id);
        m_gone.insert(snapshot.id);
        return;
    }
    // The key is indexed again on every snapshot, because a station's key can change while it
    // stays connected.
    indexKey(snapshot.id, snapshot.key);
    if (!m_live.empty())
        m_dirty.insert(snapshot.id);
}

void WebServer::onWebSocket() {
    // The session is checked from the handshake's Cookie header, and the path must be /api/live.
    // Anything else is closed with a policy violation.
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        const QByteArray token = cookieValue(socket->request().rawHeader("Cookie"), SessionCookie);
        const Session* session = m_sessions.Find(token);
        if (socket->requestUrl().path() != QStringLiteral("/api/live") || !session) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                          QStringLiteral("log in first"));
            // The socket leaves the unique_ptr and is deleted later, after its close has been
            // handled.
            socket.release()->deleteLater();
            continue;
        }
        auto client = std::make_unique<LiveClient>();
        client->user = session->user;
        QWebSocket* raw = socket.get();
        client->socket = std::move(socket);
        // The socket is deleted later, not at once, because it is still emitting the disconnected
        // signal.
        connect(raw, &QWebSocket::disconnected, this, [this, raw] {
            std::erase_if(m_live, [raw](const auto& c) {
                if (c->socket.get() != raw)
                    return false;
                c->socket.release()->deleteLater();
                return true;
            });
        });
        const StationExtras more = extras();
        QJsonArray all;
        for (TStationLink* link : m_controller->Stations())
            all.append(StationJson(m_controller->Snapshot(*link), more));
        const QByteArray full =
            QJsonDocument(
                QJsonObject{{QStringLiteral("type"), QStringLiteral("full")},
                            {QStringLiteral("stations"), all},
                            {QStringLiteral("alarms"), alarmArray()},
                            {QStringLiteral("summary"),
                             SummaryJson(m_alarms ? m_alarms->Summary() : alarms::AlarmSummary{})}})
                .toJson(QJsonDocument::Compact);
        // The allowance grows by the size of this first full message, so a big fleet's snapshot
        // alone does not get the client dropped.
        client->allowance += full.size();
        raw->sendTextMessage(QString::fromUtf8(full));
        m_live.push_back(std::move(client));
    }
}

// Runs on each timer tick. With no live client, or nothing dirty, every pending set is just
// cleared.
void WebServer::sendLive() {
    const bool alarmsChanged = !m_dirtyAlarms.isEmpty() || m_summaryDirty;
    if (m_live.empty() || (m_dirty.isEmpty() && m_gone.isEmpty() && !alarmsChanged)) {
        m_dirty.clear();
        m_gone.clear();
        m_dirtyAlarms.clear();
        m_dirtyAlarmKeys.clear();
        m_summaryDirty = false;
        return;
    }
    // A station whose alarms changed is sent again, with its alarms.
    for (const QString& key : std::as_const(m_dirtyAlarmKeys))
        for (TStationId id : m_idsByKey.value(key))
            if (TStationLink* link = m_controller->StationById(id);
                link && link->StationKey() == key)
                m_dirty.insert(id);
    std::vector<TStationSnapshot> snapshots;
    QSet<QString> keys;
    for (TStationId id : std::as_const(m_dirty))
        if (TStationLink* link = m_controller->StationById(id)) {
            snapshots.push_back(m_controller->Snapshot(*link));
            keys.insert(snapshots.back().key);
        }
    // Only the alarms of the stations being sent are collected.
    const StationExtras more = extras(&keys);
    QJsonArray changed;
    for (const TStationSnapshot& snapshot : snapshots)
        changed.append(StationJson(snapshot, more));
    QJsonArray gone;
    for (TStationId id : std::as_const(m_gone))
        gone.append(qint64(id));
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("delta")},
                        {QStringLiteral("stations"), changed},
                        {QStringLiteral("removed"), gone}};
    if (alarmsChanged && m_alarms) {
        // Each changed alarm once, as it is now; one that left the list
        // (back to normal, suppressed, its rule gone) by its ID alone.
        QJsonArray alarmsNow;
        QJsonArray alarmsGone;
        for (const QString& id : std::as_const(m_dirtyAlarms)) {
            // The id is split at its last slash, like the ids alarm() takes apart.
            const qsizetype slash = id.lastIndexOf(u'/');
            const alarms::Alarm* a = m_alarms->Find(id.left(slash), id.mid(slash + 1));
            // Only standing and shelved alarms stay on the list. Any other alarm is sent by id
            // alone, so clients take it off.
            if (a && (alarms::IsStanding(a->state) || a->state == alarms::AlarmState::Shelved))
                alarmsNow.append(AlarmJson(*a));
            else
                alarmsGone.append(id);
        }
        message.insert(QStringLiteral("alarms"), alarmsNow);
        message.insert(QStringLiteral("alarmsRemoved"), alarmsGone);
        message.insert(QStringLiteral("summary"), SummaryJson(m_alarms->Summary()));
    }
    // Everything is cleared before the message is sent, so changes that arrive while sending go
    // into the next delta.
    m_dirty.clear();
    m_gone.clear();
    m_dirtyAlarms.clear();
    m_dirtyAlarmKeys.clear();
    m_summaryDirty = false;
    broadcast(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void WebServer::broadcast(const QString& message) {
    // A client that does not read is dropped rather than buffered without
    // end; after the loop, because a socket that aborts says it
    // disconnected at once, and that takes it out of m_live.
    std::vector<QPointer<QWebSocket>> slow;
    for (const auto& client : m_live) {
        // A client with more unsent bytes than its allowance gets nothing this round, and is
        // aborted after the loop.
        if (client->socket->bytesToWrite() > client->allowance) {
            slow.emplace_back(client->socket.get());
            continue;
        }
        client->socket->sendTextMessage(message);
    }
    for (const QPointer<QWebSocket>& socket : slow)
        if (socket) {
            qCInfo(lcWeb) << "live client dropped: it does not read what it is sent";
            socket->abort();
        }
}

} // namespace web
