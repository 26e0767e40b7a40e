// The MQTT bridge under 10,000 stations whose inputs change, against the
// client library alone publishing the same messages; and a long run checked
// by a subscriber for lost messages. A Mosquitto broker is started on a free
// loopback port with a generated configuration.
//
// 1. Rate. A round changes one input of every station: 10,000 retained QoS 1
//    messages on 10,000 distinct topics. The bridge gets them through its
//    API (elementsRead, what the controller adapter calls for each read) and
//    a round ends when the broker has acknowledged all of them. The raw loop
//    hands the same topics and payloads straight to mosquitto_publish from
//    one thread while the library's own thread runs the network, and ends
//    the round at the last acknowledgement, like mosquitto_pub with many
//    messages; a second raw loop also waits, like the bridge, while 1000
//    messages are unacknowledged, so that the bridge's window is not what
//    makes the difference.
//    All use the library's default of 20 messages in flight. Rounds
//    alternate between the three; medians are reported, and the CPU time of
//    this process, steadier than the wall clock on a shared machine.
// 2. Loss. A subscriber (QoS 1) counts the live messages of 100,000 changes
//    sent through the bridge. The bridge keeps only the newest value of a
//    topic that changes again before it went out, so a round changes each
//    topic once and the next round starts when the broker has acknowledged
//    the last one: every change then is one message, and the count must be
//    exactly 100,000 with each topic's last value the newest one. The
//    broker is told not to drop messages queued for a slow subscriber (its
//    default keeps 1000), so what is counted is the bridge's delivery.
//
//   mqtt_bench [stations=10000] [rate rounds=6] [loss changes=100000]

#include "bench_broker.h"
#include "bridge/mqtt_bridge.h"
#include "bridge/mqtt_topics.h"
#include "controller/station_key.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mosquitto.h>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the event loop until done() holds, looking every millisecond: the
// bridge wakes its thread only when it has work, not when it falls idle.
void waitUntil(const std::function<bool()>& done, int timeoutMs, const char* what) {
    if (done())
        return;
    QEventLoop loop;
    QTimer check;
    QElapsedTimer t;
    t.start();
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
        else if (t.elapsed() > timeoutMs) {
            std::fprintf(stderr, "timed out waiting for %s\n", what);
            std::exit(1);
        }
    });
    check.start(1);
    loop.exec();
}

using benchsupport::Broker;

// The client library alone: publishes from the calling thread, the network
// on the library's thread, acknowledgements counted.
class RawPublisher {
public:
    explicit RawPublisher(int port) {
        m_mosq = mosquitto_new("bench-raw", true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
            static_cast<RawPublisher*>(self)->m_connected = rc == 0;
        });
        mosquitto_publish_callback_set(m_mosq, [](mosquitto*, void* self, int) {
            auto* p = static_cast<RawPublisher*>(self);
            std::lock_guard lock(p->m_mutex);
            ++p->m_acked;
            p->m_cv.notify_all();
        });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 60);
        if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "the client library has no thread support\n");
            std::exit(1);
        }
        while (!m_connected)
            QThread::msleep(10);
    }
    ~RawPublisher() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    // With window > 0, waits before a publish while that many are unacknowledged.
    void publish(const QByteArray& topic, const QByteArray& payload, int window = 0) {
        if (window > 0) {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [&] { return m_sent - m_acked < window; });
        }
        mosquitto_publish(m_mosq, nullptr, topic.constData(), int(payload.size()),
                          payload.constData(), 1, true);
        std::lock_guard lock(m_mutex);
        ++m_sent;
    }
    void waitAcked() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_acked == m_sent; });
    }

private:
    mosquitto* m_mosq = nullptr;
    std::atomic<bool> m_connected{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    qint64 m_acked = 0;
    qint64 m_sent = 0;
};

