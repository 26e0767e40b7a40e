// The controller without a display: real sockets on loopback, stations
// played by the test, the tick clock replaced where time matters.

#include "station_controller.h"
#include "tests/support/scripted_station.h"
#include "tests/support/station_frames.h"
#include "toolkit/test_printers.h"
#include "toolkit/tick_clock.h"
#include "toolkit/timer.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

using stationframes::InGetRequest;
using stationframes::OutGetRequest;
constexpr auto reply = stationframes::Reply;
using Station = stationframes::ScriptedStation;
using States = std::array<std::int32_t, 4>;

// A station on a slow link: answers every read delayMs after the request
// came, with its inputs or its outputs.
class SlowStation {
public:
    SlowStation(quint16 port, int delayMs, const char* inputs, const char* outputs)
        : station(port) {
        QObject::connect(&station.socket, &QTcpSocket::readyRead, &station.socket,
                         [this, delayMs, inputs, outputs] {
                             while (station.received.size() - station.consumed >= 15) {
                                 const QByteArray request =
                                     station.received.mid(station.consumed, 15);
                                 station.consumed += 15;
                                 ++requests;
                                 const QByteArray answer =
                                     reply("44", request == InGetRequest ? inputs : outputs);
                                 QTimer::singleShot(delayMs, &station.socket,
                                                    [this, answer] { station.send(answer); });
                             }
                         });
    }

    Station station;
    int requests = 0;
};

const QByteArray OutSetY1On("\x02"
                            "0145"
                            "01Y0001"
                            "1"
                            "78\x03");

class StationControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        toolkit::SetTickClock([this] { return now.load(); });
    }
    void TearDown() override {
        stations.clear();
        controller.reset();
        toolkit::SetTickClock({});
    }

    void start(bool fleet, int replyTimeoutMs = 400) {
        TStationControllerSettings s;
        s.ServerPort = 0;
        s.ReplyTimeoutMs = replyTimeoutMs;
        s.Fleet = fleet;
        controller = std::make_unique<TStationController>(s);
        follow();
        ASSERT_TRUE(controller->Start());
    }
    // Notes every command's end: the station it was for (null in classic
    // mode), its name and whether it succeeded.
    void follow() {
        TStationController* c = controller.get();
        QObject::connect(c, &TStationController::commandResult, [this, c](const TCommandResult& r) {
            static const char* const names[] = {"InGet", "OutGet", "OutSet"};
            finished.push_back({c->StationById(r.request.station),
                                QLatin1String(names[int(r.request.action)]), r.ok});
        });
    }
    Station& connectStation() {
        const int before = controller->StationCount();
        stations.push_back(std::make_unique<Station>(quint16(controller->Tcp()->ServerPort())));
        EXPECT_TRUE(QTest::qWaitFor([&] { return controller->StationCount() == before + 1; }));
        return *stations.back();
    }
    TStationLink* link(int i) { return controller->Stations().at(std::size_t(i)); }
    int countFinished(TStationLink* station, const char* name, bool success) {
        int n = 0;
        for (const auto& f : finished)
            n += f.station == station && f.name == QLatin1String(name) && f.success == success;
        return n;
    }

    struct Finished {
        TStationLink* station;
        QString name;
        bool success;
    };
    std::atomic<std::uint32_t> now{1000};
    std::unique_ptr<TStationController> controller;
    std::vector<std::unique_ptr<Station>> stations;
    std::vector<Finished> finished;
};

// A reply deadline moves at every request; the deadline of a request
// answered since does not end the wait for the next one.
TEST_F(StationControllerTest, FleetReplyDeadlineFollowsTheLatestRequest) {
    start(true, 400);
    controller->SetDelayIndex(0);
    Station& a = connectStation();
    TStationLink* la = link(0);
    ASSERT_EQ(a.take(15), InGetRequest); // due at 1400
    now += 300;
    a.send(reply("44", "1010"));
    ASSERT_EQ(a.take(15), OutGetRequest); // due at 1700
    now += 150;                           // past the first deadline only
    EXPECT_TRUE(a.nothingMore(600));
    EXPECT_EQ(la->Stats().Timeouts, 0u);
    now += 300; // past the second
    EXPECT_EQ(a.take(15), OutGetRequest);
    EXPECT_EQ(la->Stats().Timeouts, 1u);
}

