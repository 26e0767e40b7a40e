#include "bridge/mqtt_bridge.h"

#include "bridge/mqtt_topics.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Info lines go to the terminal through message(); here only for developers.
Q_LOGGING_CATEGORY(lcBridge, "brantle.bridge", QtWarningMsg)

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int QoS = 1;
constexpr int SystemCaPathMissing = -1;
constexpr const char* SystemCaPath = "/etc/ssl/certs";
// How soon a client's thread notices that its bridge let it go.
constexpr int LoopTimeoutMs = 100;
// A connection attempt that the broker has not answered by then (packets
// dropped on the way, a listener that never accepts) is given up and retried.
constexpr auto ConnectTimeout = std::chrono::seconds(15);
// After stop(): how long a client's thread waits for the broker to take the
// last messages, and then for its disconnect to go out.
constexpr auto FlushTime = milliseconds(500);
constexpr auto CloseTime = milliseconds(200);
// How long the end of the process waits for such threads.
constexpr auto ExitWait = milliseconds(1000);
// How long the discovery configurations the broker keeps are looked at
// after a connection; those that arrive later are still taken.
constexpr int SweepMs = 10000;
constexpr int ConnectTimedOut = -1000;

// The threads of clients, counted so that the end of the process can give
// the last messages of a stopped bridge a moment to go out, and so that a
// thread that finishes while the process ends leaves the client library
// (and the TLS library under it) alone. Never destroyed: a thread may still
// run during the process's static destruction.
struct ClientThreads {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    bool exiting = false;
};

ClientThreads& clientThreads() {
    static auto* threads = new ClientThreads;
    return *threads;
}

void waitForClientThreads() {
    ClientThreads& t = clientThreads();
    std::unique_lock lock(t.mutex);
    if (t.exiting)
        return;
    t.done.wait_for(lock, ExitWait, [&] { return t.running == 0; });
    t.exiting = true;
}

// The client library keeps global state (its TLS setup); one init for the
// process, never cleaned up while another bridge might still run. The exit
// handler must run before the TLS library's own, which is registered when
// that library first starts: it is registered after the init here, and
// again once TLS has been set up (the first to run does the work).
void initLibraryOnce() {
    static const bool done = [] {
        mosquitto_lib_init();
        std::atexit(waitForClientThreads);
        return true;
    }();
    (void)done;
}

// The client library sets up its TLS globals on a client's first TLS
// connection, unguarded: clients doing that at once on their own threads
// race (and leak what they set up). Done here once, on the owner's thread,
// through a connection to a listening socket of our own on loopback, which
// takes no time: nobody answers it, the library only prepares its TLS side.
void prepareTlsOnce(const char* caFile, const char* caPath) {
    static std::once_flag once;
    std::call_once(once, [&] {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            if (mosquitto* m = mosquitto_new(nullptr, true, nullptr)) {
                if (mosquitto_tls_set(m, caFile, caPath, nullptr, nullptr, nullptr) ==
                    MOSQ_ERR_SUCCESS)
                    mosquitto_connect_async(m, "127.0.0.1", ntohs(address.sin_port), 30);
                mosquitto_destroy(m);
            }
        }
        ::close(listener);
        std::atexit(waitForClientThreads);
    });
}

