// The main window against hostile peers on loopback while one honest station
// stays connected throughout. Every case checks that the window keeps
// listening, that the honest station is polled on time (each actualization
// at most one second late), never sees a request twice in a row and has its
// own values shown, that the heap returns near where it started once the
// peers are gone, and that no single peer makes the window hold more than
// PerPeerBound bytes.
//
// Counts are scaled to keep the suite short on a small machine: each case
// runs its peers for CaseMs; the connect/reply/disconnect case runs its
// 2,000 cycles to the end.

#include "comm/lum_tcp.h"
#include "controls.h"
#include "form_main.h"
#include "tests/support/peer_test_support.h"
#include "terminal/lum_terminal.h"
#include "toolkit/tick_clock.h"
#include "toolkit/timer.h"
#include "toolkit/widgets/rich_pane.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <sched.h>
#include <thread>
#include <tuple>
#include <vector>

using commtest::Peer;
using peertest::InGetRequest;
using peertest::OutGetRequest;
using peertest::Reply;

namespace {

constexpr int CaseMs = 2000;
constexpr int ReplyTimeoutMs = 1500;
constexpr int DelayMs = 1000; // track bar at its first position
constexpr std::int64_t PerPeerBound = 192 * 1024;
constexpr std::int64_t HeapSlack = 3 * 1024 * 1024;
const char* const Inputs = "1010";
const char* const Outputs = "0110";

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void pinToFirstCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Cuts STX..ETX frames out of a byte stream.
std::vector<QByteArray> takeFrames(QByteArray& buffer) {
    std::vector<QByteArray> frames;
    for (;;) {
        const qsizetype s = buffer.indexOf('\x02');
        if (s < 0) {
            buffer.clear();
            break;
        }
        const qsizetype e = buffer.indexOf('\x03', s);
        if (e < 0) {
            buffer.remove(0, s);
            break;
        }
        frames.push_back(buffer.mid(s, e - s + 1));
        buffer.remove(0, e + 1);
    }
    return frames;
}

// The reply an honest station gives to a request, empty for anything else.
QByteArray honestReply(const QByteArray& request) {
    if (request == InGetRequest)
        return Reply("44", Inputs);
    if (request == OutGetRequest)
        return Reply("44", Outputs);
    return {};
}

// An honest station on a thread of its own, answering at once and noting
// when each request arrived.
class HonestStation {
public:
    struct Poll {
        char kind;
        std::uint32_t at;
        std::uint32_t answeredAt;
    };

    explicit HonestStation(int port) : m_thread([this, port] { run(port); }) {}
    ~HonestStation() {
        m_stop = true;
        m_thread.join();
    }
    std::vector<Poll> polls() const {
        std::lock_guard lock(m_mutex);
        return m_polls;
    }
    int inputPolls() const {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count_if(m_polls.begin(), m_polls.end(),
                                              [](const Poll& p) { return p.kind == 'I'; }));
    }
    bool lost() const { return m_lost; }

private:
    void run(int port) {
        Peer peer;
        if (!peer.Connect(port)) {
            m_lost = true;
            return;
        }
        QByteArray buffer;
        while (!m_stop) {
            pollfd f{peer.fd(), POLLIN, 0};
            ::poll(&f, 1, 10);
            peer.Read();
            if (peer.closedByRemote) {
                m_lost = true;
                return;
            }
            buffer += peer.received;
            peer.received.clear();
            for (const QByteArray& frame : takeFrames(buffer)) {
                const QByteArray answer = honestReply(frame);
                if (answer.isEmpty())
                    continue;
                const std::uint32_t at = toolkit::TickCount();
                peer.Send(answer);
                std::lock_guard lock(m_mutex);
                m_polls.push_back({frame == InGetRequest ? 'I' : 'O', at, toolkit::TickCount()});
            }
            peer.Flush();
        }
    }

    mutable std::mutex m_mutex;
    std::vector<Poll> m_polls;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_lost{false};
    std::thread m_thread;
};

// --- Hostile peers: each runs on its own thread until stop is set ---------

using Hostile = std::function<void(int port, const std::atomic<bool>& stop)>;

void connectAndReset(int port, const std::atomic<bool>& stop) {
    for (int i = 0; i < 300 && !stop; ++i) {
        Peer peer;
        if (peer.Connect(port))
            peer.Reset();
        sleepMs(2);
    }
}

