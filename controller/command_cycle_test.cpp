/*
 * Drives TCommandCycle through RecordingHost, a host that records every call the cycle makes on
 * it, and checks TReplyCollector's framing on its own. The fixture starts the cycle once in its
 * constructor. Each test then queues commands and answers them in one of two ways: through feed,
 * which cuts raw bytes into frames with a collector and passes each frame to FrameReceived, or by
 * calling FrameReceived and ReplyTimedOut directly. The assertions read back the logged lines,
 * sends, queue counts and completions in the order the cycle produced them.
 */
#include "command_cycle.h"
#include "reply_collector.h"
#include "toolkit/test_printers.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <vector>

namespace {

// A reply the cycle accepts for an OutSet command. The tests send it unchanged for a success, and
// with one byte altered for a rejected reply.
const QByteArray OutSetReply("\x02"
                             "01450FC\x03");

struct Line {
    QString text;
    int kind;
};

// Each override appends to a vector or bumps a counter, so a test can check afterwards what the
// cycle did. The public fields clients, othersOwe and ready set the answers the cycle gets back.
class RecordingHost : public TCommandCycleHost {
public:
    int ClientCount() const override { return clients; }
    void AddText(const QString& text, int kind) override { lines.push_back({text, kind}); }
    void SendRequest(const QByteArray& request) override { sent.push_back(request); }
    void RestartReplyTimer() override { ++timerRestarts; }
    void ShowQueueCount(int count) override { queueBar.push_back(count); }
    bool AwaitingOtherReplies() const override { return othersOwe; }
    bool ReadyForNext() override { return ready; }
    // Records the name and success of each finished command and keeps the read levels when the
    // command was an input read. It then runs afterDone, so a test can act from inside the
    // completion call; the reentry test uses this to queue another command.
    void onCommandDone(TCmd& cmd) override {
        done.push_back({cmd.GetName(), cmd.Success});
        if (auto* in = dynamic_cast<TCmdInGet*>(&cmd))
            inStates = in->States;
        if (afterDone)
            afterDone(cmd);
    }

    std::function<void(TCmd&)> afterDone;

    int clients = 1;
    bool othersOwe = false;
    bool ready = true;
    std::vector<Line> lines;
    std::vector<QByteArray> sent;
    std::vector<int> queueBar;
    std::vector<std::pair<QString, bool>> done;
    // Stays all zero until an InGet completes.
    std::array<std::int32_t, 4> inStates{};
    int timerRestarts = 0;
};

std::unique_ptr<TCmd> outSet(int n, int v) {
    auto cmd = std::make_unique<TCmdOutSet>();
    cmd->Element = {QByteArrayLiteral("Y"), n};
    cmd->Value = v;
    return cmd;
}

class CommandCycleTest : public ::testing::Test {
protected:
    // runCommandCycle is called here, before any test body, so every test begins with the cycle
    // settled in stIdle, as the first test checks.
    CommandCycleTest() : cycle(host) { cycle.runCommandCycle(); }

    // Goes through a real TReplyCollector, so split or noisy byte runs reach the cycle only as
    // whole frames.
    void feed(const QByteArray& bytes) {
        collector.Feed(bytes.constData(), static_cast<std::size_t>(bytes.size()),
                       [this](const QByteArray& f) { cycle.FrameReceived(f); });
    }

    RecordingHost host;
    TCommandCycle cycle;
    TReplyCollector collector;
};

TEST_F(CommandCycleTest, SettlesIdleAndAnswersACommandFromASplitReply) {
    EXPECT_EQ(cycle.CycleState(), TCommandCycle::stIdle);
    // Queueing sends the request at once and moves the cycle to stWait; the begin line and the raw
    // request are logged before any reply.
    cycle.queueCommand(std::make_unique<TCmdInGet>());
    EXPECT_EQ(cycle.CycleState(), TCommandCycle::stWait);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0], QByteArray("\x02"
                                       "01440"
                                       "4X000047\x03"));
    ASSERT_EQ(host.lines.size(), 2u);
    EXPECT_EQ(host.lines[0].text, QStringLiteral("InGet: Command begin"));
    EXPECT_EQ(host.lines[0].kind, 8);
    EXPECT_EQ(host.lines[1].text, QString::fromLatin1(host.sent[0]));
    EXPECT_EQ(host.lines[1].kind, 5);

    // Junk before the start byte is dropped, and half a frame completes nothing. Only the second
    // piece, which carries the end byte, finishes the command.
    feed(QByteArray("junk\x02"
                    "014"));
    EXPECT_TRUE(host.done.empty());
    feed(QByteArray("401010BD\x03"));
    ASSERT_EQ(host.done.size(), 1u);
    EXPECT_EQ(host.done[0], std::make_pair(QStringLiteral("InGet"), true));
    EXPECT_EQ(host.inStates, (std::array<std::int32_t, 4>{1, 0, 1, 0}));
    EXPECT_EQ(host.lines.back().text, QStringLiteral("InGet: Finished successfully"));
    // The shown count rises to 1 on queueing and falls to 0 once the command has finished.
    EXPECT_EQ(host.queueBar, (std::vector<int>{1, 0}));
    EXPECT_EQ(cycle.CycleState(), TCommandCycle::stIdle);
}