// A station's next actualization is counted from its latest one: the
// deadlines of countdowns restarted since (here many times over, by hand)
// neither actualize it nor pile up, and a new delay applies to the countdown
// that runs.
TEST_F(StationControllerTest, FleetActualizationFollowsTheLatestCountdown) {
    start(true);
    controller->SetDelayIndex(1); // 5 s
    Station& a = connectStation();
    TStationLink* la = link(0);
    const auto actualize = [&] {
        EXPECT_EQ(a.take(15), InGetRequest);
        a.send(reply("44", "1010"));
        EXPECT_EQ(a.take(15), OutGetRequest);
        a.send(reply("44", "0110"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return la->Cycle().QueueCount() == 0; }));
    };
    actualize(); // countdown from 1000: due at 6000
    now = 3000;
    // More restarts than the schedule keeps cleared entries for.
    for (int i = 0; i < 80; ++i) {
        now += 10;
        controller->Actualize(la, TCommandOrigin::Panel);
        actualize();
    }
    // Due at 8800 now; the earlier deadlines pass without an actualization.
    now = 6500;
    EXPECT_TRUE(a.nothingMore(1300));
    // At a 1 s delay the running countdown (from 3800) is over.
    controller->SetDelayIndex(0);
    actualize();
    now += 999;
    EXPECT_TRUE(a.nothingMore(1300));
    now += 1;
    EXPECT_EQ(a.take(15), InGetRequest);
}

TEST_F(StationControllerTest, FleetStationsRunTheirOwnCyclesAndSchedules) {
    start(true);
    controller->SetDelayIndex(0); // 1 s
    Station& a = connectStation();
    Station& b = connectStation();
    Station& c = connectStation();
    TStationLink* la = link(0);
    TStationLink* lb = link(1);
    TStationLink* lc = link(2);

    for (Station* s : {&a, &b, &c})
        EXPECT_EQ(s->take(15), InGetRequest);
    // A and B answer at once (A after 7 ms on the clock); C stays silent.
    now += 7;
    a.send(reply("44", "1010"));
    b.send(reply("44", "0001"));
    EXPECT_EQ(a.take(15), OutGetRequest);
    EXPECT_EQ(b.take(15), OutGetRequest);
    a.send(reply("44", "0110"));
    b.send(reply("44", "1111"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(lb, "OutGet", true) == 1; }));
    ASSERT_EQ(countFinished(la, "OutGet", true), 1);
    EXPECT_TRUE(c.nothingMore()) << "the silent station gets only its own request";

    // C's timeout resends to C alone.
    now += 400;
    EXPECT_EQ(c.take(15), InGetRequest);
    EXPECT_TRUE(a.nothingMore(0));
    EXPECT_TRUE(b.nothingMore(0));
    EXPECT_EQ(lc->Stats().Timeouts, 1u);

    // An output switched for B reaches B only.
    TCommandRequest set;
    set.station = lb->Id();
    set.action = TCommandAction::SwitchOutput;
    set.output = 1;
    set.value = true;
    controller->Request(set);
    EXPECT_EQ(b.take(16), OutSetY1On);
    b.send(reply("45", ""));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(lb, "OutSet", true) == 1; }));
    EXPECT_TRUE(a.nothingMore(0));
    EXPECT_EQ(c.take(1, 200), QByteArray());

    // The records.
    EXPECT_EQ(la->Inputs(), (std::array<std::int32_t, 4>{1, 0, 1, 0}));
    EXPECT_EQ(la->Outputs(), (std::array<std::int32_t, 4>{0, 1, 1, 0}));
    EXPECT_EQ(lb->Outputs(), (std::array<std::int32_t, 4>{1, 1, 1, 1}));
    EXPECT_EQ(la->Stats().RequestsSent, 2u);
    EXPECT_EQ(la->Stats().ValidReplies, 2u);
    EXPECT_EQ(la->Stats().LastRttMs, 0u);
    EXPECT_EQ(la->Stats().MaxRttMs, 7u);
    EXPECT_DOUBLE_EQ(la->Stats().MeanRttMs, 3.5);
    EXPECT_EQ(la->StationNumber(), 1);
    EXPECT_EQ(lb->Stats().RequestsSent, 3u);
    EXPECT_EQ(lb->Stats().ValidReplies, 3u);
    EXPECT_EQ(lb->Stats().BytesOut, quint64(15 + 15 + 16));
    EXPECT_EQ(lc->Stats().RequestsSent, 2u);
    EXPECT_EQ(lc->Stats().ValidReplies, 0u);
    EXPECT_NE(la->InputsReadAt(), 0);
    EXPECT_NE(la->Stats().LastReplyAt, 0);
    EXPECT_EQ(lc->InputsReadAt(), 0);

    // B leaves: A's next actualization still comes, B's schedule is gone.
    QSignalSpy removed(controller.get(), &TStationController::stationRemoved);
    b.socket.abort();
    ASSERT_TRUE(removed.wait());
    now += 1000;
    EXPECT_EQ(a.take(15), InGetRequest);
    EXPECT_EQ(controller->StationCount(), 2);
}