void connectAndResetOnOneCore(int port, const std::atomic<bool>& stop) {
    pinToFirstCore();
    connectAndReset(port, stop);
}

void silentCrowd(int port, const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 500 && !stop; ++i) {
        peers.push_back(std::make_unique<Peer>());
        peers.back()->Connect(port);
    }
    while (!stop)
        sleepMs(10);
}

// Pushes bytes from make() as fast as the window takes them, reconnecting
// whenever the window closes the connection.
void flood(int port, const std::atomic<bool>& stop, const std::function<QByteArray()>& make) {
    while (!stop) {
        Peer peer;
        if (!peer.Connect(port))
            return;
        while (!stop && !peer.closedByRemote) {
            if (peer.OutboxEmpty())
                peer.Send(make());
            pollfd f{peer.fd(), POLLOUT | POLLIN, 0};
            ::poll(&f, 1, 10);
            peer.Pump();
            peer.received.clear();
        }
    }
}

void randomFlood(int port, const std::atomic<bool>& stop) {
    std::mt19937 random(std::random_device{}());
    flood(port, stop, [&] {
        QByteArray chunk(8192, Qt::Uninitialized);
        for (char& c : chunk)
            c = static_cast<char>(random());
        return chunk;
    });
}

void floodWithoutEtx(int port, const std::atomic<bool>& stop) {
    flood(port, stop, [] { return QByteArray(1, '\x02') + QByteArray(20 * 1024, 'A'); });
}

void stxEtxAnywhere(int port, const std::atomic<bool>& stop) {
    std::mt19937 random(std::random_device{}());
    Peer peer;
    if (!peer.Connect(port))
        return;
    while (!stop && !peer.closedByRemote) {
        QByteArray chunk(512, Qt::Uninitialized);
        for (char& c : chunk) {
            const unsigned r = random() % 20;
            c = r == 0 ? '\x02' : r == 1 ? '\x03' : "0123456789ABCDEF"[random() % 16];
        }
        peer.Send(chunk);
        peer.Pump();
        sleepMs(5);
    }
}

void neverReads(int port, const std::atomic<bool>& stop) {
    Peer peer;
    if (!peer.Connect(port, true, 4096))
        return;
    while (!stop)
        sleepMs(10);
}

void oneByteEvery100Ms(int port, const std::atomic<bool>& stop) {
    Peer peer;
    if (!peer.Connect(port))
        return;
    const QByteArray text = Reply("44", "1111");
    for (int i = 0; !stop && !peer.closedByRemote; ++i) {
        peer.Send(text.mid(i % text.size(), 1));
        peer.Pump();
        sleepMs(100);
    }
}

// A peer that answers every request with what answer() gives, each part
// after its own delay.
struct Answer {
    int delayMs;
    QByteArray bytes;
};
void answering(int port, const std::atomic<bool>& stop,
               const std::function<std::vector<Answer>(const QByteArray&)>& answer) {
    Peer peer;
    if (!peer.Connect(port))
        return;
    QByteArray buffer;
    std::vector<std::pair<std::uint32_t, QByteArray>> due;
    while (!stop && !peer.closedByRemote) {
        pollfd f{peer.fd(), POLLIN, 0};
        ::poll(&f, 1, 5);
        peer.Read();
        buffer += peer.received;
        peer.received.clear();
        const std::uint32_t now = toolkit::TickCount();
        for (const QByteArray& frame : takeFrames(buffer))
            for (const Answer& a : answer(frame))
                due.emplace_back(now + static_cast<std::uint32_t>(a.delayMs), a.bytes);
        for (auto it = due.begin(); it != due.end();) {
            if (static_cast<std::int32_t>(toolkit::TickCount() - it->first) >= 0) {
                peer.Send(it->second);
                it = due.erase(it);
            } else {
                ++it;
            }
        }
        peer.Flush();
    }
}

void wrongRequest(int port, const std::atomic<bool>& stop) {
    answering(port, stop, [](const QByteArray&) {
        return std::vector<Answer>{{0, Reply("45", "")}};
    });
}

