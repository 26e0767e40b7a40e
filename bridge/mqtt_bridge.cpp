#include "bridge/mqtt_bridge.h"

#include "bridge/mqtt_topics.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mosquitto.h>
#include <mutex>
#include <thread>
#include <unistd.h>

// Info lines go to the terminal through message(); here only for developers.
Q_LOGGING_CATEGORY(lcBridge, "brantle.bridge", QtWarningMsg)

namespace bridge {

namespace {

constexpr int QoS = 1;
constexpr int SystemCaPathMissing = -1;
constexpr const char* SystemCaPath = "/etc/ssl/certs";

// The client library keeps global state (its TLS setup); one init for the
// process, never cleaned up while another bridge might still run.
void initLibraryOnce() {
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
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

} // namespace

struct MqttBridge::Client {
    mosquitto* mosq = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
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
    QPointer<MqttBridge> owner;

    // Runs on the network thread: the first connection with our own backoff
    // (the library's loop only reconnects a connection it once made), then the
    // library's loop, which reconnects by itself until stop() disconnects.
    void run() {
        int delay = 1;
        while (!stop) {
            int rc = mosquitto_connect_async(mosq, host.constData(), port, keepalive);
            if (rc == MOSQ_ERR_SUCCESS) {
                rc = mosquitto_loop_forever(mosq, 1000, 1);
                if (stop)
                    break;
            }
            QString reason = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(strerror(errno))
                                                  : QString::fromUtf8(mosquitto_strerror(rc));
            // The library's texts are sentences ("Lookup error."); the retry
            // note goes on after a semicolon, so their full stop goes.
            if (reason.endsWith(QLatin1Char('.')))
                reason.chop(1);
            post([reason, delay](MqttBridge* b) {
                b->onConnected(-1, QStringLiteral("%1; retrying in %2 s").arg(reason).arg(delay));
            });
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::seconds(delay), [this] { return stop.load(); });
            delay = std::min(delay * 2, 30);
        }
    }