TEST_F(StationControllerTest, ClassicInterleavedRepliesAnswerOnceWithoutMixing) {
    start(false);
    Station& a = connectStation();
    EXPECT_EQ(a.take(15), InGetRequest);
    a.send(reply("44", "0000"));
    EXPECT_EQ(a.take(15), OutGetRequest);
    a.send(reply("44", "0000"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(nullptr, "OutGet", true) == 1; }));
    Station& b = connectStation();
    EXPECT_TRUE(b.nothingMore(100)) << "the second station joins the running schedule";
    TStationLink* la = link(0);
    TStationLink* lb = link(1);

    controller->Actualize(nullptr);
    EXPECT_EQ(a.take(15), InGetRequest);
    EXPECT_EQ(b.take(15), InGetRequest);
    // Byte by byte, each byte read before the next is sent; A's reply
    // completes first.
    const QByteArray ra = reply("44", "1010");
    const QByteArray rb = reply("44", "0101");
    for (qsizetype i = 0; i < ra.size(); ++i) {
        for (auto [s, l, r] : {std::tuple{&a, la, &ra}, std::tuple{&b, lb, &rb}}) {
            const quint64 before = l->Stats().BytesIn;
            s->send(r->mid(i, 1));
            ASSERT_TRUE(QTest::qWaitFor([&] { return l->Stats().BytesIn > before; }));
        }
    }
    ASSERT_EQ(countFinished(nullptr, "InGet", true), 2);
    EXPECT_EQ(la->Inputs(), (std::array<std::int32_t, 4>{1, 0, 1, 0}));
    EXPECT_EQ(la->Stats().BadFrames + lb->Stats().BadFrames, 0u);
    EXPECT_EQ(lb->Stats().LateReplies, 1u);
    EXPECT_EQ(a.take(15), OutGetRequest);
    EXPECT_EQ(b.take(15), OutGetRequest);

    // A frame that is no reply from one station does not fail the command
    // while the other may still answer.
    a.send(QByteArray("\x02\x03"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return la->Stats().BadFrames == 1; }));
    EXPECT_EQ(countFinished(nullptr, "OutGet", false), 0);
    b.send(reply("44", "1100"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(nullptr, "OutGet", true) == 2; }));
    EXPECT_EQ(lb->Outputs(), (std::array<std::int32_t, 4>{1, 1, 0, 0}));
}