qint64 nowMs() {
    return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString discoveryId(const QString& text) {
    QString id;
    for (QChar c : text)
        id += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-')
                  ? c
                  : QLatin1Char('_');
    return id;
}

QString trimmedTopic(QString topic) {
    while (topic.endsWith(QLatin1Char('/')))
        topic.chop(1);
    return topic;
}

QString lowerFirst(QString text) {
    if (text.size() > 1 && text[0].isUpper() && text[1].isLower())
        text[0] = text[0].toLower();
    return text;
}

// The broker's reason for refusing a connection (an MQTT 5 reason code),
// "Not authorized" -> "not authorised".
QString connackReason(int rc) {
    QString text = lowerFirst(QString::fromUtf8(mosquitto_reason_string(rc)));
    text.replace(QStringLiteral("authorized"), QStringLiteral("authorised"));
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// Why a TLS connection failed, from the errors the client library logged
// during the attempt (it reports them only there).
QString tlsReason(const QString& log, const QString& host) {
    if (log.contains(QStringLiteral("host name verification failed")))
        return QStringLiteral("TLS: host name mismatch (the broker's certificate is not for %1)")
            .arg(host);
    if (log.contains(QStringLiteral("certificate verify failed")))
        return QStringLiteral(
            "TLS: certificate verify failed (the broker's certificate is not signed by a trusted "
            "certificate authority, or is out of date)");
    for (const char* notTls : {"wrong version number", "unexpected eof", "packet length too long",
                               "record layer failure", "http request"})
        if (log.contains(QLatin1String(notTls)))
            return QStringLiteral("TLS: the broker does not answer in TLS (not TLS; a plain "
                                  "mqtt:// port?)");
    QString last = log.section(QLatin1Char('\n'), -1);
    last = last.section(QStringLiteral("::"), -1).trimmed();
    return last.isEmpty() ? QStringLiteral("TLS handshake failed")
                          : QStringLiteral("TLS: %1").arg(last);
}

} // namespace

struct MqttBridge::Client {
    mosquitto* mosq = nullptr;
    std::mutex mutex; // owner and generation, and the pause between attempts
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    MqttBridge* owner = nullptr;
    quint64 generation = 0;
    // Set by the owner before it lets the client go while connected: the
    // acknowledgement count that means its last messages have arrived.
    std::atomic<bool> flush{false};
    std::atomic<qint64> flushTarget{0};
    // Acknowledgements, counted here on the network thread. The owner's
    // thread is woken only when it waits for room in its window (wantWake)
    // and half the window has been acknowledged (wakeAt): a wake-up per
    // acknowledgement would cost more than the publishing itself.
    std::atomic<qint64> acked{0};
    std::atomic<qint64> wakeAt{std::numeric_limits<qint64>::max()};
    std::atomic<bool> wantWake{false};
    QByteArray host;
    int port = 0;
    int keepalive = 30;
    bool tls = false;
    // The network thread's own.
    bool answered = false;  // the broker answered this attempt (CONNACK)
    bool accepted = false;  // ... and took the connection
    bool sessionUp = false; // connected and accepted, now
    QString tlsLog;

    // Runs on the network thread: connection attempts with a growing pause
    // between them, and the library's loop in short turns so that a stop is
    // noticed soon whatever the connection is doing.
    void run() {
        int delay = 1;
        while (!stop) {
            answered = false;
            accepted = false;
            tlsLog.clear();
            errno = 0;
            // May block in the name lookup: nothing waits for this thread.
            int rc = mosquitto_connect_async(mosq, host.constData(), port, keepalive);
            int error = errno;
            if (rc == MOSQ_ERR_SUCCESS) {
                const auto began = Clock::now();
                while (!stop) {
                    errno = 0;
                    rc = mosquitto_loop(mosq, LoopTimeoutMs, 1);
                    error = errno;
                    if (rc != MOSQ_ERR_SUCCESS)
                        break;
                    if (!answered && Clock::now() - began > ConnectTimeout) {
                        rc = ConnectTimedOut;
                        break;
                    }
                }
            }
            if (stop)
                break;
            if (answered) {
                // A refusal was said with the broker's reason; a connection
                // that worked and was lost starts the pauses over.
                if (accepted)
                    delay = 1;
            } else {
                const QString reason =
                    QStringLiteral("%1; retrying in %2 s").arg(reasonFor(rc, error)).arg(delay);
                post([reason](MqttBridge* b) { b->onConnected(-1, reason); });
            }
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::seconds(delay), [this] { return stop.load(); });
            delay = std::min(delay * 2, 30);
        }
        if (flush && sessionUp)
            deliverLast();
        finish();
    }

    QString reasonFor(int rc, int error) const {
        if (rc == ConnectTimedOut)
            return QStringLiteral("no answer within %1 s")
                .arg(std::chrono::seconds(ConnectTimeout).count());
        if (tls && (rc == MOSQ_ERR_TLS || !tlsLog.isEmpty()))
            return tlsReason(tlsLog, QString::fromUtf8(host));
        switch (rc) {
        case MOSQ_ERR_ERRNO:
            return lowerFirst(QString::fromLocal8Bit(strerror(error)));
        case MOSQ_ERR_EAI:
            return QStringLiteral("host name not found (%1)")
                .arg(QString::fromLocal8Bit(gai_strerror(error)));
        case MOSQ_ERR_CONN_LOST:
        case MOSQ_ERR_PROTOCOL:
            return tls ? QStringLiteral("the broker closed the connection before it answered")
                       : QStringLiteral("the broker closed the connection before it answered "
                                        "(a TLS port? then use mqtts://)");
        default: {
            // The library's texts end in a full stop; "; retrying" follows.
            QString text = lowerFirst(QString::fromUtf8(mosquitto_strerror(rc)));
            if (text.endsWith(u'.'))
                text.chop(1);
            return text;
        }
        }
    }

    // One turn of the loop while the process may be ending: the end of the
    // process waits for it rather than pulling the TLS library away under it.
    int loopOnce(int timeoutMs) {
        ClientThreads& t = clientThreads();
        std::lock_guard lock(t.mutex);
        if (t.exiting)
            return MOSQ_ERR_NO_CONN;
        return mosquitto_loop(mosq, timeoutMs, 1);
    }

    // The owner's last messages ("offline" among them) go out, for a bounded
    // time, then a clean disconnect so that the broker keeps them rather than
    // publishing the last will.
    void deliverLast() {
        const auto flushUntil = Clock::now() + FlushTime;
        int rc = MOSQ_ERR_SUCCESS;
        while (rc == MOSQ_ERR_SUCCESS && acked.load() < flushTarget.load() &&
               Clock::now() < flushUntil)
            rc = loopOnce(20);
        if (rc != MOSQ_ERR_SUCCESS)
            return;
        mosquitto_disconnect(mosq);
        const auto closeUntil = Clock::now() + CloseTime;
        while (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) >= 0 && Clock::now() < closeUntil)
            rc = loopOnce(20);
    }

    void finish() {
        ClientThreads& t = clientThreads();
        std::lock_guard lock(t.mutex);
        if (!t.exiting)
            mosquitto_destroy(mosq);
        mosq = nullptr;
        --t.running;
        t.done.notify_all();
    }

    // Hands fn to the owner's thread, unless the owner has let this client
    // go; a call still queued when it does is dropped by the generation check
    // (or with the owner, which Qt does for queued calls of a deleted object).
    template <typename Fn> void post(Fn&& fn) {
        std::lock_guard lock(mutex);
        if (!owner)
            return;
        MqttBridge* target = owner;
        const quint64 gen = generation;
        QMetaObject::invokeMethod(
            target,
            [target, gen, fn = std::forward<Fn>(fn)] {
                if (target->m_generation == gen)
                    fn(target);
            },
            Qt::QueuedConnection);
    }

    static Client* of(void* userdata) { return static_cast<Client*>(userdata); }
};

std::optional<BridgeOptions> MakeBridgeOptions(const MqttOptions& options, QString* error) {
    if (!CheckMqttOptions(options, error))
        return std::nullopt;
    auto broker = ParseBrokerUrl(options.url, error);
    if (!broker)
        return std::nullopt;
    if (!LoadCredentials(*broker, options.passwordFile, error))
        return std::nullopt;
    broker->caFile = options.caFile;
    BridgeOptions out;
    out.broker = *broker;
    out.prefix = options.prefix;
    out.discovery = options.discovery;
    out.discoveryPrefix = options.discoveryPrefix;
    out.readOnly = options.readOnly;
    out.node = options.node;
    return out;
}