    template <typename Fn> void post(Fn&& fn) {
        MqttBridge* target = owner.data();
        if (!target)
            return;
        QMetaObject::invokeMethod(
            target, [target, fn = std::forward<Fn>(fn)] { fn(target); }, Qt::QueuedConnection);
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
    out.readOnly = options.readOnly;
    return out;
}

MqttBridge::MqttBridge(QObject* parent) : QObject(parent) {}

MqttBridge::~MqttBridge() {
    stop();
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
    while (m_options.prefix.endsWith(QLatin1Char('/')))
        m_options.prefix.chop(1);
    if (m_options.prefix.contains(QLatin1Char('+')) ||
        m_options.prefix.contains(QLatin1Char('#'))) {
        *error =
            QStringLiteral("MQTT topic prefix %1 must not contain + or #").arg(m_options.prefix);
        return false;
    }
    const BrokerSettings& broker = m_options.broker;
    QString clientId = broker.clientId;
    if (clientId.isEmpty())
        clientId = QStringLiteral("brantle-%1-%2").arg(QHostInfo::localHostName()).arg(::getpid());

    auto client = std::make_unique<Client>();
    client->owner = this;
    client->host = broker.host.toUtf8();
    client->port = broker.port;
    client->keepalive = broker.keepaliveSeconds;
    client->mosq = mosquitto_new(clientId.toUtf8().constData(), true, client.get());
    if (!client->mosq) {
        *error = QStringLiteral("MQTT client cannot be created: %1")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    mosquitto_threaded_set(client->mosq, true);
    mosquitto_int_option(client->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_reconnect_delay_set(client->mosq, 1, 30, true);

    const QByteArray statusTopic = (m_options.prefix + QStringLiteral("/status")).toUtf8();
    mosquitto_will_set(client->mosq, statusTopic.constData(), 7, "offline", QoS, true);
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
    }

    mosquitto_connect_callback_set(client->mosq, [](mosquitto*, void* userdata, int rc) {
        const QString reason = QString::fromUtf8(mosquitto_connack_string(rc));
        Client::of(userdata)->post([rc, reason](MqttBridge* b) { b->onConnected(rc, reason); });
    });
    mosquitto_disconnect_callback_set(client->mosq, [](mosquitto*, void* userdata, int rc) {
        Client::of(userdata)->post([rc](MqttBridge* b) { b->onDisconnected(rc); });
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
            Client::of(userdata)->post(
                [topic, payload](MqttBridge* b) { b->onMessage(topic, payload); });
        });

    m_client = std::move(client);
    m_connected = false;
    m_lastProblem.clear();
    Client* c = m_client.get();
    c->thread = std::thread([c] { c->run(); });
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
    Client* c = m_client.get();
    if (m_connected) {
        publishNow(m_options.prefix + QStringLiteral("/status"), "offline", true);
    }
    {
        std::lock_guard lock(c->mutex);
        c->stop = true;
    }
    mosquitto_disconnect(c->mosq);
    c->wake.notify_all();
    if (c->thread.joinable())
        c->thread.join();
    mosquitto_destroy(c->mosq);
    m_ackedBefore += c->acked.load();
    m_client.reset();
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
        QString key = problem;
        key.truncate(problem.indexOf(QStringLiteral("; retrying")) < 0
                         ? problem.size()
                         : problem.indexOf(QStringLiteral("; retrying")));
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
    const QByteArray sub = (m_options.prefix + QStringLiteral("/stations/+/+/set")).toUtf8();
    mosquitto_subscribe(m_client->mosq, nullptr, sub.constData(), QoS);
    publishNow(m_options.prefix + QStringLiteral("/status"), "online", true);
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

void MqttBridge::pump() {
    const int window = m_options.maxOutstanding;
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
            m_sent.insert(topic, payload);
        }
        if (!m_connected || (m_events.isEmpty() && m_dirty.isEmpty()))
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
    const bool known = m_elements.contains(key);
    m_stationNumbers.insert(key, stationNumber);
    if (!known)
        m_elements.insert(key, {{{-1, -1, -1, -1}, {-1, -1, -1, -1}}});
    queueEvent(stationTopic(key, QStringLiteral("event")),
               json({{QStringLiteral("event"), QStringLiteral("connected")},
                     {QStringLiteral("station"), stationNumber},
                     {QStringLiteral("address"), address}}));
    if (m_options.discovery && !known)
        publishDiscovery(key);
}

void MqttBridge::stationDisconnected(const QString& key) {
    if (!m_stationNumbers.contains(key))
        return;
    const int number = m_stationNumbers.take(key);
    queueEvent(stationTopic(key, QStringLiteral("event")),
               json({{QStringLiteral("event"), QStringLiteral("disconnected")},
                     {QStringLiteral("station"), number}}));
}

void MqttBridge::elementsRead(const QString& key, QChar type, const std::array<int, 4>& values) {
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
    setRetained(stationTopic(key, QStringLiteral("state")), json(state));
}

void MqttBridge::commandFinished(const QString& key, int output, bool value, bool ok,
                                 const QString& reason) {
    QJsonObject result{{QStringLiteral("value"), value ? 1 : 0}, {QStringLiteral("ok"), ok}};
    if (!reason.isEmpty())
        result.insert(QStringLiteral("reason"), reason);
    queueEvent(stationTopic(key, ElementName(QLatin1Char('Y'), output) + QStringLiteral("/result")),
               json(result));
}

void MqttBridge::refuse(const QString& topic, const QString& key, int output,
                        const QByteArray& payload, const QString& reason) {
    say(QStringLiteral("MQTT command on %1 refused: %2").arg(topic.left(200), reason), true);
    if (key.isEmpty() || output < 0)
        return;
    QJsonObject result{{QStringLiteral("ok"), false},
                       {QStringLiteral("reason"), reason},
                       {QStringLiteral("payload"), PayloadExcerpt(payload)}};
    queueEvent(stationTopic(key, ElementName(QLatin1Char('Y'), output) + QStringLiteral("/result")),
               json(result));
}

void MqttBridge::onMessage(const QString& topic, const QByteArray& payload) {
    QString error;
    const auto set = ParseSetTopic(m_options.prefix, topic, &error);
    if (!set) {
        refuse(topic, {}, -1, payload, error);
        return;
    }
    if (m_options.readOnly) {
        refuse(topic, set->stationKey, set->output, payload,
               QStringLiteral("the bridge is read-only"));
        return;
    }
    if (!m_stationNumbers.contains(set->stationKey)) {
        refuse(topic, set->stationKey, set->output, payload,
               QStringLiteral("station %1 is not connected").arg(set->stationKey.left(64)));
        return;
    }
    const auto value = ParseSetPayload(payload, &error);
    if (!value) {
        refuse(topic, set->stationKey, set->output, payload, error);
        return;
    }
    emit switchRequested(set->stationKey, set->output, *value);
}

void MqttBridge::publishDiscovery(const QString& key) {
    const QString host = discoveryId(QHostInfo::localHostName());
    const QString device = QStringLiteral("brantle_%1_%2").arg(host, discoveryId(key));
    const QJsonObject deviceInfo{
        {QStringLiteral("identifiers"), QJsonArray{device}},
        {QStringLiteral("name"), QStringLiteral("PLC station %1").arg(key)},
        {QStringLiteral("manufacturer"), QStringLiteral("Lum")},
        {QStringLiteral("model"), QStringLiteral("Brantle station")}};
    for (QChar type : {QLatin1Char('X'), QLatin1Char('Y')}) {
        for (int i = 0; i < 4; ++i) {
            const QString element = ElementName(type, i);
            const bool switchable = type == QLatin1Char('Y') && !m_options.readOnly;
            QJsonObject config{{QStringLiteral("name"), element},
                               {QStringLiteral("unique_id"), device + QLatin1Char('_') + element},
                               {QStringLiteral("state_topic"), stationTopic(key, element)},
                               {QStringLiteral("availability_topic"),
                                m_options.prefix + QStringLiteral("/status")},
                               {QStringLiteral("payload_available"), QStringLiteral("online")},
                               {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
                               {QStringLiteral("payload_on"), QStringLiteral("1")},
                               {QStringLiteral("payload_off"), QStringLiteral("0")},
                               {QStringLiteral("device"), deviceInfo}};
            if (switchable) {
                config.insert(QStringLiteral("command_topic"),
                              stationTopic(key, element + QStringLiteral("/set")));
                config.insert(QStringLiteral("state_on"), QStringLiteral("1"));
                config.insert(QStringLiteral("state_off"), QStringLiteral("0"));
            }
            const QString component =
                switchable ? QStringLiteral("switch") : QStringLiteral("binary_sensor");
            setRetained(
                QStringLiteral("homeassistant/%1/%2_%3/config").arg(component, device, element),
                json(config));
        }
    }
}

} // namespace bridge