TEST_F(StationControllerTest, ClassicTextGoesEverywhereAndSilenceFailsAfterTenSends) {
    TStationControllerSettings s;
    s.ServerPort = 0;
    s.ReplyTimeoutMs = 20;
    controller = std::make_unique<TStationController>(s);
    follow();
    ASSERT_TRUE(controller->Start());
    Station& a = connectStation();
    Station& b = connectStation();
    controller->SendText("AT\r", 3);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return a.received.contains("AT\r") && b.received.contains("AT\r"); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(nullptr, "InGet", false) == 1; }));
    // Replies to the last sends may still come (the tick clock stands
    // still): the output read waits for them, and begins once their time
    // has passed without them.
    a.consumed = a.received.size();
    EXPECT_TRUE(a.nothingMore(100));
    now += 2 * 20;
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(nullptr, "OutGet", false) == 1; }));
    // The first station got every resend; the second, which came during
    // the actualization, got them from its arrival on.
    EXPECT_EQ(a.received.count(InGetRequest), 10);
    EXPECT_EQ(link(0)->Stats().Timeouts, 20u);
    for (TStationLink* l : controller->Stations()) {
        EXPECT_EQ(l->InputFailed(), (std::array<bool, 4>{true, true, true, true}));
        EXPECT_EQ(l->OutputFailed(), (std::array<bool, 4>{true, true, true, true}));
    }
    EXPECT_TRUE(controller->tmrIndicator->isActive())
        << "the countdown runs after a failed read too";
}

TEST_F(StationControllerTest, ClassicCountdownActualizesAfterTheDelayAcrossTheTickWrap) {
    now = 0xFFFFFE00u;
    start(false);
    QSignalSpy countdown(controller.get(), &TStationController::countdown);
    controller->SetDelayIndex(0); // 1 s
    Station& a = connectStation();
    EXPECT_EQ(a.take(15), InGetRequest);
    a.send(reply("44", "0000"));
    EXPECT_EQ(a.take(15), OutGetRequest);
    a.send(reply("44", "0000"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->tmrIndicator->isActive(); }));
    now += 500;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !countdown.isEmpty() && countdown.last().at(1).toInt() == 50; }));
    now += 494;
    EXPECT_TRUE(a.nothingMore(400));
    now += 1;
    EXPECT_EQ(a.take(15), InGetRequest);
}

TEST_F(StationControllerTest, AConnectionSendingOnlyJunkIsClosedAndTheOthersGoOn) {
    start(true);
    QSignalSpy lines(controller.get(), &TStationController::terminalText);
    Station& honest = connectStation();
    Station& junk = connectStation();
    EXPECT_EQ(honest.take(15), InGetRequest);
    EXPECT_EQ(junk.take(15), InGetRequest);
    const QByteArray noise(64 * 1024, 'x');
    for (int i = 0; i < 5; ++i)
        junk.send(noise);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->StationCount() == 1; }));
    bool said = false;
    for (const QList<QVariant>& l : lines)
        said |= l.at(1).toString().contains(QStringLiteral("bytes without a reply"));
    EXPECT_TRUE(said);
    honest.send(reply("44", "1010"));
    EXPECT_EQ(honest.take(15), OutGetRequest);
}

TEST_F(StationControllerTest, ClassicWithOneStationFailsAtTheFirstBadReply) {
    start(false);
    Station& a = connectStation();
    EXPECT_EQ(a.take(15), InGetRequest);
    a.send(QByteArray("\x02\x03"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(nullptr, "InGet", false) == 1; }));
    EXPECT_EQ(a.take(15), OutGetRequest);
}