MqttBridge::MqttBridge(QObject* parent)
    : QObject(parent), m_host(discoveryId(QHostInfo::localHostName())),
      m_forgetTimer(new QTimer(this)), m_sweepTimer(new QTimer(this)) {
    connect(m_forgetTimer, &QTimer::timeout, this, &MqttBridge::forgetAbsentStations);
    m_sweepTimer->setSingleShot(true);
    connect(m_sweepTimer, &QTimer::timeout, this, [this] {
        if (!m_client || !m_connected)
            return;
        const QByteArray filter =
            (m_options.discoveryPrefix + QStringLiteral("/+/+/config")).toUtf8();
        mosquitto_unsubscribe(m_client->mosq, nullptr, filter.constData());
    });
}

MqttBridge::~MqttBridge() {
    stop();
}

QString MqttBridge::statusTopic() const {
    return m_severalNodes ? m_options.prefix + QStringLiteral("/nodes/") + m_node +
                                QStringLiteral("/status")
                          : m_options.prefix + QStringLiteral("/status");
}

QString MqttBridge::stationTopic(const QString& stationKey, const QString& leaf) const {
    return m_options.prefix + QStringLiteral("/stations/") + stationKey + QLatin1Char('/') + leaf;
}

bool MqttBridge::start(const BridgeOptions& options, QString* error) {
    stop();
    initLibraryOnce();
    m_options = options;
    if (m_options.prefix.isEmpty())
        m_options.prefix = DefaultPrefix();
    m_options.prefix = trimmedTopic(m_options.prefix);
    m_options.discoveryPrefix = trimmedTopic(m_options.discoveryPrefix);
    if (m_options.discoveryPrefix.isEmpty())
        m_options.discoveryPrefix = DefaultDiscoveryPrefix();
    for (const QString& prefix : {m_options.prefix, m_options.discoveryPrefix}) {
        if (prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#'))) {
            *error = QStringLiteral("MQTT topic prefix %1 must not contain + or #").arg(prefix);
            return false;
        }
    }
    m_severalNodes = !m_options.node.isEmpty();
    if (m_severalNodes && !ValidNodeName(m_options.node)) {
        *error = QStringLiteral("MQTT node name %1 must be one topic level").arg(m_options.node);
        return false;
    }
    m_node = m_severalNodes ? m_options.node : QHostInfo::localHostName();
    m_since.clear();
    m_yielded.clear();
    const BrokerSettings& broker = m_options.broker;
    QString clientId = broker.clientId;
    // A broker takes one connection per client ID: nodes of one host (and
    // of one process, in tests) need IDs of their own.
    if (clientId.isEmpty() && m_severalNodes)
        clientId = QStringLiteral("brantle-%1-%2-%3")
                       .arg(QHostInfo::localHostName(), m_node)
                       .arg(::getpid());
    else if (clientId.isEmpty())
        clientId = QStringLiteral("brantle-%1-%2").arg(QHostInfo::localHostName()).arg(::getpid());

    auto client = std::make_shared<Client>();
    client->host = broker.host.toUtf8();
    client->port = broker.port;
    client->keepalive = broker.keepaliveSeconds;
    client->tls = broker.tls;
    client->mosq = mosquitto_new(clientId.toUtf8().constData(), true, client.get());
    if (!client->mosq) {
        *error = QStringLiteral("MQTT client cannot be created: %1")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    mosquitto_threaded_set(client->mosq, true);
    // MQTT 5: only its subscription options tell a retained command from a
    // live one, and keep this bridge's own messages from coming back to it.
    mosquitto_int_option(client->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);

    const QByteArray status = statusTopic().toUtf8();
    mosquitto_will_set(client->mosq, status.constData(), 7, "offline", QoS, true);
    if (!broker.username.isEmpty() || !broker.password.isEmpty()) {
        const QByteArray user = broker.username.toUtf8();
        const QByteArray password = broker.password.toUtf8();
        mosquitto_username_pw_set(client->mosq, user.isEmpty() ? nullptr : user.constData(),
                                  password.isEmpty() ? nullptr : password.constData());
    }
    if (broker.tls) {
        const QByteArray caFile = QFile::encodeName(broker.caFile);
        int rc = SystemCaPathMissing;
        if (!broker.caFile.isEmpty())
            rc = mosquitto_tls_set(client->mosq, caFile.constData(), nullptr, nullptr, nullptr,
                                   nullptr);
        else if (QFileInfo::exists(QString::fromLatin1(SystemCaPath)))
            rc = mosquitto_tls_set(client->mosq, nullptr, SystemCaPath, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = rc == SystemCaPathMissing
                         ? QStringLiteral(
                               "MQTT over TLS needs a certificate authority: give --mqtt-ca-file")
                         : QStringLiteral("MQTT TLS setup failed: %1")
                               .arg(QString::fromUtf8(mosquitto_strerror(rc)));
            mosquitto_destroy(client->mosq);
            return false;
        }
        // Always verify the broker's certificate and host name.
        mosquitto_tls_opts_set(client->mosq, 1, nullptr, nullptr);
        mosquitto_tls_insecure_set(client->mosq, false);
        prepareTlsOnce(broker.caFile.isEmpty() ? nullptr : caFile.constData(),
                       broker.caFile.isEmpty() ? SystemCaPath : nullptr);
    }

    // All callbacks run on the client's thread.
    mosquitto_log_callback_set(client->mosq, [](mosquitto*, void* userdata, int level,
                                                const char* text) {
        // TLS failures are told only here; kept to say why an attempt failed.
        Client* c = Client::of(userdata);
        if ((level & MOSQ_LOG_ERR) && c->tls && c->tlsLog.size() < 2000)
            c->tlsLog +=
                (c->tlsLog.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromUtf8(text);
    });
    mosquitto_connect_callback_set(client->mosq, [](mosquitto*, void* userdata, int rc) {
        Client* c = Client::of(userdata);
        c->answered = true;
        c->accepted = c->sessionUp = rc == 0;
        const QString reason = connackReason(rc);
        c->post([rc, reason](MqttBridge* b) { b->onConnected(rc, reason); });
    });
    mosquitto_disconnect_callback_set(client->mosq, [](mosquitto*, void* userdata, int rc) {
        Client* c = Client::of(userdata);
        c->sessionUp = false;
        c->post([rc](MqttBridge* b) { b->onDisconnected(rc); });
    });
    mosquitto_publish_callback_set(client->mosq, [](mosquitto*, void* userdata, int mid) {
        (void)mid;
        Client* c = Client::of(userdata);
        const qint64 acked = c->acked.fetch_add(1) + 1;
        if (acked >= c->wakeAt.load() && c->wantWake.exchange(false))
            c->post([](MqttBridge* b) { b->onPublished(); });
    });
    mosquitto_message_callback_set(
        client->mosq, [](mosquitto*, void* userdata, const mosquitto_message* msg) {
            const QString topic = QString::fromUtf8(msg->topic);
            const QByteArray payload(static_cast<const char*>(msg->payload), msg->payloadlen);
            const bool retained = msg->retain;
            Client::of(userdata)->post([topic, payload, retained](MqttBridge* b) {
                b->onMessage(topic, payload, retained);
            });
        });

    client->owner = this;
    client->generation = ++m_generation;
    m_client = client;
    m_connected = false;
    m_lastProblem.clear();
    {
        ClientThreads& t = clientThreads();
        std::lock_guard lock(t.mutex);
        ++t.running;
    }
    // Detached: whoever stops the bridge never waits for this thread; the
    // thread frees the client when it ends.
    std::thread([client] { client->run(); }).detach();
    say(QStringLiteral("MQTT bridge connecting to %1:%2 (topics under %3)")
            .arg(broker.host)
            .arg(broker.port)
            .arg(m_options.prefix),
        false);
    return true;
}

void MqttBridge::stop() {
    if (!m_client)
        return;
    m_sweepTimer->stop();
    // Whoever reads the broker learns that what it keeps of these stations
    // is no longer watched, before "offline".
    const QList<QString> connected = m_stationNumbers.keys();
    for (const QString& key : connected)
        stationDisconnected(key);
    const std::shared_ptr<Client> c = std::move(m_client);
    if (m_connected) {
        m_client = c; // for the last publishes
        pump(true);
        publishNow(statusTopic(), "offline", true);
        m_client.reset();
        c->flushTarget = m_ackBase + m_handed;
        c->flush = true;
    }
    {
        std::lock_guard lock(c->mutex);
        c->owner = nullptr;
        c->stop = true;
    }
    c->wake.notify_all();
    m_ackedBefore += c->acked.load();
    if (m_connected) {
        m_connected = false;
        emit connectedChanged(false);
    }
    m_handed = 0;
    m_ackBase = 0;
}

qint64 MqttBridge::acknowledgedCount() const {
    return m_ackedBefore + (m_client ? m_client->acked.load() : 0);
}

int MqttBridge::outstandingCount() const {
    if (!m_client)
        return 0;
    return int(std::max<qint64>(0, m_handed - (m_client->acked.load() - m_ackBase)));
}

void MqttBridge::restartWindow() {
    m_handed = 0;
    m_ackBase = m_client ? m_client->acked.load() : 0;
}

void MqttBridge::say(const QString& text, bool error) {
    if (error)
        qCWarning(lcBridge).noquote() << text;
    else
        qCInfo(lcBridge).noquote() << text;
    emit message(text, error);
}

void MqttBridge::onConnected(int rc, const QString& reason) {
    if (!m_client)
        return;
    if (rc != 0) {
        // Said once per distinct problem, so a broker away for hours does not
        // flood the terminal.
        const QString problem = rc < 0
                                    ? QStringLiteral("MQTT broker %1:%2 cannot be reached: %3")
                                          .arg(m_options.broker.host)
                                          .arg(m_options.broker.port)
                                          .arg(reason)
                                    : QStringLiteral("MQTT broker %1:%2 refused the connection: %3")
                                          .arg(m_options.broker.host)
                                          .arg(m_options.broker.port)
                                          .arg(reason);
        const QString key = problem.section(QStringLiteral("; retrying"), 0, 0);
        if (key != m_lastProblem) {
            m_lastProblem = key;
            say(problem, true);
        }
        return;
    }
    m_lastProblem.clear();
    m_connected = true;
    restartWindow();
    say(QStringLiteral("MQTT bridge connected to %1:%2")
            .arg(m_options.broker.host)
            .arg(m_options.broker.port),
        false);
    if (m_severalNodes) {
        // Only the stations held here: a command for a station another node
        // holds is that node's to answer.
        for (auto it = m_stationNumbers.cbegin(); it != m_stationNumbers.cend(); ++it)
            if (!m_yielded.contains(it.key()))
                subscribeStation(it.key(), true);
    } else {
        const QByteArray sub = (m_options.prefix + QStringLiteral("/stations/+/+/set")).toUtf8();
        mosquitto_subscribe_v5(m_client->mosq, nullptr, sub.constData(), QoS,
                               MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
        const QByteArray acks =
            (m_options.prefix + QStringLiteral("/stations/+/alarms/+/ack")).toUtf8();
        mosquitto_subscribe_v5(m_client->mosq, nullptr, acks.constData(), QoS,
                               MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    }
    subscribeDiscovery();
    publishNow(statusTopic(), "online", true);
    // Everything current goes out again: the broker may have lost it, and
    // what changed while it was away was only kept here.
    m_sent.clear();
    for (auto it = m_retained.cbegin(); it != m_retained.cend(); ++it) {
        if (!m_dirtySet.contains(it.key())) {
            m_dirtySet.insert(it.key());
            m_dirty.append(it.key());
        }
    }
    emit connectedChanged(true);
    pump();
}

void MqttBridge::onDisconnected(int rc) {
    if (!m_connected)
        return;
    m_connected = false;
    restartWindow();
    if (rc != 0)
        say(QStringLiteral("MQTT broker %1:%2 connection lost; reconnecting")
                .arg(m_options.broker.host)
                .arg(m_options.broker.port),
            true);
    emit connectedChanged(false);
}

void MqttBridge::onPublished() {
    pump();
}

bool MqttBridge::publishNow(const QString& topic, const QByteArray& payload, bool retain) {
    if (!m_client || !m_connected)
        return false;
    const QByteArray t = topic.toUtf8();
    const int rc = mosquitto_publish(m_client->mosq, nullptr, t.constData(), int(payload.size()),
                                     payload.constData(), QoS, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    ++m_handed;
    ++m_published;
    return true;
}

void MqttBridge::pump(bool ignoreWindow) {
    const int window = ignoreWindow ? std::numeric_limits<int>::max() : m_options.maxOutstanding;
    for (;;) {
        while (m_connected && outstandingCount() < window && !m_events.isEmpty()) {
            const PendingEvent e = m_events.takeFirst();
            if (!publishNow(e.topic, e.payload, false)) {
                m_events.prepend(e);
                return;
            }
        }
        while (m_connected && outstandingCount() < window && !m_dirty.isEmpty()) {
            const QString topic = m_dirty.first();
            const QByteArray payload = m_retained.value(topic);
            if (!publishNow(topic, payload, true))
                return;
            m_dirty.removeFirst();
            m_dirtySet.remove(topic);
            if (payload.isEmpty()) {
                // A removal: once the broker has it there is nothing to keep.
                m_retained.remove(topic);
                m_sent.remove(topic);
            } else {
                m_sent.insert(topic, payload);
            }
        }
        if (ignoreWindow || !m_connected || (m_events.isEmpty() && m_dirty.isEmpty()))
            return;
        // The window is full: be woken when half of it is acknowledged. The
        // acknowledgements may all have come while the wish was being set,
        // so look once more after setting it.
        Client* c = m_client.get();
        c->wakeAt = m_ackBase + m_handed - window / 2;
        c->wantWake = true;
        if (c->acked.load() < c->wakeAt.load())
            return;
        c->wantWake = false;
    }
}

void MqttBridge::setRetained(const QString& topic, const QByteArray& payload) {
    auto it = m_retained.find(topic);
    if (it != m_retained.end() && *it == payload)
        return;
    m_retained.insert(topic, payload);
    if (m_sent.value(topic) == payload && m_sent.contains(topic)) {
        // Changed back before it went out: nothing to send.
        if (m_dirtySet.remove(topic))
            m_dirty.removeOne(topic);
        return;
    }
    if (!m_dirtySet.contains(topic)) {
        m_dirtySet.insert(topic);
        m_dirty.append(topic);
    }
    pump();
}

void MqttBridge::resend(const QString& topic) {
    if (!m_retained.contains(topic))
        return;
    m_sent.remove(topic);
    if (!m_dirtySet.contains(topic)) {
        m_dirtySet.insert(topic);
        m_dirty.append(topic);
    }
}

void MqttBridge::queueEvent(const QString& topic, const QByteArray& payload) {
    if (!m_connected) {
        ++m_droppedEvents; // events describe a moment; the retained state carries what lasts
        return;
    }
    if (m_events.size() >= m_options.maxQueuedEvents) {
        m_events.removeFirst();
        ++m_droppedEvents;
    }
    m_events.append(PendingEvent{topic, payload});
    pump();
}

void MqttBridge::stationConnected(const QString& key, int stationNumber, const QString& address) {
    if (!m_elements.contains(key))
        m_elements.insert(key, {{{-1, -1, -1, -1}, {-1, -1, -1, -1}}});
    const bool known = m_stationNumbers.contains(key);
    m_stationNumbers.insert(key, stationNumber);
    m_absentSince.remove(key);
    if (m_severalNodes && (!known || m_yielded.contains(key))) {
        // A new connection here: whatever another node said of an older one
        // no longer holds.
        m_yielded.remove(key);
        subscribeStation(key, true);
    }
    setRetained(stationTopic(key, QStringLiteral("availability")), "online");
    queueEvent(stationTopic(key, QStringLiteral("event")),
               json({{QStringLiteral("event"), QStringLiteral("connected")},
                     {QStringLiteral("station"), stationNumber},
                     {QStringLiteral("address"), address}}));
    if (m_options.discovery)
        publishDiscovery(key);
}

void MqttBridge::stationDisconnected(const QString& key) {
    if (!m_stationNumbers.contains(key))
        return;
    const int number = m_stationNumbers.take(key);
    m_since.remove(key);
    if (m_severalNodes) {
        if (!m_yielded.remove(key))
            subscribeStation(key, false);
        else {
            // What the broker keeps of it is the newer node's: said nothing
            // of here, also not "offline".
            queueEvent(stationTopic(key, QStringLiteral("event")),
                       json({{QStringLiteral("event"), QStringLiteral("disconnected")},
                             {QStringLiteral("station"), number},
                             {QStringLiteral("node"), m_node}}));
            return;
        }
    }
    // The retained record must not go on saying "connected", whoever forgot
    // to send the last one.
    const QString stateTopic = stationTopic(key, QStringLiteral("state"));
    if (const auto state = m_retained.constFind(stateTopic); state != m_retained.cend()) {
        QJsonObject record = QJsonDocument::fromJson(*state).object();
        if (record.value(QStringLiteral("connected")).toBool(false)) {
            record.insert(QStringLiteral("connected"), false);
            setRetained(stateTopic, json(record));
        }
    }
    setRetained(stationTopic(key, QStringLiteral("availability")), "offline");
    queueEvent(stationTopic(key, QStringLiteral("event")),
               json({{QStringLiteral("event"), QStringLiteral("disconnected")},
                     {QStringLiteral("station"), number}}));
    if (m_configsOf.contains(key)) {
        markAbsent(key);
        if (!m_forgetTimer->isActive())
            m_forgetTimer->start(std::clamp(m_options.discoveryForgetMs / 10, 10, 60000));
    }
}

void MqttBridge::elementsRead(const QString& key, QChar type, const std::array<int, 4>& values) {
    if (m_yielded.contains(key))
        return;
    const int row = type == QLatin1Char('X') ? 0 : 1;
    auto& known = m_elements[key][row];
    for (int i = 0; i < 4; ++i) {
        if (values[i] < 0)
            continue;
        known[i] = values[i];
        setRetained(stationTopic(key, ElementName(type, i)), values[i] ? "1" : "0");
    }
}

void MqttBridge::stationState(const QString& key, const QJsonObject& state) {
    if (m_yielded.contains(key))
        return;
    // Which node holds the station and since when: another node that gets
    // the station later tells from these whose state is newer.
    QJsonObject record = state;
    record.insert(QStringLiteral("node"), m_node);
    if (record.value(QStringLiteral("connected")).toBool(false) && m_stationNumbers.contains(key)) {
        const QDateTime since = QDateTime::fromString(
            record.value(QStringLiteral("connectedSince")).toString(), Qt::ISODateWithMs);
        if (since.isValid())
            m_since.insert(key, since.toMSecsSinceEpoch());
    }
    setRetained(stationTopic(key, QStringLiteral("state")), json(record));
}

void MqttBridge::subscribeStation(const QString& key, bool on) {
    if (!m_client || !m_connected)
        return; // the connection subscribes for every held station when it comes
    const QString base = m_options.prefix + QStringLiteral("/stations/") + key;
    for (const QString& filter : {base + QStringLiteral("/+/set"),
                                  base + QStringLiteral("/alarms/+/ack"),
                                  base + QStringLiteral("/state")}) {
        const QByteArray f = filter.toUtf8();
        if (on)
            mosquitto_subscribe_v5(m_client->mosq, nullptr, f.constData(), QoS,
                                   MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_NO_LOCAL,
                                   nullptr);
        else
            mosquitto_unsubscribe(m_client->mosq, nullptr, f.constData());
    }
}

void MqttBridge::onStationState(const QString& topic, const QByteArray& payload) {
    const QString stations = m_options.prefix + QStringLiteral("/stations/");
    const QString key = topic.mid(stations.size()).chopped(int(qstrlen("/state")));
    if (!m_stationNumbers.contains(key) || m_yielded.contains(key))
        return;
    const QJsonObject record = QJsonDocument::fromJson(payload).object();
    const QString node = record.value(QStringLiteral("node")).toString();
    // Its own, also from an earlier run under the same name.
    if (node == m_node)
        return;
    const QDateTime since = QDateTime::fromString(
        record.value(QStringLiteral("connectedSince")).toString(), Qt::ISODateWithMs);
    const qint64 mine = m_since.value(key, 0);
    const bool newer = record.value(QStringLiteral("connected")).toBool(false) && since.isValid() &&
                       !node.isEmpty() &&
                       (since.toMSecsSinceEpoch() > mine ||
                        (since.toMSecsSinceEpoch() == mine && node > m_node));
    if (newer) {
        yieldStation(key, node);
        return;
    }
    // An older connection (or one that ended) wrote last: the broker is to
    // keep this node's, the newer.
    const QString base = stations + key + QLatin1Char('/');
    for (auto it = m_retained.cbegin(); it != m_retained.cend(); ++it)
        if (it.key().startsWith(base) && !it.key().mid(base.size()).startsWith(QLatin1String("alarms")))
            resend(it.key());
    pump();
}

void MqttBridge::yieldStation(const QString& key, const QString& node) {
    m_yielded.insert(key);
    subscribeStation(key, false);
    // Nothing more of it goes out from here, also not what waits to.
    const QString base = m_options.prefix + QStringLiteral("/stations/") + key + QLatin1Char('/');
    for (auto it = m_retained.begin(); it != m_retained.end();) {
        const QString rest = it.key().mid(base.size());
        if (it.key().startsWith(base) && !rest.startsWith(QLatin1String("alarms"))) {
            if (m_dirtySet.remove(it.key()))
                m_dirty.removeOne(it.key());
            m_sent.remove(it.key());
            it = m_retained.erase(it);
        } else {
            ++it;
        }
    }
    say(QStringLiteral("MQTT: station %1 is held by node %2 since a later connection; node %3 "
                       "leaves its topics and commands to it")
            .arg(key, node.left(64), m_node),
        false);
}

void MqttBridge::commandFinished(const QString& key, int output, bool value, bool ok,
                                 const QString& reason) {
    QJsonObject result{{QStringLiteral("value"), value ? 1 : 0}, {QStringLiteral("ok"), ok}};
    if (!reason.isEmpty())
        result.insert(QStringLiteral("reason"), reason);
    queueEvent(stationTopic(key, ElementName(QLatin1Char('Y'), output) + QStringLiteral("/result")),
               json(result));
}

void MqttBridge::refuse(const QString& topic, const QByteArray& payload, const QString& reason) {
    say(QStringLiteral("MQTT command on %1 refused: %2").arg(topic.left(200), reason), true);
    // The subscription delivers only <prefix>/stations/+/+/set: the outcome
    // goes beside it, whatever the element.
    const QString stations = m_options.prefix + QStringLiteral("/stations/");
    if (!topic.startsWith(stations) || !topic.endsWith(QStringLiteral("/set")))
        return;
    const QJsonObject result{{QStringLiteral("ok"), false},
                             {QStringLiteral("reason"), reason},
                             {QStringLiteral("payload"), PayloadExcerpt(payload)}};
    queueEvent(topic.chopped(3) + QStringLiteral("result"), json(result));
}

void MqttBridge::onMessage(const QString& topic, const QByteArray& payload, bool retained) {
    const QString discovery = m_options.discoveryPrefix + QLatin1Char('/');
    if (topic.startsWith(discovery) && !topic.endsWith(QStringLiteral("/set"))) {
        if (topic == discovery + QStringLiteral("status")) {
            // The home-automation system has (re)started and may have lost
            // what it knew: everything it should show goes out again. An
            // old retained "online" says nothing new.
            if (payload == "online" && !retained && m_options.discovery) {
                for (const QSet<QString>& topics : std::as_const(m_configsOf))
                    for (const QString& config : topics)
                        resend(config);
                pump();
            }
            return;
        }
        onDiscoveryConfig(topic, payload, retained);
        return;
    }
    if (topic.endsWith(QStringLiteral("/ack"))) {
        onAlarmAck(topic, payload, retained);
        return;
    }
    if (m_severalNodes && topic.endsWith(QStringLiteral("/state"))) {
        onStationState(topic, payload);
        return;
    }
    onCommand(topic, payload, retained);
}

void MqttBridge::alarmState(const QString& key, const QString& element, const QJsonObject& alarm) {
    setRetained(stationTopic(key, QStringLiteral("alarms/") + element),
                alarm.isEmpty() ? QByteArray() : json(alarm));
}

void MqttBridge::alarmSummary(const QJsonObject& summary) {
    setRetained(m_options.prefix + QStringLiteral("/alarms/summary"), json(summary));
}

void MqttBridge::alarmAckFinished(const QString& key, const QString& element, bool ok,
                                  const QString& reason) {
    QJsonObject result{{QStringLiteral("ok"), ok}};
    if (!ok)
        result.insert(QStringLiteral("reason"), reason);
    queueEvent(stationTopic(key, QStringLiteral("alarms/") + element + QStringLiteral("/result")),
               json(result));
}

void MqttBridge::onAlarmAck(const QString& topic, const QByteArray& payload, bool retained) {
    // <prefix>/stations/<key>/alarms/<element>/ack: the key and the element
    // are single levels; what the station list does not know is refused by
    // the alarms, whose answer comes back through alarmAckFinished.
    const QString stations = m_options.prefix + QStringLiteral("/stations/");
    if (!topic.startsWith(stations))
        return;
    const QStringList levels = topic.mid(stations.size()).split(u'/');
    if (levels.size() != 4 || levels[1] != QStringLiteral("alarms") || levels[0].isEmpty() ||
        levels[2].isEmpty())
        return;
    const QString& key = levels[0];
    const QString& element = levels[2];
    if (m_severalNodes && (!m_stationNumbers.contains(key) || m_yielded.contains(key)))
        return; // another node's station
    const auto refuseAck = [&](const QString& reason) {
        say(QStringLiteral("MQTT acknowledgement refused on %1: %2").arg(topic.left(200), reason),
            true);
        alarmAckFinished(key, element, false, reason);
    };
    if (retained) {
        refuseAck(QStringLiteral("a retained acknowledgement is not taken: acknowledgements are "
                                 "live only (publish without the retain flag)"));
        return;
    }
    if (m_options.readOnly) {
        refuseAck(QStringLiteral("the bridge is read-only"));
        return;
    }
    // The payload may name who acknowledges; anything but a short line of
    // text is taken as nobody in particular.
    QString user = QString::fromUtf8(payload).trimmed();
    if (user.compare(QStringLiteral("ack"), Qt::CaseInsensitive) == 0 || user.size() > 64 ||
        std::any_of(user.cbegin(), user.cend(), [](QChar c) { return !c.isPrint(); }))
        user.clear();
    emit alarmAckRequested(key, element, user);
}

void MqttBridge::onCommand(const QString& topic, const QByteArray& payload, bool retained) {
    QString error;
    const auto set = ParseSetTopic(m_options.prefix, topic, &error);
    // A command that arrives just as its station went to another node (the
    // subscription was still on its way out) is that node's to answer.
    if (m_severalNodes && set &&
        (!m_stationNumbers.contains(set->stationKey) || m_yielded.contains(set->stationKey)))
        return;
    if (!set) {
        refuse(topic, payload, error);
        return;
    }
    // A retained command would be carried out again at every reconnection
    // (a broker restart would switch a plant output with nobody acting).
    if (retained) {
        refuse(topic, payload,
               QStringLiteral("a retained command is not carried out: commands are live only "
                              "(publish without the retain flag)"));
        return;
    }
    if (m_options.readOnly) {
        refuse(topic, payload, QStringLiteral("the bridge is read-only"));
        return;
    }
    if (!m_stationNumbers.contains(set->stationKey)) {
        refuse(topic, payload,
               QStringLiteral("station %1 is not connected").arg(set->stationKey.left(64)));
        return;
    }
    const auto value = ParseSetPayload(payload, &error);
    if (!value) {
        refuse(topic, payload, error);
        return;
    }
    emit switchRequested(set->stationKey, set->output, *value);
}

QString MqttBridge::discoveryTopic(const QString& key, QChar type, int number) const {
    const bool switchable = type == QLatin1Char('Y') && !m_options.readOnly;
    return QStringLiteral("%1/%2/brantle_%3_%4_%5/config")
        .arg(m_options.discoveryPrefix,
             switchable ? QStringLiteral("switch") : QStringLiteral("binary_sensor"), m_host,
             discoveryId(key), ElementName(type, number));
}

void MqttBridge::refreshDiscovery() {
    if (!m_options.discovery)
        return;
    for (auto it = m_stationNumbers.cbegin(); it != m_stationNumbers.cend(); ++it)
        publishDiscovery(it.key());
}

void MqttBridge::publishDiscovery(const QString& key) {
    const QString device = QStringLiteral("brantle_%1_%2").arg(m_host, discoveryId(key));
    const StationDescription described = m_describe ? m_describe(key) : StationDescription{};
    const QJsonObject deviceInfo{
        {QStringLiteral("identifiers"), QJsonArray{device}},
        {QStringLiteral("name"), described.name.isEmpty()
                                     ? QStringLiteral("PLC station %1").arg(key)
                                     : described.name},
        {QStringLiteral("manufacturer"), QStringLiteral("Lum")},
        {QStringLiteral("model"), QStringLiteral("Brantle station")}};
    const QJsonObject origin{{QStringLiteral("name"), QStringLiteral("Brantle")},
                             {QStringLiteral("sw_version"), QStringLiteral(BRANTLE_VERSION)}};
    const auto availability = [](const QString& topic) {
        return QJsonObject{{QStringLiteral("topic"), topic},
                           {QStringLiteral("payload_available"), QStringLiteral("online")},
                           {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
    };
    // Shown only while both the bridge and the station are there: a station
    // that has left shows as unavailable rather than with its last values.
    const QJsonArray available{availability(statusTopic()),
                               availability(stationTopic(key, QStringLiteral("availability")))};
    QSet<QString> topics;
    for (QChar type : {QLatin1Char('X'), QLatin1Char('Y')}) {
        for (int i = 0; i < 4; ++i) {
            const QString element = ElementName(type, i);
            const bool switchable = type == QLatin1Char('Y') && !m_options.readOnly;
            const QString label = described.labels.value(element);
            QJsonObject config{{QStringLiteral("name"), label.isEmpty() ? element : label},
                               {QStringLiteral("unique_id"), device + QLatin1Char('_') + element},
                               {QStringLiteral("state_topic"), stationTopic(key, element)},
                               {QStringLiteral("availability"), available},
                               {QStringLiteral("availability_mode"), QStringLiteral("all")},
                               {QStringLiteral("payload_on"), QStringLiteral("1")},
                               {QStringLiteral("payload_off"), QStringLiteral("0")},
                               {QStringLiteral("device"), deviceInfo},
                               {QStringLiteral("origin"), origin}};
            if (switchable) {
                config.insert(QStringLiteral("command_topic"),
                              stationTopic(key, element + QStringLiteral("/set")));
                config.insert(QStringLiteral("state_on"), QStringLiteral("1"));
                config.insert(QStringLiteral("state_off"), QStringLiteral("0"));
            }
            const QString topic = discoveryTopic(key, type, i);
            topics.insert(topic);
            setRetained(topic, json(config));
        }
    }
    // Those of another kind (switches before read-only, sensors after) go.
    QSet<QString>& known = m_configsOf[key];
    for (const QString& old : std::as_const(known))
        if (!topics.contains(old))
            setRetained(old, QByteArray());
    known = topics;
}

void MqttBridge::onDiscoveryConfig(const QString& topic, const QByteArray& payload, bool retained) {
    // Only what the broker kept tells of earlier runs; live messages here are
    // other systems'.
    if (!retained || payload.isEmpty())
        return;
    const QString level = topic.section(QLatin1Char('/'), -2, -2);
    if (!level.startsWith(QStringLiteral("brantle_")))
        return;
    // Ours when it describes a topic under this prefix: the station's key
    // is there exactly (the identifiers have it only in a lossy form).
    const QString stateTopic =
        QJsonDocument::fromJson(payload).object().value(QStringLiteral("state_topic")).toString();
    const QString stations = m_options.prefix + QStringLiteral("/stations/");
    if (!stateTopic.startsWith(stations))
        return;
    const QStringList levels = stateTopic.mid(stations.size()).split(QLatin1Char('/'));
    const QString key = levels.value(0);
    const QString element = levels.value(1);
    const bool wellFormed = levels.size() == 2 && !key.isEmpty() && element.size() == 2 &&
                            (element[0] == QLatin1Char('X') || element[0] == QLatin1Char('Y')) &&
                            element[1] >= QLatin1Char('0') && element[1] <= QLatin1Char('3');
    if (!m_options.discovery || !wellFormed ||
        topic != discoveryTopic(key, element[0], element[1].digitValue())) {
        setRetained(topic, QByteArray());
        return;
    }
    if (m_configsOf.contains(key))
        return;
    // A station of an earlier run: its configurations are brought up to
    // date, it shows as unavailable, and it is forgotten unless it comes
    // back in time.
    publishDiscovery(key);
    if (!m_stationNumbers.contains(key)) {
        setRetained(stationTopic(key, QStringLiteral("availability")), "offline");
        markAbsent(key);
        if (!m_forgetTimer->isActive())
            m_forgetTimer->start(std::clamp(m_options.discoveryForgetMs / 10, 10, 60000));
    }
}

void MqttBridge::removeDiscovery(const QString& key) {
    m_absentSince.remove(key);
    const QSet<QString> topics = m_configsOf.take(key);
    for (const QString& topic : topics)
        setRetained(topic, QByteArray());
}

void MqttBridge::markAbsent(const QString& key) {
    const qint64 now = nowMs();
    m_absentSince.insert(key, now);
    m_absentOrder.emplace_back(now, key);
}

void MqttBridge::forgetAbsentStations() {
    // Oldest first: a tick looks at the stations it forgets, not at every
    // absent one.
    const qint64 now = nowMs();
    while (!m_absentOrder.empty() &&
           now - m_absentOrder.front().first >= m_options.discoveryForgetMs) {
        const auto [since, key] = std::move(m_absentOrder.front());
        m_absentOrder.pop_front();
        const auto absent = m_absentSince.constFind(key);
        if (absent != m_absentSince.cend() && *absent == since)
            removeDiscovery(key);
    }
    if (m_absentSince.isEmpty()) {
        m_forgetTimer->stop();
        m_absentOrder.clear();
    }
}

void MqttBridge::subscribeDiscovery() {
    // What an earlier run (or another mode) left under the discovery prefix
    // is found among the retained configurations the broker sends now.
    const QByteArray configs = (m_options.discoveryPrefix + QStringLiteral("/+/+/config")).toUtf8();
    mosquitto_subscribe_v5(m_client->mosq, nullptr, configs.constData(), QoS, MQTT_SUB_OPT_NO_LOCAL,
                           nullptr);
    m_sweepTimer->start(SweepMs);
    if (m_options.discovery) {
        const QByteArray birth = (m_options.discoveryPrefix + QStringLiteral("/status")).toUtf8();
        mosquitto_subscribe(m_client->mosq, nullptr, birth.constData(), QoS);
    }
}

} // namespace bridge