// Counts live (not retained) messages per topic and keeps the last payload.
class Subscriber {
public:
    Subscriber(int port, const QByteArray& filter) {
        m_mosq = mosquitto_new("bench-sub", true, this);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
            static_cast<Subscriber*>(self)->m_connected = rc == 0;
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Subscriber*>(self)->m_subscribed = true;
        });
        mosquitto_message_callback_set(
            m_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
                if (m->retain)
                    return;
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard lock(s->m_mutex);
                s->m_last.insert(QByteArray(m->topic),
                                 QByteArray(static_cast<const char*>(m->payload), m->payloadlen));
                ++s->m_count;
            });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 60);
        if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "the client library has no thread support\n");
            std::exit(1);
        }
        while (!m_connected)
            QThread::msleep(10);
        mosquitto_subscribe(m_mosq, nullptr, filter.constData(), 1);
        while (!m_subscribed)
            QThread::msleep(10);
    }
    ~Subscriber() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    qint64 count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    QHash<QByteArray, QByteArray> last() {
        std::lock_guard lock(m_mutex);
        return m_last;
    }

private:
    mosquitto* m_mosq = nullptr;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_subscribed{false};
    std::mutex m_mutex;
    qint64 m_count = 0;
    QHash<QByteArray, QByteArray> m_last;
};