TEST_F(CommandCycleTest, SilentStationGetsTenSendsThenFails) {
    cycle.queueCommand(outSet(2, 1));
    // No reply ever comes. Across ten timeouts the test expects ten sends and ten timer restarts
    // in all, with the remaining count logged from 9 down to 0, and the command then fails.
    for (int i = 0; i < 10; ++i)
        cycle.ReplyTimedOut();
    EXPECT_EQ(host.sent.size(), 10u);
    EXPECT_EQ(host.timerRestarts, 10);
    std::vector<QString> timeouts;
    for (const auto& l : host.lines)
        if (l.text.contains(QStringLiteral("Timeout"))) {
            EXPECT_EQ(l.kind, 7);
            timeouts.push_back(l.text);
        }
    ASSERT_EQ(timeouts.size(), 10u);
    EXPECT_EQ(timeouts.front(), QStringLiteral("OutSet: Timeout, attemps remaining = 9"));
    EXPECT_EQ(timeouts.back(), QStringLiteral("OutSet: Timeout, attemps remaining = 0"));
    EXPECT_EQ(host.lines.back().text, QStringLiteral("OutSet: Failed"));
    EXPECT_EQ(host.lines.back().kind, 7);
    ASSERT_EQ(host.done.size(), 1u);
    EXPECT_FALSE(host.done[0].second);
    EXPECT_EQ(host.queueBar.back(), 0);
}

TEST_F(CommandCycleTest, RejectedReplyFailsAtOnceAndTheNextCommandBeginsInTheSameStep) {
    cycle.queueCommand(outSet(0, 1));
    cycle.queueCommand(outSet(1, 1));
    cycle.queueCommand(outSet(2, 1));
    EXPECT_EQ(host.queueBar, (std::vector<int>{1, 2, 3}));
    QByteArray bad = OutSetReply;
    bad[6] = 'D'; // checksum digit no longer matches
    // The rejected reply fails the first command without waiting for any timeout, and the second
    // request goes out before feed returns. The two good replies that follow finish the rest, so
    // the shown count runs 1, 2, 3 while queueing and 2, 1, 0 as the commands finish.
    feed(bad);
    ASSERT_EQ(host.done.size(), 1u);
    EXPECT_FALSE(host.done[0].second);
    EXPECT_EQ(host.sent.size(), 2u) << "the second command was sent in the same step";
    feed(OutSetReply);
    feed(OutSetReply);
    EXPECT_EQ(host.queueBar, (std::vector<int>{1, 2, 3, 2, 1, 0}));
    EXPECT_EQ(host.done.size(), 3u);
    EXPECT_TRUE(host.done[2].second);
}

TEST_F(CommandCycleTest, NoStationFailsTheCommandSilently) {
    // With no client, the command is failed at once: nothing is logged or sent, and the shown
    // count goes straight to 0.
    host.clients = 0;
    cycle.queueCommand(outSet(2, 1));
    EXPECT_TRUE(host.lines.empty());
    EXPECT_TRUE(host.sent.empty());
    ASSERT_EQ(host.done.size(), 1u);
    EXPECT_FALSE(host.done[0].second);
    EXPECT_EQ(host.queueBar, (std::vector<int>{0}));
}