TEST_F(StationControllerTest, LeavingStationFailsItsFleetQueueAndUnlocks) {
    start(true);
    Station& a = connectStation();
    EXPECT_EQ(a.take(15), InGetRequest);
    TStationLink* la = link(0);
    a.socket.abort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->StationCount() == 0; }));
    EXPECT_EQ(countFinished(la, "InGet", false), 1);
    EXPECT_EQ(countFinished(la, "OutGet", false), 1);
    // Nothing is left scheduled for it: time passing must not touch it.
    now += 100000;
    QTest::qWait(300);
    EXPECT_EQ(finished.size(), 2u);
}

TEST_F(StationControllerTest, AReplySentTwiceInOneGoDoesNotAnswerTheRequestSentInBetween) {
    start(false);
    Station& a = connectStation();
    ASSERT_EQ(a.take(15), InGetRequest);
    // The copy arrives in the same read as the reply and after the OutGet
    // went out, but it began before: it must not pass for the outputs.
    a.send(reply("44", "1010") + reply("44", "1010"));
    ASSERT_EQ(a.take(15), OutGetRequest);
    a.send(reply("44", "0110"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(nullptr, "OutGet", true) == 1; }));
    EXPECT_EQ(link(0)->Outputs(), (std::array<std::int32_t, 4>{0, 1, 1, 0}));
    EXPECT_EQ(link(0)->Inputs(), (std::array<std::int32_t, 4>{1, 0, 1, 0}));
    EXPECT_EQ(link(0)->Stats().LateReplies, 1u);
}

TEST_F(StationControllerTest, ALineStationIsOneMoreStationBesideTheTcpOnes) {
    start(false);
    QByteArray sentOnLine;
    TStationLink* line = controller->AddLineStation(QStringLiteral("/dev/ttyUSB0"),
                                                    [&](const char* data, int count) {
                                                        sentOnLine.append(data, count);
                                                        return true;
                                                    });
    EXPECT_EQ(controller->StationCount(), 0) << "a line counts once it is open";
    Station& tcp = connectStation();
    TStationLink* const tcpLink = link(0);
    ASSERT_EQ(tcp.take(15), InGetRequest);
    tcp.send(reply("44", "0001"));
    ASSERT_EQ(tcp.take(15), OutGetRequest);
    tcp.send(reply("44", "0000"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(nullptr, "OutGet", true) == 1; }));

    // Opening the line polls at once; requests and typed text reach both.
    controller->LineStationChanged(line, true);
    EXPECT_EQ(controller->StationCount(), 2);
    ASSERT_EQ(sentOnLine, InGetRequest);
    ASSERT_EQ(tcp.take(15), InGetRequest);
    const QByteArray lineReply = reply("44", "1100");
    controller->LineStationReceived(line, lineReply.constData(), int(lineReply.size()));
    EXPECT_EQ(line->Inputs(), (std::array<std::int32_t, 4>{1, 1, 0, 0}));
    EXPECT_EQ(line->StationKey(), QStringLiteral("1__dev_ttyUSB0"));
    EXPECT_EQ(line->AddressText(), QStringLiteral("/dev/ttyUSB0"));
    // The output read goes to both at once. The TCP station's answer to the
    // input read, still on its way, is matched to the input read (replies
    // are matched oldest first), so it cannot pass for the outputs.
    EXPECT_TRUE(sentOnLine.endsWith(OutGetRequest));
    EXPECT_EQ(tcp.take(15), OutGetRequest);
    const quint32 late = tcpLink->Stats().LateReplies;
    tcp.send(reply("44", "0011"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tcpLink->Stats().LateReplies == late + 1; }));
    EXPECT_EQ(countFinished(nullptr, "OutGet", true), 1) << "an input reply answered the outputs";
    controller->SendText("AT\r", 3);
    EXPECT_TRUE(sentOnLine.endsWith("AT\r"));
    EXPECT_EQ(tcp.take(3), QByteArray("AT\r"));

    QSignalSpy removed(controller.get(), &TStationController::stationRemoved);
    controller->LineStationChanged(line, false);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(controller->StationCount(), 1);
    EXPECT_EQ(controller->Stations().front(), link(0));
    EXPECT_FALSE(link(0)->IsLine());
}

