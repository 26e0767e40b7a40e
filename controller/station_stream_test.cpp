// The controller's one stream of station state and its request API across
// threads, with a thousand stations played by the load library on a thread
// of their own.

#include "load_stations.h"
#include "station_controller.h"

#include <QHash>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int StationCount = 1000;
using Snapshot = TStationSnapshot;

// The load library's stations on a thread of their own; destroying them
// closes every connection.
class Load {
public:
    explicit Load(int port) {
        plcload::Options options;
        options.port = port;
        options.stations = StationCount;
        options.connecting = 8;
        options.untilFirstRequest = true;
        m_thread = std::thread([this, options] {
            plcload::Stations stations(options);
            stations.Run(m_stop);
        });
    }
    ~Load() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TStationControllerSettings fleetSettings() {
    TStationControllerSettings s;
    s.ServerPort = 0;
    s.Fleet = true;
    return s;
}

// What a subscriber learnt: snapshots in the order they came.
struct Seen {
    std::vector<Snapshot> all;
    QHash<TStationId, Snapshot> last;
    int actualized = 0;
    int left = 0;

    void add(const Snapshot& s) {
        const Snapshot before = last.value(s.id);
        if ((s.changed & Snapshot::Outputs) && !(before.outputsReadAt) && s.outputsReadAt)
            ++actualized;
        if (s.changed & Snapshot::Left)
            ++left;
        last.insert(s.id, s);
        all.push_back(s);
    }
};

// Records on the thread it lives on; the test reads only the counters
// until that thread has ended.
class ThreadSubscriber : public QObject {
public:
    void take(const Snapshot& s) {
        seen.add(s);
        actualized = seen.actualized;
        left = seen.left;
    }
    Seen seen;
    std::atomic<int> actualized{0};
    std::atomic<int> left{0};
};

TEST(StationStream, ASubscriberOnAnotherThreadSeesEveryChangeInOrder) {
    TStationController controller(fleetSettings());
    controller.SetDelayIndex(int(TStationController::ActualizationDelays.size()) - 1);
    QThread thread;
    // Destroyed after the thread has ended, so that its records can be read.
    auto subscriber = std::make_unique<ThreadSubscriber>();
    subscriber->moveToThread(&thread);
    QObject::connect(&controller, &TStationController::stationChanged, subscriber.get(),
                     &ThreadSubscriber::take);
    // What the controller sent, seen on its own thread.
    Seen sent;
    QObject::connect(&controller, &TStationController::stationChanged, &controller,
                     [&sent](const Snapshot& s) { sent.add(s); });
    thread.start();
    ASSERT_TRUE(controller.Start());

    Load load(controller.Tcp()->ServerPort());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.actualized == StationCount; }, 60000))
        << sent.actualized << " stations actualized";
    ASSERT_TRUE(QTest::qWaitFor([&] { return subscriber->actualized == StationCount; }, 10000));
    load.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.left == StationCount; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return subscriber->left == StationCount; }, 10000));
    thread.quit();
    ASSERT_TRUE(thread.wait(5000));
    const Seen& got = subscriber->seen;

    ASSERT_EQ(got.all.size(), sent.all.size());
    for (std::size_t i = 0; i < sent.all.size(); ++i) {
        ASSERT_EQ(got.all[i].sequence, sent.all[i].sequence) << "snapshot " << i;
        ASSERT_EQ(got.all[i].changed, sent.all[i].changed) << "snapshot " << i;
        if (i > 0) {
            ASSERT_LT(got.all[i - 1].sequence, got.all[i].sequence);
        }
    }
    // Each station: it joined, showed its number, was read, and left, in
    // that order, and its last snapshot keeps what was read as stale.
    ASSERT_EQ(got.last.size(), StationCount);
    QHash<TStationId, std::uint32_t> seenSoFar;
    for (const Snapshot& s : got.all) {
        std::uint32_t& so = seenSoFar[s.id];
        if (so == 0) {
            EXPECT_TRUE(s.changed & Snapshot::Joined) << "station " << s.id;
        }
        EXPECT_FALSE(so & Snapshot::Left) << "station " << s.id << " changed after it left";
        so |= s.changed;
    }
    const std::uint32_t all =
        Snapshot::Joined | Snapshot::Key | Snapshot::Inputs | Snapshot::Outputs | Snapshot::Left;
    for (auto it = seenSoFar.cbegin(); it != seenSoFar.cend(); ++it)
        EXPECT_EQ(it.value() & all, all) << "station " << it.key();
    for (const Snapshot& s : got.last) {
        EXPECT_FALSE(s.listed);
        EXPECT_EQ(s.key, QStringLiteral("1_127.0.0.1"));
        EXPECT_EQ(s.inputs, (std::array<std::int32_t, 4>{1, 0, 1, 0}));
        EXPECT_EQ(s.inputQuality[0], TValueQuality::Stale);
    }
}