TEST_F(CommandCycleTest, AFrameThatArrivedWhileIdleNeverAnswersALaterCommand) {
    // This frame arrives before any command exists. Neither it nor the timeout after queueing
    // completes the command.
    feed(OutSetReply);
    cycle.queueCommand(outSet(2, 1));
    EXPECT_TRUE(host.done.empty());
    cycle.ReplyTimedOut();
    EXPECT_TRUE(host.done.empty()) << "the early frame must not count as a reply";
}

TEST_F(CommandCycleTest, ABadReplyFromOneOfSeveralConnectionsLeavesTheCommandToTheOthers) {
    host.clients = 2;
    cycle.queueCommand(std::make_unique<TCmdInGet>());
    // CurrentSeq is nonzero while a command runs, 0 when none does, and larger for the next
    // command.
    const std::uint32_t serial = cycle.CurrentSeq();
    EXPECT_NE(serial, 0u);
    host.othersOwe = true;
    // An empty frame counts as a rejected reply. While the host reports that other connections
    // still owe replies, the command keeps waiting, and the good reply that follows completes it.
    cycle.FrameReceived(QByteArray("\x02\x03"));
    EXPECT_TRUE(host.done.empty()) << "another connection still owes its reply";
    EXPECT_EQ(cycle.CycleState(), TCommandCycle::stWait);
    host.othersOwe = false;
    cycle.FrameReceived(QByteArray("\x02"
                                   "014401010BD\x03"));
    ASSERT_EQ(host.done.size(), 1u);
    EXPECT_TRUE(host.done[0].second);
    EXPECT_EQ(cycle.CurrentSeq(), 0u) << "no command under way";

    cycle.queueCommand(std::make_unique<TCmdInGet>());
    EXPECT_GT(cycle.CurrentSeq(), serial);
    // With no other reply owed, the same bad frame fails the command at once.
    cycle.FrameReceived(QByteArray("\x02\x03"));
    ASSERT_EQ(host.done.size(), 2u);
    EXPECT_FALSE(host.done[1].second) << "the last connection's bad reply fails it";
}

TEST_F(CommandCycleTest, TheNextCommandWaitsToBeginUntilTheHostIsReady) {
    cycle.queueCommand(std::make_unique<TCmdInGet>());
    // The host turns not ready while InGet is still waiting. When InGet finishes, the queued
    // OutGet stays unsent and the cycle goes idle; a timeout in that state sends nothing.
    host.ready = false;
    cycle.queueCommand(std::make_unique<TCmdOutGet>());
    feed(QByteArray("\x02"
                    "014401010BD\x03"));
    ASSERT_EQ(host.done.size(), 1u);
    EXPECT_EQ(cycle.CycleState(), TCommandCycle::stIdle);
    EXPECT_EQ(cycle.QueueCount(), 1);
    EXPECT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.lines.back().text, QStringLiteral("InGet: Finished successfully"));
    cycle.ReplyTimedOut();
    EXPECT_EQ(host.sent.size(), 1u) << "a timer running out while held sends nothing";

    host.ready = true;
    // Nothing starts the held command until ready is true again and runCommandCycle is called.
    cycle.runCommandCycle();
    EXPECT_EQ(cycle.CycleState(), TCommandCycle::stWait);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1], QByteArray("\x02"
                                       "014404Y000048\x03"));
    EXPECT_EQ(host.lines[host.lines.size() - 2].text, QStringLiteral("OutGet: Command begin"));
}