TEST_F(StationControllerTest, ASlowLinksSecondReplyToAReadNeverPassesForTheNextRead) {
    // Every request is answered just after its resend went out (11 s on a
    // mobile link against the 10 s timeout), so each read brings two
    // replies, and the input read's second one has the shape of an output
    // read's reply.
    toolkit::SetTickClock({}); // the station's delay and the reply timer on one clock
    const States inputs{1, 0, 1, 0};
    const States outputs{0, 1, 0, 1};
    for (const bool fleet : {false, true}) {
        SCOPED_TRACE(fleet ? "fleet" : "classic");
        start(fleet, 200);
        controller->SetDelayIndex(0); // 1 s
        std::vector<States> inputsShown;
        std::vector<States> outputsShown;
        QObject::connect(controller.get(), &TStationController::commandResult,
                         [&](const TCommandResult& r) {
                             if (!r.ok)
                                 return;
                             if (r.request.action == TCommandAction::ReadInputs)
                                 inputsShown.push_back(r.values);
                             else if (r.request.action == TCommandAction::ReadOutputs)
                                 outputsShown.push_back(r.values);
                         });
        SlowStation slow(quint16(controller->Tcp()->ServerPort()), 300, "1010", "0101");
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->StationCount() == 1; }));
        TStationLink* l = link(0);

        // Two actualizations: polling goes on after the late replies.
        ASSERT_TRUE(QTest::qWaitFor([&] { return outputsShown.size() == 2; }, 10000));
        EXPECT_EQ(outputsShown, (std::vector<States>{outputs, outputs}));
        EXPECT_EQ(inputsShown, (std::vector<States>{inputs, inputs}));
        EXPECT_EQ(l->Outputs(), outputs);
        EXPECT_EQ(l->Inputs(), inputs);
        EXPECT_EQ(l->OutputFailed(), (std::array<bool, 4>{}));
        // The case really came up: reads were resent and their second
        // replies arrived.
        EXPECT_GE(l->Stats().Timeouts, 2u);
        EXPECT_GE(l->Stats().LateReplies, 2u);
        EXPECT_GE(slow.requests, 6);
        controller.reset();
        finished.clear();
    }
}

TEST_F(StationControllerTest, OnlyAnAcceptedReplyNamesTheStation) {
    start(false);
    QStringList keysShown;
    QObject::connect(controller.get(), &TStationController::commandResult,
                     [&](const TCommandResult& r) {
                         if (r.ok && r.request.action == TCommandAction::ReadOutputs)
                             keysShown << r.answeredKey;
                     });
    Station& a = connectStation();
    ASSERT_EQ(a.take(15), InGetRequest);
    // Well formed, but from station FF: the read for station 01 rejects it.
    a.send(stationframes::WithChecksum(QByteArray("\x02"
                                                  "FF440"
                                                  "1010")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(nullptr, "InGet", false) == 1; }));
    EXPECT_EQ(link(0)->StationNumber(), -1);
    EXPECT_EQ(link(0)->StationKey(), QString());

    ASSERT_EQ(a.take(15), OutGetRequest);
    a.send(reply("44", "0101"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(nullptr, "OutGet", true) == 1; }));
    EXPECT_EQ(link(0)->StationNumber(), 1);
    EXPECT_EQ(keysShown, QStringList{QStringLiteral("1_127.0.0.1")})
        << "the key is known when the values are announced";
}

} // namespace

namespace {

// Requests come back as results under the ID they were given, with who
// asked, the connection that answered and why they failed; a handler may
// ask for the next command at once (a switch read back).
TEST_F(StationControllerTest, RequestsEndInResultsMatchedByTheirId) {
    start(true);
    Station& a = connectStation();
    TStationLink* la = link(0);
    EXPECT_EQ(a.take(15), InGetRequest);
    a.send(reply("44", "0000"));
    EXPECT_EQ(a.take(15), OutGetRequest);
    a.send(reply("44", "0000"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countFinished(la, "OutGet", true) == 1; }));