// CPU time of this process (all its threads), in milliseconds: on a shared
// machine a steadier figure than the wall clock.
double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int stations = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rateRounds = argc > 2 ? std::atoi(argv[2]) : 6;
    const int lossChanges = argc > 3 ? std::atoi(argv[3]) : 100000;
    mosquitto_lib_init();

    Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "the mosquitto broker did not start\n");
        return 1;
    }

    bridge::MqttBridge mqtt;
    bridge::BridgeOptions options;
    options.broker.host = QStringLiteral("127.0.0.1");
    options.broker.port = broker.port();
    options.prefix = QStringLiteral("bench/bridge");
    // Every station announces itself at once here; the default bound (1000
    // connect events waiting) would drop some of those announcements.
    options.maxQueuedEvents = stations + 1;
    QString error;
    if (!mqtt.start(options, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    waitUntil([&] { return mqtt.isConnected(); }, 10000, "the bridge to connect");

    // Station keys as the controller makes them: number and address.
    QStringList keys;
    for (int i = 0; i < stations; ++i)
        keys << station_key::Of(
            1 + i % 200,
            QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256));
    std::vector<std::array<int, 4>> inputs(std::size_t(stations), std::array<int, 4>{});
    for (int i = 0; i < stations; ++i) {
        mqtt.stationConnected(keys[i], 1, QStringLiteral("10.0.0.1:4000"));
        mqtt.elementsRead(keys[i], QLatin1Char('X'), inputs[std::size_t(i)]);
    }
    waitUntil([&] { return mqtt.idle(); }, 120000, "the first state to go out");

    // The raw loop's topics and payloads, made before timing as the bridge's
    // callers have their values at hand.
    RawPublisher raw(broker.port());
    std::vector<std::array<QByteArray, 4>> rawTopics;
    rawTopics.resize(std::size_t(stations));
    for (int i = 0; i < stations; ++i)
        for (int n = 0; n < 4; ++n)
            rawTopics[std::size_t(i)][std::size_t(n)] =
                (QStringLiteral("bench/raw/stations/") + keys[i] + QStringLiteral("/X") +
                 QString::number(n))
                    .toUtf8();

    std::vector<double> rawMs, bridgeMs, windowMs, rawCpu, bridgeCpu, windowCpu;
    int round = 0;
    auto bridgeRound = [&] {
        const int n = round % 4;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < stations; ++i) {
            auto& v = inputs[std::size_t(i)];
            v[std::size_t(n)] ^= 1;
            mqtt.elementsRead(keys[i], QLatin1Char('X'), v);
        }
        waitUntil([&] { return mqtt.idle(); }, 120000, "the bridge's round");
        ++round;
        return double(t.nsecsElapsed()) / 1e6;
    };
    int rawRound = 0;
    auto rawRoundFn = [&](int window) {
        const int n = rawRound % 4;
        const QByteArray payload = (rawRound / 4) % 2 ? "0" : "1";
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < stations; ++i)
            raw.publish(rawTopics[std::size_t(i)][std::size_t(n)], payload, window);
        raw.waitAcked();
        ++rawRound;
        return double(t.nsecsElapsed()) / 1e6;
    };
    for (int r = 0; r < rateRounds; ++r) {
        double cpu = cpuMs();
        rawMs.push_back(rawRoundFn(0));
        rawCpu.push_back(cpuMs() - cpu);
        cpu = cpuMs();
        windowMs.push_back(rawRoundFn(options.maxOutstanding));
        windowCpu.push_back(cpuMs() - cpu);
        cpu = cpuMs();
        bridgeMs.push_back(bridgeRound());
        bridgeCpu.push_back(cpuMs() - cpu);
    }
    const double rawMedian = median(rawMs), bridgeMedian = median(bridgeMs);
    std::printf("rate: %d stations, one input each per round, %d rounds each, QoS 1 retained\n",
                stations, rateRounds);
    std::printf("  raw library loop: median %.1f ms/round = %.0f msg/s\n", rawMedian,
                stations / rawMedian * 1000);
    std::printf("  raw loop, at most %d unacknowledged like the bridge: median %.1f ms/round = "
                "%.0f msg/s\n",
                options.maxOutstanding, median(windowMs), stations / median(windowMs) * 1000);
    std::printf("  through the bridge: median %.1f ms/round = %.0f msg/s\n", bridgeMedian,
                stations / bridgeMedian * 1000);
    std::printf("  bridge / raw time: %.2fx (goal <= 1.5x)\n", bridgeMedian / rawMedian);
    std::printf("  bridge / raw-with-window time: %.2fx\n", bridgeMedian / median(windowMs));
    std::printf("  CPU time of this process per round: raw %.1f ms, raw with window %.1f ms, "
                "bridge %.1f ms (%.2fx raw)\n",
                median(rawCpu), median(windowCpu), median(bridgeCpu),
                median(bridgeCpu) / median(rawCpu));

    // Loss.
    Subscriber subscriber(broker.port(), "bench/bridge/stations/+/+");
    const qint64 publishedBefore = mqtt.publishedCount();
    QElapsedTimer t;
    t.start();
    int changes = 0;
    while (changes < lossChanges) {
        const int n = round % 4;
        for (int i = 0; i < stations && changes < lossChanges; ++i, ++changes) {
            auto& v = inputs[std::size_t(i)];
            v[std::size_t(n)] ^= 1;
            mqtt.elementsRead(keys[i], QLatin1Char('X'), v);
        }
        waitUntil([&] { return mqtt.idle(); }, 120000, "the bridge's round");
        ++round;
    }
    const double sendMs = double(t.elapsed());
    QElapsedTimer drain;
    drain.start();
    while (subscriber.count() < lossChanges && drain.elapsed() < 30000)
        QThread::msleep(20);
    const qint64 received = subscriber.count();
    const qint64 published = mqtt.publishedCount() - publishedBefore;
    // Each topic's last live value must be the newest value set.
    const auto last = subscriber.last();
    int wrong = 0;
    for (int i = 0; i < stations; ++i)
        for (int n = 0; n < 4; ++n) {
            const QByteArray topic =
                mqtt.stationTopic(keys[i], QStringLiteral("X") + QString::number(n)).toUtf8();
            const auto it = last.constFind(topic);
            if (it != last.cend() && *it != (inputs[std::size_t(i)][std::size_t(n)] ? "1" : "0"))
                ++wrong;
        }
    std::printf("loss: %d changes through the bridge in %.0f ms (%.0f msg/s), QoS 1\n", lossChanges,
                sendMs, lossChanges / sendMs * 1000);
    std::printf("  published by the bridge %lld, acknowledged %lld, received by the subscriber "
                "%lld, lost %lld, topics with a stale last value %d, events dropped %lld\n",
                static_cast<long long>(published), static_cast<long long>(mqtt.acknowledgedCount()),
                static_cast<long long>(received), static_cast<long long>(lossChanges - received),
                wrong, static_cast<long long>(mqtt.droppedEventCount()));
    mqtt.stop();
    return received == lossChanges && published == lossChanges && wrong == 0 ? 0 : 1;
}