// A completion handler may queue the next command itself (a switch read
// back, an alarm's action): the cycle must have left the finished command
// behind by then and begin the new one exactly once.
TEST(CommandCycleReentry, ACommandQueuedFromTheCompletionHandlerBeginsOnce) {
    struct Case {
        const char* name;
        std::function<void(TCommandCycle&)> finish;
        bool success;
    };
    const Case cases[] = {
        {"after a valid reply", [](TCommandCycle& c) { c.FrameReceived(OutSetReply); }, true},
        {"after a rejected reply", [](TCommandCycle& c) { c.FrameReceived("\x02\x03"); }, false},
        {"after the last timeout",
         [](TCommandCycle& c) {
             // After MaxSends timeouts the command has run out of sends, and the last timeout
             // fails it.
             for (int i = 0; i < TCommandCycle::MaxSends; ++i)
                 c.ReplyTimedOut();
         },
         false},
    };
    // Each case finishes an OutSet in a different way, while afterDone queues an OutGet from
    // inside onCommandDone. In every case the OutGet must end up current and waiting, sent exactly
    // once, and counted once.
    for (const Case& c : cases) {
        RecordingHost host;
        TCommandCycle cycle(host);
        cycle.runCommandCycle();
        host.afterDone = [&](TCmd& cmd) {
            if (dynamic_cast<TCmdOutSet*>(&cmd))
                cycle.queueCommand(std::make_unique<TCmdOutGet>());
        };
        cycle.queueCommand(outSet(1, 1));
        c.finish(cycle);
        ASSERT_EQ(host.done.size(), 1u) << c.name;
        EXPECT_EQ(host.done[0], std::make_pair(QStringLiteral("OutSet"), c.success)) << c.name;
        EXPECT_EQ(cycle.CycleState(), TCommandCycle::stWait) << c.name;
        ASSERT_NE(cycle.CurrentCommand(), nullptr) << c.name;
        EXPECT_EQ(cycle.CurrentCommand()->GetName(), QStringLiteral("OutGet")) << c.name;
        const QByteArray readBack("\x02"
                                  "014404Y000048\x03");
        // Counting the read-back frame among all sends would catch the same command being begun
        // twice.
        EXPECT_EQ(std::count(host.sent.begin(), host.sent.end(), readBack), 1) << c.name;
        EXPECT_EQ(host.queueBar.back(), 1) << c.name;
    }
}

TEST(ReplyCollector, CutsFramesAsThePlcProtocolExpects) {
    // One of the cases shows bytes left over after an ETX coming back in a second delivery
    // together with the earlier frame; each case is checked exactly as listed.
    struct Case {
        const char* name;
        QByteArray input;
        std::vector<QByteArray> frames;
    } cases[] = {
        {"bytes before the first STX are dropped",
         QByteArray("ab\x03\x02"
                    "1\x03"),
         {QByteArray("\x02"
                     "1\x03")}},
        {"a second STX restarts the frame",
         QByteArray("\x02"
                    "12\x02"
                    "3\x03"),
         {QByteArray("\x02"
                     "3\x03")}},
        {"stray bytes after an ETX join the next delivery",
         QByteArray("\x02"
                    "1\x03"
                    "xy\x03"),
         {QByteArray("\x02"
                     "1\x03"),
          QByteArray("\x02"
                     "1\x03"
                     "xy\x03")}},
        {"back to back frames are separate",
         QByteArray("\x02"
                    "1\x03\x02"
                    "2\x03"),
         {QByteArray("\x02"
                     "1\x03"),
          QByteArray("\x02"
                     "2\x03")}},
    };
    for (const auto& c : cases) {
        // A fresh collector for each case, so no bytes carry over from one case to the next.
        TReplyCollector collector;
        std::vector<QByteArray> got;
        collector.Feed(c.input.constData(), static_cast<std::size_t>(c.input.size()),
                       [&](const QByteArray& f) { got.push_back(f); });
        EXPECT_EQ(got, c.frames) << c.name;
    }
}

TEST(ReplyCollector, DropsAFrameThatOutgrowsItsBuffer) {
    TReplyCollector collector;
    std::vector<QByteArray> got;
    auto sink = [&](const QByteArray& f) { got.push_back(f); };
    // The start byte plus Capacity - 1 fillers make Capacity bytes with no end byte. The collector
    // drops this frame and leaves it, so the later end byte, which has no start byte, delivers
    // nothing.
    QByteArray longFrame(1, '\x02');
    longFrame += QByteArray(TReplyCollector::Capacity - 1, 'A');
    collector.Feed(longFrame.constData(), static_cast<std::size_t>(longFrame.size()), sink);
    EXPECT_FALSE(collector.InFrame());
    const QByteArray tail("B\x03");
    collector.Feed(tail.constData(), 2, sink);
    EXPECT_TRUE(got.empty());

    // An ETX in the very last place is delivered; the byte after it is not stored.
    TReplyCollector exact;
    // The start byte, Capacity - 2 fillers and the end byte make exactly Capacity bytes, which is
    // still delivered.
    QByteArray full(1, '\x02');
    full += QByteArray(TReplyCollector::Capacity - 2, 'A');
    full += '\x03';
    exact.Feed(full.constData(), static_cast<std::size_t>(full.size()), sink);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), TReplyCollector::Capacity);
    exact.Feed("x\x03", 2, sink);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_FALSE(exact.InFrame());
}

} // namespace