    std::vector<TCommandResult> results;
    TCommandId readBack = 0;
    QObject::connect(controller.get(), &TStationController::commandResult,
                     [&](const TCommandResult& r) {
                         results.push_back(r);
                         if (r.request.action == TCommandAction::SwitchOutput && r.ok) {
                             TCommandRequest read;
                             read.station = r.request.station;
                             read.action = TCommandAction::ReadOutputs;
                             read.origin = r.request.origin;
                             readBack = controller->Request(read);
                         }
                     });
    const auto result = [&](TCommandId id) {
        const auto it = std::find_if(results.begin(), results.end(),
                                     [id](const TCommandResult& r) { return r.id == id; });
        return it == results.end() ? std::optional<TCommandResult>() : *it;
    };
    TCommandRequest set;
    set.station = la->Id();
    set.action = TCommandAction::SwitchOutput;
    set.output = 1;
    set.value = true;
    set.origin = TCommandOrigin::Mqtt;
    set.user = QStringLiteral("jana");

    // The station refuses with error digit 3.
    const TCommandId refused = controller->Request(set);
    EXPECT_EQ(a.take(16), OutSetY1On);
    a.send(stationframes::WithChecksum(QByteArray("\x02"
                                                  "01453")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return result(refused).has_value(); }));
    const TCommandResult r1 = *result(refused);
    EXPECT_FALSE(r1.ok);
    EXPECT_EQ(r1.reason, TCmdFailure::ErrorDigit);
    EXPECT_EQ(r1.detail, 3);
    EXPECT_EQ(r1.text, QStringLiteral("error digit 3"));
    EXPECT_EQ(r1.answeredBy, la->Id());
    EXPECT_EQ(r1.request.origin, TCommandOrigin::Mqtt);
    EXPECT_EQ(r1.request.user, QStringLiteral("jana"));

    // Accepted: the handler's read-back goes out next.
    const TCommandId done = controller->Request(set);
    EXPECT_NE(done, refused);
    EXPECT_EQ(a.take(16), OutSetY1On);
    a.send(reply("45", ""));
    EXPECT_EQ(a.take(15), OutGetRequest);
    ASSERT_TRUE(result(done).has_value());
    EXPECT_TRUE(result(done)->ok);
    EXPECT_NE(readBack, 0u);
    a.send(reply("44", "0100"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return result(readBack).has_value(); }));
    EXPECT_EQ(result(readBack)->values, (States{0, 1, 0, 0}));

    // Failures that never reach a station, each under its own ID.
    struct Case {
        const char* name;
        TStationId station;
        int output;
        TCmdFailure reason;
    } cases[] = {
        {"a station that has gone", la->Id() + 1000, 1, TCmdFailure::StationLeft},
        {"no station", 0, 1, TCmdFailure::Refused},
        {"no such output", la->Id(), 4, TCmdFailure::Refused},
    };
    for (const Case& c : cases) {
        TCommandRequest bad = set;
        bad.station = c.station;
        bad.output = c.output;
        const TCommandId id = controller->Request(bad);
        ASSERT_TRUE(result(id).has_value()) << c.name << ": ends before Request returns";
        EXPECT_EQ(result(id)->reason, c.reason) << c.name;
    }

    // Queued switches end when the mode changes.
    const TCommandId first = controller->Request(set);
    const TCommandId second = controller->Request(set);
    controller->SetFleet(false);
    for (TCommandId id : {first, second}) {
        ASSERT_TRUE(result(id).has_value());
        EXPECT_EQ(result(id)->reason, TCmdFailure::ModeSwitch);
    }
}

} // namespace