void impossibleContents(int port, const std::atomic<bool>& stop) {
    int n = 0;
    answering(port, stop, [&n](const QByteArray&) {
        QByteArray otherStation = Reply("44", Inputs);
        otherStation[2] = '2';
        const QByteArray choices[] = {Reply("44", "1Z10"), Reply("44", "10"),
                                      QByteArray("\x02\x03"), otherStation,
                                      QByteArray("\x02") + QByteArray(300, '9') + '\x03'};
        return std::vector<Answer>{{0, choices[n++ % 5]}};
    });
}

void answersTwice(int port, const std::atomic<bool>& stop) {
    answering(port, stop, [](const QByteArray& request) {
        const QByteArray r = honestReply(request);
        return std::vector<Answer>{{0, r + r}};
    });
}

void answersAfterTheTimeout(int port, const std::atomic<bool>& stop) {
    answering(port, stop, [](const QByteArray& request) {
        return std::vector<Answer>{{ReplyTimeoutMs + 200, honestReply(request)}};
    });
}

// 2,000 connect/reply/disconnect cycles from 10 workers; the case ends when
// they are done. The reply comes unasked and is an output-set reply: a read
// reply from a station that just connected may rightly answer a read that
// went to it, and would then be shown.
void connectReplyDisconnect(int port, const std::atomic<bool>&) {
    std::vector<std::thread> workers;
    for (int w = 0; w < 10; ++w)
        workers.emplace_back([port] {
            for (int i = 0; i < 200; ++i) {
                Peer peer;
                if (!peer.Connect(port))
                    continue;
                peer.Send(Reply("45", ""));
                peer.Close();
            }
        });
    for (std::thread& w : workers)
        w.join();
}

// Several peers of one kind at once, so that what each one costs stands
// out from what the window holds anyway (its pane, its buffers).
template <int N, void (*Kind)(int, const std::atomic<bool>&)>
void several(int port, const std::atomic<bool>& stop) {
    std::vector<std::thread> peers;
    for (int i = 0; i < N; ++i)
        peers.emplace_back([port, &stop] { Kind(port, stop); });
    for (std::thread& t : peers)
        t.join();
}

struct Case {
    const char* name;
    Hostile run;
    bool untilDone = false;        // run to the end rather than for CaseMs
    bool pinGuiThread = false;     // the window's thread on the first core too
    bool typeWhileRunning = false; // operator text piles up for a peer that never reads
    // The peer's second copy of a reply can arrive after the next request went
    // to it, and is then indistinguishable from its reply to that request (a
    // station that answers two requests in one read sends the same bytes), so
    // it may rightly answer it with the earlier request's states.
    bool panelMayShowPeer = false;
};

class HostilePeers : public ::testing::TestWithParam<Case> {};