// The controller on a thread of its own; the consumers (here the test) on
// the main thread learn of stations only through the stream and act only
// through requests, whose results they match by ID.
TEST(StationStream, AControllerOnItsOwnThreadIsPolledAndSwitchedThroughTheStream) {
    QThread thread;
    auto* home = new QObject;
    home->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, home, &QObject::deleteLater);
    thread.start();
    const auto onControllerThread = [&](auto&& f) {
        QMetaObject::invokeMethod(home, std::forward<decltype(f)>(f), Qt::BlockingQueuedConnection);
    };

    QPointer<TStationController> controller;
    int port = 0;
    Seen seen;
    std::vector<TCommandResult> results;
    QObject consumers;
    onControllerThread([&] {
        auto* c = new TStationController(fleetSettings());
        c->SetDelayIndex(int(TStationController::ActualizationDelays.size()) - 1);
        // Queued to the main thread: the receiver lives there.
        QObject::connect(c, &TStationController::stationChanged, &consumers,
                         [&seen](const Snapshot& s) { seen.add(s); });
        QObject::connect(c, &TStationController::commandResult, &consumers,
                         [&results](const TCommandResult& r) { results.push_back(r); });
        c->Start();
        port = c->Tcp()->ServerPort();
        controller = c;
    });
    ASSERT_GT(port, 0);

    Load load(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.actualized == StationCount; }, 60000))
        << seen.actualized << " stations actualized";

    // Y2 on for every station, asked for from the main thread.
    QHash<TCommandId, TStationId> asked;
    std::vector<TStationId> ids;
    for (const Snapshot& s : seen.last)
        ids.push_back(s.id);
    onControllerThread([&] {
        for (TStationId id : ids) {
            TCommandRequest request;
            request.station = id;
            request.action = TCommandAction::SwitchOutput;
            request.output = 2;
            request.value = true;
            request.origin = TCommandOrigin::Web;
            asked.insert(controller->Request(request), id);
        }
    });
    ASSERT_EQ(asked.size(), StationCount) << "every request has an ID of its own";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            int switched = 0;
            for (const Snapshot& s : seen.last)
                switched += s.outputs[2] == 1 && s.outputQuality[2] == TValueQuality::Fresh;
            return switched == StationCount;
        },
        60000));
    const auto answered = [&] {
        return int(std::count_if(results.begin(), results.end(),
                                 [&](const TCommandResult& r) { return asked.contains(r.id); }));
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered() == StationCount; }, 10000));
    for (const TCommandResult& r : results) {
        if (!asked.contains(r.id))
            continue;
        EXPECT_TRUE(r.ok) << r.text.toStdString();
        EXPECT_EQ(r.request.station, asked.value(r.id));
        EXPECT_EQ(r.answeredBy, asked.value(r.id));
        EXPECT_EQ(r.request.origin, TCommandOrigin::Web);
    }

    load.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.left == StationCount; }, 20000));
    onControllerThread([&] { delete controller.data(); });
    thread.quit();
    ASSERT_TRUE(thread.wait(5000));
}

} // namespace