TEST_P(HostilePeers, HonestStationIsPolledOnTimeAndMemoryStaysBounded) {
    const Case& c = GetParam();
    TfrmMainSettings settings;
    settings.ServerPort = 0;
    settings.ReplyTimeoutMs = ReplyTimeoutMs;
    TfrmMain window(settings);
    window.show();
    ASSERT_TRUE(window.VLumTcp1->Listening());
    const int port = window.VLumTcp1->ServerPort();
    window.TrackBar1->setValue(0);
    // The pane is kept under its character limit; filling it first keeps its
    // growth out of the heap figures.
    for (int i = 0; i < 1200; ++i)
        window.termData->AddText(QString(100, u'.'), 6);

    HonestStation honest(port);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.btnActualizationNow->isEnabled() && honest.inputPolls() >= 1; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.tmrIndicator->isActive(); }));

    // What the panel must show from the first actualization on.
    int wrongPanel = 0, failedMarkers = 0, maxPeers = 0;
    std::int64_t heapAtMaxPeers = 0;
    const std::int64_t heapBefore = peertest::HeapInUse();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        for (int i = 0; i < 4; ++i) {
            const bool in = Inputs[i] == '1', out = Outputs[i] == '1';
            if ((window.shpX[i]->BrushColor() == QColor(0, 255, 0)) != in ||
                window.chkY[i]->isChecked() != out)
                ++wrongPanel;
            if (!window.lblXErr[i]->isHidden() || !window.lblYErr[i]->isHidden())
                ++failedMarkers;
        }
        const int peers = window.VLumTcp1->ClientCount() - 1;
        if (peers > maxPeers) {
            maxPeers = peers;
            heapAtMaxPeers = peertest::HeapInUse();
        }
    });
    sampler.start(50);
    QTimer typist;
    const QByteArray typed(8192, 't');
    QObject::connect(&typist, &QTimer::timeout, [&] {
        window.termData->OnTermSendData(typed.constData(), static_cast<int>(typed.size()));
    });
    if (c.typeWhileRunning)
        typist.start(20);

    cpu_set_t guiMask;
    sched_getaffinity(0, sizeof guiMask, &guiMask);
    if (c.pinGuiThread)
        pinToFirstCore();
    const std::uint32_t start = toolkit::TickCount();
    std::atomic<bool> stop{false}, done{false};
    std::thread hostile([&] {
        c.run(port, stop);
        done = true;
    });
    // Long enough for two actualizations of the honest station.
    const QDeadlineTimer caseEnd(CaseMs);
    if (c.untilDone) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 60000));
    }
    if (!caseEnd.hasExpired())
        QTest::qWait(static_cast<int>(caseEnd.remainingTime()));
    stop = true;
    // The peer thread may still need the server to take its last bytes.
    std::ignore = QTest::qWaitFor([&] { return done.load(); }, 60000);
    hostile.join();
    typist.stop();
    if (c.pinGuiThread)
        sched_setaffinity(0, sizeof guiMask, &guiMask);

    // The peers are gone; the honest station goes on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.VLumTcp1->ClientCount() == 1; }, 10000));
    const int polled = honest.inputPolls();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return honest.inputPolls() >= polled + 1 && window.tmrIndicator->isActive(); },
        5000));
    sampler.stop();
    const std::int64_t heapAfter = peertest::HeapInUse();

    EXPECT_TRUE(window.VLumTcp1->Listening());
    EXPECT_FALSE(honest.lost());
    if (!c.panelMayShowPeer) {
        EXPECT_EQ(wrongPanel, 0) << "the panel showed values the honest station did not send";
    }
    EXPECT_EQ(failedMarkers, 0) << "a command failed";

    const std::vector<HonestStation::Poll> polls = honest.polls();
    int lateOnes = 0, resends = 0, during = 0;
    for (std::size_t i = 1; i < polls.size(); ++i) {
        if (polls[i].kind == polls[i - 1].kind)
            ++resends;
        if (polls[i].kind == 'I' && static_cast<std::int32_t>(polls[i].at - start) >= 0) {
            ++during;
            const std::uint32_t waited = polls[i].at - polls[i - 1].answeredAt;
            if (waited > static_cast<std::uint32_t>(DelayMs + 1000)) {
                ++lateOnes;
                ADD_FAILURE() << "actualization " << waited - DelayMs << " ms late";
            }
        }
    }
    EXPECT_EQ(resends, 0);
    EXPECT_EQ(lateOnes, 0);
    EXPECT_GE(during, 2);

    EXPECT_LE(heapAfter - heapBefore, HeapSlack)
        << "heap grew by " << (heapAfter - heapBefore) / 1024 << " KB";
    if (maxPeers > 0) {
        // Measured against the heap once the peers are gone: the window's
        // own growth meanwhile (terminal lines, history) is no peer's, and
        // with one or two peers at most it would decide the figure.
        const std::int64_t perPeer = (heapAtMaxPeers - heapAfter) / maxPeers;
        EXPECT_LE(perPeer, PerPeerBound) << maxPeers << " peers";
        std::printf("%s: %d peers at most, %lld bytes each, heap %+lld KB afterwards\n", c.name,
                    maxPeers, static_cast<long long>(perPeer),
                    static_cast<long long>((heapAfter - heapBefore) / 1024));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeers,
    testing::Values(Case{"connect_and_reset", connectAndReset},
                    Case{"connect_and_reset_on_one_core", connectAndResetOnOneCore, false, true},
                    Case{"five_hundred_silent", silentCrowd},
                    Case{"random_flood", several<8, randomFlood>},
                    Case{"flood_without_etx", several<8, floodWithoutEtx>},
                    Case{"stx_etx_anywhere", several<8, stxEtxAnywhere>},
                    Case{"never_reads", neverReads, false, false, true},
                    Case{"one_byte_every_100ms", oneByteEvery100Ms},
                    Case{"wrong_request", wrongRequest},
                    Case{"impossible_contents", impossibleContents},
                    Case{"answers_twice", answersTwice, false, false, false, true},
                    Case{"answers_after_the_timeout", answersAfterTheTimeout},
                    Case{"connect_reply_disconnect", connectReplyDisconnect, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
