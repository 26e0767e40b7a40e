/*
 * Exercises the distributor chain, in which a top distributor takes bytes from a communication
 * handler and hands them down to distributors that claim pieces through decode hooks and receive
 * them through poll hooks. ChainTest builds a top with a FakeHandler and two children, A and B,
 * and routes the tick clock to the fixture's `now`, so every timing check is deterministic. The
 * tests cover claim order, per-channel buffers, the rules of the chain's shape, timed callbacks
 * across the 32-bit tick wrap, releasing objects from inside callbacks, creating handlers by class
 * name, and a VLumTcp handler on real sockets. TcpPeriodicTest drives the TCP component's retries
 * and output draining only through ticks given by hand.
 */
#include "comm/lum_distributor.h"

#include "comm/lum_tcp.h"
#include "comm_test_support.h"
#include "toolkit/class_registry.h"
#include "toolkit/errors.h"
#include "toolkit/test_printers.h"
#include "toolkit/tick_clock.h"
#include "toolkit/timer.h"
#include "test_messages.h"

#include <QPointer>
#include <QStringList>
#include <gtest/gtest.h>
#include <map>

using commtest::Peer;
using commtest::RunUntil;

namespace {

// A handler without a transport: the test feeds bytes as if they had been
// received and reads what the chain sent.
class FakeHandler : public VLumCommunicationComponent {
public:
    using VLumCommunicationComponent::VLumCommunicationComponent;
    QString GetConfigAsString() const override { return {}; }
    void SetConfigAsString(const QString&) override {}
    bool StartComm() override { return true; }
    void StopComm() override {}
    // Appends instead of overwriting, so `sent` holds every byte the chain sent during the test.
    // The call always reports success.
    bool SendBuffer(const void* Buffer, int Count) override {
        sent.append(static_cast<const char*>(Buffer), Count);
        return true;
    }
    // Always reports connected, so no test depends on a transport changing state.
    bool IsConnected() const override { return true; }
    TCommState GetState() const override { return CommStateConnected; }

    // A null channel goes in through the plain receive path (the main channel). Any other object
    // goes in through the advanced path as its own channel.
    void feed(QObject* channel, const QByteArray& bytes) {
        // The receive calls take a 16-bit count. Every feed in these tests is only a few bytes
        // long.
        const auto count = static_cast<std::uint16_t>(bytes.size());
        if (!channel)
            DoReceiveData(bytes.constData(), count);
        else
            OnAdvancedReceiveData(this, channel, bytes.constData(), count);
    }

    // Never cleared, so a test compares it against everything sent since SetUp.
    QByteArray sent;
};

// Latin-1 maps each byte to one character, so byte strings can go into the QStringList logs
// unchanged.
QString Text(const QByteArray& bytes) {
    return QString::fromLatin1(bytes);
}

// A top distributor with a fake handler and two distributors below it,
// the time taken from `now`.
class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures the fixture, so assigning `now` moves the clock. TearDown installs
        // an empty function again before the fixture is gone.
        toolkit::SetTickClock([this] { return now; });
        top = new VLumTopDistributor;
        top->setObjectName(QStringLiteral("Top"));
        handler = new FakeHandler;
        top->SetComHandler(handler);
        a = new VLumDistributor;
        a->setObjectName(QStringLiteral("A"));
        // A is attached before B, and the tie test relies on that order.
        a->SetDistributor(top);
        b = new VLumDistributor;
        b->setObjectName(QStringLiteral("B"));
        b->SetDistributor(top);
    }
    void TearDown() override {
        // Deleting through QPointer::data() is a no-op for an object a test has already released,
        // because the pointer is then null.
        delete b.data();
        delete a.data();
        delete top.data();
        delete handler.data();
        toolkit::SetTickClock({});
    }

    // Logs the receive-side polls of d as "name:bytes".
    void logPolls(VLumGeneralDistributor* d) {
        // Ignores the time and the processed flag and records only which distributor polled and
        // the bytes it got.
        d->OnComRecvPoll = [this](VLumGeneralDistributor* s, std::uint32_t&, const QByteArray& data,
                                  bool&) { log << s->objectName() + u':' + Text(data); };
    }
    // Index 0 is used with the receive decode hook, as index 1 is with the send decode hook
    // further down. For example, claim(a, 2, false) with "abc" buffered hands out "ab" and then
    // the remaining "c".
    void claim(VLumGeneralDistributor* d, int count, bool failed) {
        d->OnComRecvDecode = [count, failed](VLumGeneralDistributor* s, std::uint32_t&) {
            s->SetNeeded(0, count);
            s->SetFailed(0, failed);
        };
    }

    // Starts at 1000, so the nested-tick test can expect exactly 1500 after adding 500.
    std::uint32_t now = 1000;
    QPointer<VLumTopDistributor> top;
    QPointer<FakeHandler> handler;
    QPointer<VLumDistributor> a;
    QPointer<VLumDistributor> b;
    QStringList log;
};

TEST_F(ChainTest, unclaimedBytesAreShownOnceAndStayUntilAClaimTakesThem) {
    int transfers = 0;
    // Records the transfer hook's data, its lowest distributor and its failed flag as one log
    // entry.
    a->OnComRecvTransfer = [&](VLumGeneralDistributor*, std::uint32_t, const QByteArray& data,
                               VLumGeneralDistributor* lowest, bool failed) {
        // The hook can be called with empty data. Those calls are skipped, so `transfers` counts
        // only the calls that showed bytes.
        if (data.isEmpty())
            return;
        ++transfers;
        log << QStringLiteral("transfer:%1:%2:%3")
                   .arg(Text(data), lowest ? lowest->objectName() : QStringLiteral("nil"))
                   .arg(failed);
    };
    logPolls(a);
    handler->feed(nullptr, "abc");
    // No claim exists, so the bytes are shown once with no lowest distributor and failed set. They
    // stay in the top's buffer, and all 3 of them count as transferred.
    EXPECT_EQ(QStringList{QStringLiteral("transfer:abc:nil:1")}, log);
    EXPECT_EQ("abc", *top->GetComBuffer(0));
    EXPECT_EQ(3, top->Transferred(0));

    // A later claim takes them in its pieces; bytes already shown are not
    // shown again.
    claim(a, 2, false);
    // A tick alone dispatches the buffered bytes again. No new feed is needed.
    top->TimerTick();
    // Still 1, so the bytes shown before the claim were not passed to the transfer hook a second
    // time.
    EXPECT_EQ(1, transfers);
    EXPECT_EQ((QStringList{QStringLiteral("transfer:abc:nil:1"), QStringLiteral("A:ab"),
                           QStringLiteral("A:c")}),
              log);
    EXPECT_TRUE(top->GetComBuffer(0)->isEmpty());
}

TEST_F(ChainTest, aClaimLargerThanTheBufferTakesWhatIsThere) {
    // A claim of 5 against 3 buffered bytes hands out all 3 bytes in one piece.
    claim(a, 5, false);
    logPolls(a);
    handler->feed(nullptr, "xyz");
    EXPECT_EQ(QStringList{QStringLiteral("A:xyz")}, log);
}

// Equal claims: with preference the later distributor wins only when its
// claim is not failed.
struct TieCase {
    bool aFailed;
    bool bFailed;
    // The objectName of the distributor expected to receive the bytes.
    const char* winner;
};
class TieTest : public ChainTest, public ::testing::WithParamInterface<TieCase> {};

// In the four cases B wins exactly when B's claim is not failed. When both claims are failed, A
// keeps the bytes.
TEST_P(TieTest, equalClaimsPreferTheOneThatIsNotFailed) {
    const TieCase c = GetParam();
    claim(a, 4, c.aFailed);
    claim(b, 4, c.bFailed);
    logPolls(a);
    logPolls(b);
    // The top is logged too, to show that its poll follows the winner's poll with the same bytes.
    logPolls(top);
    handler->feed(nullptr, "abcd");
    // The claimed bytes go to the winner and then up to the top.
    EXPECT_EQ((QStringList{QString::fromLatin1(c.winner) + QStringLiteral(":abcd"),
                           QStringLiteral("Top:abcd")}),
              log);
}

INSTANTIATE_TEST_SUITE_P(Claims, TieTest,
                         ::testing::Values(TieCase{true, true, "A"}, TieCase{true, false, "B"},
                                           TieCase{false, false, "B"}, TieCase{false, true, "A"}));

TEST_F(ChainTest, processedFlagAndClaimTravelUpToTheTop) {
    // The top is C's QObject parent, so C is deleted together with the top in TearDown.
    auto* c = new VLumDistributor(top);
    c->setObjectName(QStringLiteral("C"));
    c->SetDistributor(a);
    // C sits below A. Its claim of 2 splits "1234" into "12" and "34", and A sees those same
    // pieces.
    claim(c, 2, false);
    bool seenByTop = false;
    c->OnComRecvPoll = [&](VLumGeneralDistributor*, std::uint32_t&, const QByteArray&,
                           bool& processed) {
        // C is the lowest distributor, so it is the first to see each piece and gets it
        // unprocessed.
        EXPECT_FALSE(processed);
        processed = true;
    };
    a->OnComRecvPoll = [&](VLumGeneralDistributor* s, std::uint32_t&, const QByteArray& data,
                           bool& processed) {
        EXPECT_TRUE(processed);
        // A sees the needed count that C set, which shows the claim itself is carried upward.
        EXPECT_EQ(2, s->GetNeeded(0));
        log << Text(data);
    };
    top->OnComRecvPoll = [&](VLumGeneralDistributor*, std::uint32_t&, const QByteArray&,
                             bool& processed) { seenByTop = processed; };
    handler->feed(nullptr, "1234");
    EXPECT_EQ((QStringList{QStringLiteral("12"), QStringLiteral("34")}), log);
    EXPECT_TRUE(seenByTop);
}

TEST_F(ChainTest, channelsDispatchSeparatelyAndDeletingOneMovesTheLastIntoItsPlace) {
    QObject one, two, three;
    QStringList seen;
    a->OnAdvancedComDecode = [](VLumGeneralDistributor*, QObject*,
                                PVLumDistributor_ChannelRecord rec, std::uint32_t) {
        // Claims up to and including the first ';'. Without one, Needed stays as it is and the
        // bytes wait in that channel's buffer.
        const auto end = rec->Buffer->indexOf(';');
        if (end >= 0) {
            rec->Needed = static_cast<std::int32_t>(end + 1);
            rec->Failed = false;
        }
    };
    a->OnAdvancedRecvPoll = [&](VLumGeneralDistributor*, QObject* channel, std::uint32_t&,
                                const QByteArray& data, bool&) {
        seen << QStringLiteral("%1 %2").arg(channel->objectName(), Text(data));
    };
    one.setObjectName(QStringLiteral("one"));
    two.setObjectName(QStringLiteral("two"));
    three.setObjectName(QStringLiteral("three"));
    // Each channel keeps its own remainder. "1" waits on one, "2a" waits on two and "3" waits on
    // three. Two's next feed completes "2a;" and also hands out "2b;". One's "b;" joins the
    // waiting "1" to give "1b;".
    handler->feed(&one, "1a;1");
    handler->feed(&two, "2a");
    handler->feed(&three, "3a;3");
    handler->feed(&two, ";2b;");
    handler->feed(&one, "b;");
    EXPECT_EQ((QStringList{QStringLiteral("one 1a;"), QStringLiteral("three 3a;"),
                           QStringLiteral("two 2a;"), QStringLiteral("two 2b;"),
                           QStringLiteral("one 1b;")}),
              seen);
    // The expected 4 is the three channel objects plus the one channel that exists before any is
    // fed, with two table entries per channel.
    EXPECT_EQ(4, top->ChannelTableSize() / 2);
    // B has no channel hooks but still keeps a record for every channel.
    EXPECT_EQ(4, b->ChannelCount());

    QObject unknown;
    // Deleting an object that was never fed as a channel reports false.
    EXPECT_FALSE(top->DeleteChannel(&unknown));
    EXPECT_TRUE(top->DeleteChannel(&one));
    EXPECT_EQ(3, top->ChannelTableSize() / 2);
    // The last channel, three, takes slot 1, which one held. Its leftover "3" moves with it.
    EXPECT_EQ(&three, top->ChannelAt(1));
    EXPECT_EQ(3, a->ChannelCount());
    EXPECT_EQ(3, b->ChannelCount());
    EXPECT_EQ("3", *a->GetComBuffer(&three, 0));
    // Adding a channel that already exists returns its current slot instead of making a new one.
    EXPECT_EQ(1, a->AddChannel(&three));
    EXPECT_FALSE(top->DeleteChannel(&one));
}

TEST_F(ChainTest, aDestroyedChannelObjectTakesItsBytesAlong) {
    auto* station = new QObject;
    handler->feed(station, "left over");
    // One fed channel plus the channel present from the start.
    EXPECT_EQ(2, top->ChannelTableSize() / 2);
    delete station;
    // Destroying the channel object removes its record and its buffered "left over" without any
    // DeleteChannel call.
    EXPECT_EQ(1, top->ChannelTableSize() / 2);
    EXPECT_EQ(1, a->ChannelCount());
}

TEST_F(ChainTest, structureRulesOfTheChain) {
    // A parent below itself is refused.
    auto* c = new VLumDistributor(top);
    c->SetDistributor(a);
    // This would put A below its own child, and it is refused. Afterwards A has no distributor at
    // all, not its old top, and C still has no child.
    a->SetDistributor(c);
    EXPECT_EQ(nullptr, a->Distributor());
    EXPECT_EQ(0, c->ChildCount());

    // A detached distributor has no buffers to offer and nothing to send to.
    try {
        a->GetComBuffer(0);
        ADD_FAILURE() << "no error";
    } catch (const toolkit::EError& e) {
        // The message names the calling method, and the test compares it exactly.
        EXPECT_STREQ("GetComBuffer: VLumDistributor chain does not begin with VLumTopDistributor",
                     e.what());
    }
    try {
        a->SendComData(QByteArray("x"));
        ADD_FAILURE() << "no error";
    } catch (const toolkit::EError& e) {
        EXPECT_STREQ("SendComData: VLumDistributor chain does not begin with VLumTopDistributor",
                     e.what());
    }
    // C hangs below the detached A, so it finds no top either.
    EXPECT_EQ(nullptr, c->GetTopDistributor());

    // Attached again, it finds the top, and sending goes out and through
    // the send side of the chain.
    a->SetDistributor(top);
    // Reattaching A is enough for C, two levels down, to find the top again.
    EXPECT_EQ(top, c->GetTopDistributor());
    QStringList sendSide;
    c->OnComSendTransfer = [&](VLumGeneralDistributor*, std::uint32_t, const QByteArray& data,
                               VLumGeneralDistributor*, bool) { sendSide << Text(data); };
    c->SendComData(QByteArray("hello"));
    // The bytes reach the handler's SendBuffer, and C's send transfer hook sees them on their way
    // out.
    EXPECT_EQ("hello", handler->sent);
    EXPECT_EQ(QStringList{QStringLiteral("hello")}, sendSide);

    // Moving to another top: the cached top and buffers are the new ones.
    VLumTopDistributor other;
    // Declared after `other`, so it is destroyed first. A goes back to the fixture's top before
    // `other` leaves scope.
    QObject station;
    other.AddChannel(&station);
    a->SetDistributor(&other);
    EXPECT_EQ(&other, c->GetTopDistributor());
    EXPECT_EQ(other.GetComBuffer(0), c->GetComBuffer(0));
    // The expected 2 is the channel present from the start plus `station`, which exists only in
    // `other`.
    EXPECT_EQ(2, c->ChannelCount());
    a->SetDistributor(top);
    // After moving back, C reflects the fixture top's single channel again.
    EXPECT_EQ(1, c->ChannelCount());
}

// --- Timer ---------------------------------------------------------------------------

struct TickCase {
    bool timerEnabled;
};
class TimedCallbackTest : public ChainTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(TimedCallbackTest, callbacksRunAtTheirPeriodAcrossTheTickWrap) {
    top->SetTimerEnabled(GetParam().timerEnabled);
    // Starts 37 below the wrap. At step 8 the clock passes 0xFFFFFFFF, and the expected intervals
    // still come out right.
    const std::uint32_t start = 0xFFFFFFFFu - 37;
    now = start;
    // This tick at `start` fixes the base time before the callbacks are armed.
    top->TimerTick();
    int polls = 0;
    a->OnTimerPoll = [&](VLumGeneralDistributor*, std::uint32_t&) { ++polls; };
    std::vector<std::uint32_t> repeating, once;
    int countInsideOneShot = -1;
    int tag = 0;
    // The tag's address together with the number identifies each callback. The same pair is used
    // below to remove the callback.
    a->SetTimedCallback(20, true,
                        TDistributorCallback::Keyed(&tag, 1, [&](VLumGeneralDistributor*) {
                            repeating.push_back(now - start);
                        }));
    a->SetTimedCallback(40, false,
                        TDistributorCallback::Keyed(&tag, 2, [&](VLumGeneralDistributor* d) {
                            once.push_back(now - start);
                            // Reads 1 here because the one-shot is already removed while it runs,
                            // leaving only the repeating callback.
                            countInsideOneShot = d->TimedCallbackCount();
                        }));
    for (int step = 1; step <= 22; ++step) {
        now = start + static_cast<std::uint32_t>(5 * step);
        top->TimerTick();
    }
    // Due once more than the interval has passed, re-armed from that tick.
    EXPECT_EQ((std::vector<std::uint32_t>{25, 50, 75, 100}), repeating);
    EXPECT_EQ(std::vector<std::uint32_t>{45}, once);
    EXPECT_EQ(1, countInsideOneShot);
    EXPECT_EQ(1, a->TimedCallbackCount());
    // OnTimerPoll runs only when the timer is enabled, while the timed callbacks run in both
    // cases.
    EXPECT_EQ(GetParam().timerEnabled ? 22 : 0, polls);

    // A negative interval with a null function removes the callback with that key.
    a->SetTimedCallback(-1, false, TDistributorCallback::Keyed(&tag, 1, nullptr));
    EXPECT_EQ(0, a->TimedCallbackCount());
}

INSTANTIATE_TEST_SUITE_P(Timer, TimedCallbackTest,
                         ::testing::Values(TickCase{true}, TickCase{false}));

TEST_F(ChainTest, aPollDuringItsOwnCallbackOnlyMarksTheTimeStale) {
    std::uint32_t handed = 0;
    a->OnTimerPoll = [&](VLumGeneralDistributor*, std::uint32_t& theTime) {
        // The guard matters only for the first call. If the nested tick called a's poll again, it
        // would recurse, because `handed` is still 0 at that point.
        if (handed == 0) {
            now += 500;
            top->TimerTick(); // as if the callback ran the event loop
        }
        handed = theTime;
    };
    b->OnTimerPoll = [&](VLumGeneralDistributor*, std::uint32_t& theTime) { handed = theTime; };
    top->TimerTick();
    // b ran after a's nested tick with the fresh time the stale mark asks for.
    EXPECT_EQ(1500u, a->LastTime());
    EXPECT_EQ(1500u, handed);
}

TEST_F(ChainTest, anArmedTimeoutFiresOnce) {
    int fired = 0;
    a->OnTimeout = [&](VLumGeneralDistributor*, std::uint32_t&) { ++fired; };
    a->ArmTimeout(100);
    // Armed at 1000 for 100. The ticks at 1050 and 1100 leave it waiting, 1101 is the first tick
    // past the interval, and 1300 finds it already disarmed.
    for (std::uint32_t t : {1050u, 1100u, 1101u, 1300u}) {
        now = t;
        top->TimerTick();
    }
    EXPECT_EQ(1, fired);
    EXPECT_FALSE(a->TimeoutArmed());
}

// --- Releasing from inside a callback ---------------------------------------------------

enum class Action { DetachSelf, ReleaseSelf, ReleaseTop, ReleaseHandler, DeleteChannel };
class ReleaseTest : public ChainTest, public ::testing::WithParamInterface<Action> {
protected:
    void act(VLumGeneralDistributor* self) {
        switch (GetParam()) {
        case Action::DetachSelf:
            // In these tests `self` is always the VLumDistributor created by the test, so the cast
            // holds.
            static_cast<VLumDistributor*>(self)->SetDistributor(nullptr);
            break;
        case Action::ReleaseSelf:
            self->Release();
            break;
        case Action::ReleaseTop:
            top->Release();
            break;
        case Action::ReleaseHandler:
            top->SetComHandler(nullptr);
            break;
        case Action::DeleteChannel:
            // Removes the channel whose bytes are being dispatched while the dispatch runs.
            top->DeleteChannel(&station);
            break;
        }
    }
    // A fixture member, so it outlives the test body and serves as the channel for every action.
    QObject station;
};

TEST_P(ReleaseTest, insideAPollTheChainSurvivesAndStopsTalkingToTheReleased) {
    auto* c = new VLumDistributor;
    c->SetDistributor(a);
    // Becomes null if C is deleted by the action, which lets the test tell whether C went away.
    QPointer<VLumDistributor> guard(c);
    int polls = 0;
    // Claims one byte at a time, so "abc" would give three polls if nothing interrupted the
    // dispatch.
    c->OnAdvancedComDecode = [](VLumGeneralDistributor*, QObject*,
                                PVLumDistributor_ChannelRecord rec, std::uint32_t) {
        rec->Needed = 1;
        rec->Failed = false;
    };
    c->OnAdvancedRecvPoll = [&](VLumGeneralDistributor* self, QObject*, std::uint32_t&,
                                const QByteArray&, bool&) {
        if (++polls == 1)
            act(self);
    };
    c->OnAdvancedRecvCharPoll = [&](VLumGeneralDistributor*, QObject*, std::uint32_t&, char) {};
    handler->feed(&station, "abc");
    // Only a handler taken away leaves the distributor in the dispatch.
    EXPECT_EQ(GetParam() == Action::ReleaseHandler ? 3 : 1, polls);
    const bool selfGone = GetParam() == Action::ReleaseSelf;
    EXPECT_EQ(selfGone, guard.isNull());
    if (GetParam() == Action::ReleaseTop) {
        // Releasing the top also leaves A with no distributor.
        EXPECT_TRUE(top.isNull());
        EXPECT_EQ(nullptr, a->Distributor());
    }
    // C is deleted only if the action did not already release it.
    if (!guard.isNull())
        delete c;
}

TEST_P(ReleaseTest, insideATimerPollOrTimedCallback) {
    auto* c = new VLumDistributor;
    // C is hung below B, while the timed callback sits on A, so both the poll side and the
    // callback side are exercised.
    c->SetDistributor(b);
    QPointer<VLumDistributor> guard(c);
    int polls = 0, timed = 0;
    c->OnTimerPoll = [&](VLumGeneralDistributor* self, std::uint32_t&) {
        if (++polls == 1)
            act(self);
    };
    int tag = 0;
    // An interval of 0 with repeat set makes the callback due on the tick below.
    a->SetTimedCallback(0, true,
                        TDistributorCallback::Keyed(&tag, 0, [&](VLumGeneralDistributor* self) {
                            ++timed;
                            if (GetParam() == Action::ReleaseSelf)
                                self->Release();
                        }));
    handler->feed(&station, "x");
    now += 10;
    // Guarded because the action can release the top.
    if (top)
        top->TimerTick();
    EXPECT_GE(polls, 1);
    EXPECT_GE(timed, 1);
    if (GetParam() == Action::ReleaseSelf) {
        EXPECT_TRUE(guard.isNull());
        // A released itself in its timed callback.
        EXPECT_TRUE(a.isNull());
    }
    if (!guard.isNull())
        delete c;
}

INSTANTIATE_TEST_SUITE_P(Actions, ReleaseTest,
                         ::testing::Values(Action::DetachSelf, Action::ReleaseSelf,
                                           Action::ReleaseTop, Action::ReleaseHandler,
                                           Action::DeleteChannel));

// Each of the two fed bytes is its own piece. Deleting the main channel inside the first poll
// drops the waiting "b" as well. The second feed then gives polls for "c" and "d", so the total is
// 1 + 2 = 3.
TEST_F(ChainTest, theMainChannelDispatchesAgainAfterItWasEmptiedInsideItsOwnPoll) {
    claim(a, 1, false);
    int polls = 0;
    a->OnComRecvPoll = [&](VLumGeneralDistributor*, std::uint32_t&, const QByteArray&, bool&) {
        if (++polls == 1)
            top->DeleteChannel(nullptr);
    };
    handler->feed(nullptr, "ab");
    EXPECT_EQ(1, polls);
    handler->feed(nullptr, "cd");
    EXPECT_EQ(3, polls);
}

TEST_F(ChainTest, anErrorInAHandlerLeavesTheDispatchAndTheChainUsable) {
    // A send-side claim of two bytes, so each two-byte send is handed to the poll as one piece.
    a->OnComSendDecode = [](VLumGeneralDistributor* s, std::uint32_t&) { s->SetNeeded(1, 2); };
    int polls = 0;
    a->OnComSendPoll = [&](VLumGeneralDistributor*, std::uint32_t&, const QByteArray& data, bool&) {
        if (++polls == 1)
            throw toolkit::EError(QStringLiteral("handler failed"));
        log << Text(data);
    };
    // The error from the first poll reaches the caller of SendComData.
    EXPECT_THROW(a->SendComData(QByteArray("ab")), toolkit::EError);
    a->SendComData(QByteArray("cd"));
    EXPECT_EQ(QStringList{QStringLiteral("cd")}, log);
    // The bytes of the send that threw still reached the handler, and the next send goes through
    // normally.
    EXPECT_EQ("abcd", handler->sent);
}

// --- Creating the handler by class ----------------------------------------------------

TEST(TopDistributorLoad, createsTimerAndTheDefaultHandlerByClassName) {
    {
        // Without the serial component linked in there is no default handler, and that is said.
        testsupport::ExpectedMessage noHandler(QtWarningMsg,
                                               QRegularExpression(QStringLiteral("no communication handler")));
        // Loading creates the timer and tries to create the default handler by its class name.
        VLumTopDistributor top;
        top.beginLoading();
        top.endLoading();
        ASSERT_NE(nullptr, top.Timer());
        EXPECT_EQ(QStringLiteral("VLumDistributionTimer"), top.Timer()->objectName());
        EXPECT_EQ(20, top.Timer()->interval());
        EXPECT_TRUE(top.OwnsTimer());
        // A handler exists exactly when the default class is registered in this build.
        EXPECT_EQ(toolkit::IsClassRegistered(VLumTopDistributor::DefaultComHandlerClass()),
                  top.ComHandler() != nullptr);
    }
    const QString fake = QStringLiteral("FakeHandlerForLoadTest");
    // The factory passes the owner on to the constructor, so the handler it creates is parented.
    toolkit::RegisterClass(fake, [](QObject* owner) -> QObject* { return new FakeHandler(owner); });
    VLumTopDistributor top;
    QPointer<VLumCommunicationComponent> first = top.CreateComHandler(fake);
    ASSERT_FALSE(first.isNull());
    // The created handler receives a fixed objectName, and the top owns it.
    EXPECT_EQ(QStringLiteral("VLumCOMHandler"), first->objectName());
    EXPECT_TRUE(top.OwnsComHandler());
    // An unknown class gives null and leaves the current handler in place.
    EXPECT_EQ(nullptr, top.CreateComHandler(QStringLiteral("NoSuchClass")));
    EXPECT_EQ(first.data(), top.ComHandler());
    // A replaced owned handler is released.
    ASSERT_NE(nullptr, top.CreateComHandler(QStringLiteral("VLumTcp")));
    // The new handler replaced the owned one, and the owned one is gone.
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(nullptr, qobject_cast<VLumTcp*>(top.ComHandler()));
    // Unregistered here so later tests do not find the fake class.
    toolkit::UnregisterClass(fake);
}

TEST(ChainedDistributorLoad, attachesToTheTopOfItsOwnerTree) {
    QObject form;
    auto* inner = new QObject(&form);
    // The top sits two levels down in the form's tree, below `inner`.
    auto* top = new VLumTopDistributor(inner);
    auto* d = new VLumDistributor(&form);
    d->beginLoading();
    // Ending the load finds the top in the owner's tree and attaches to it.
    d->endLoading();
    EXPECT_EQ(top, d->Distributor());
    EXPECT_EQ(top, FindTopDistributor(&form, nullptr));
    // With the only top passed as the second argument, nothing is returned.
    EXPECT_EQ(nullptr, FindTopDistributor(&form, top));
}

// --- A TCP handler under a two-level tree, real sockets --------------------------------

class TcpChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        top = new VLumTopDistributor;
        tcp = qobject_cast<VLumTcp*>(top->CreateComHandler(QStringLiteral("VLumTcp")));
        ASSERT_NE(nullptr, tcp);
        // Port 0 lets the system pick a free port, and ServerPort() reads back the one chosen.
        tcp->SetServerPort(0);
        ASSERT_TRUE(tcp->StartServer());
        port = tcp->ServerPort();
    }
    void TearDown() override {
        delete top.data();
        // The predicate never holds, so this only runs the event loop for the given time, letting
        // pending work finish before live client records are counted.
        RunUntil([] { return false; }, 20);
        EXPECT_EQ(0, VLumTcpClient::LiveCount());
    }

    // Matches a client record to a peer by comparing the record's Port with the peer's local port.
    // Returns null when no record matches.
    VLumTcpClient* recordOf(const Peer& peer) {
        for (int i = 0; i < tcp->ClientCount(); ++i)
            if (tcp->GetClient(i)->Port == peer.LocalPort())
                return tcp->GetClient(i);
        return nullptr;
    }

    QPointer<VLumTopDistributor> top;
    QPointer<VLumTcp> tcp;
    int port = 0;
};

TEST_F(TcpChainTest, aTwoLevelTreeGetsEachStationsLinesInOrder) {
    VLumDistributor lines, watcher;
    lines.setObjectName(QStringLiteral("lines"));
    watcher.setObjectName(QStringLiteral("watcher"));
    // Two levels below the top: lines hangs below watcher, and watcher hangs below the top.
    watcher.SetDistributor(top);
    lines.SetDistributor(&watcher);
    std::map<QObject*, QStringList> got;
    QStringList order;
    lines.OnAdvancedComDecode = [](VLumGeneralDistributor*, QObject*,
                                   PVLumDistributor_ChannelRecord rec, std::uint32_t) {
        const auto end = rec->Buffer->indexOf('\n');
        // Zero means no claim is set yet. Otherwise only a shorter line end replaces the current
        // claim, so the claim is always the first complete line.
        if (end >= 0 && (rec->Needed == 0 || end + 1 < rec->Needed)) {
            rec->Needed = static_cast<std::int32_t>(end + 1);
            rec->Failed = false;
        }
    };
    lines.OnAdvancedRecvPoll = [&](VLumGeneralDistributor*, QObject* channel,
                                   std::uint32_t& theTime, const QByteArray& data,
                                   bool& processed) {
        got[channel] << Text(data);
        order << QStringLiteral("lines");
        processed = true;
        // Answer every line on the station it came from.
        lines.SendComData(channel, theTime, "ok:" + data);
    };
    watcher.OnAdvancedRecvPoll = [&](VLumGeneralDistributor*, QObject*, std::uint32_t&,
                                     const QByteArray&, bool& processed) {
        EXPECT_TRUE(processed);
        order << QStringLiteral("watcher");
    };
    Peer one, two;
    ASSERT_TRUE(one.Connect(port));
    ASSERT_TRUE(two.Connect(port));
    ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == 2; }));
    one.Send("a1\na2\n");
    two.Send("b1\n");
    // "a3" has no newline, so it waits in station one's buffer until the "\n" sent below arrives.
    one.Send("a3");
    ASSERT_TRUE(RunUntil([&] {
        one.Pump();
        two.Pump();
        // Each reply is "ok:" plus a three-byte line, which is 6 bytes. That makes 12 bytes for
        // one's two lines and 6 bytes for two's single line.
        return one.received.size() >= 12 && two.received.size() >= 6;
    }));
    one.Send("\n");
    ASSERT_TRUE(RunUntil([&] {
        one.Pump();
        // The third reply brings one's total to 18 bytes.
        return one.received.size() >= 18;
    }));
    EXPECT_EQ((QStringList{QStringLiteral("a1\n"), QStringLiteral("a2\n"), QStringLiteral("a3\n")}),
              got[recordOf(one)]);
    EXPECT_EQ(QStringList{QStringLiteral("b1\n")}, got[recordOf(two)]);
    EXPECT_EQ("ok:a1\nok:a2\nok:a3\n", one.received);
    EXPECT_EQ("ok:b1\n", two.received);
    // Four lines each produce a lines entry followed by a watcher entry, in that order, which
    // accounts for the 8 entries.
    for (qsizetype i = 0; i < order.size(); i += 2)
        EXPECT_EQ((QStringList{QStringLiteral("lines"), QStringLiteral("watcher")}),
                  order.mid(i, 2));
    EXPECT_EQ(8, order.size());
    // Both stack objects are detached from the chain before they go out of scope.
    lines.SetDistributor(nullptr);
    watcher.SetDistributor(nullptr);
}

TEST_F(TcpChainTest, theHandlerReleasedInsideItsOwnDataGoesAfterTheCallbacks) {
    VLumDistributor d;
    d.SetDistributor(top);
    int polls = 0;
    // Claims one byte at a time, so "xyz" gives three polls.
    d.OnAdvancedComDecode = [](VLumGeneralDistributor*, QObject*,
                               PVLumDistributor_ChannelRecord rec,
                               std::uint32_t) { rec->Needed = 1; };
    d.OnAdvancedRecvPoll = [&](VLumGeneralDistributor*, QObject*, std::uint32_t&, const QByteArray&,
                               bool&) {
        if (++polls == 1) {
            top->SetComHandler(nullptr);
            // The handler is not deleted while its own data is being dispatched.
            EXPECT_FALSE(tcp.isNull());
        }
    };
    Peer station;
    ASSERT_TRUE(station.Connect(port));
    station.Send("xyz");
    ASSERT_TRUE(RunUntil([&] { return tcp.isNull(); }));
    // The bytes already buffered are still handed out.
    EXPECT_EQ(3, polls);
    EXPECT_EQ(nullptr, top->ComHandler());
    d.SetDistributor(nullptr);
}

// --- The TCP component's periodic work ---------------------------------------------------

// A component attached below a top distributor whose ticks the test gives
// by hand, with the time from `now`.
class TcpPeriodicTest : public ::testing::Test {
protected:
    void SetUp() override {
        toolkit::SetTickClock([this] { return now; });
        top = new VLumTopDistributor;
        tcp = new VLumTcp;
        tcp->OnError = [this](VLumTcp*, VLumTcpClient*&, const QString& desc, int code) {
            // Counts only the errors reported with code 3. The tests below rely on this count
            // rising once for each outgoing attempt.
            if (code == 3)
                ++connecting;
            Q_UNUSED(desc);
        };
        tcp->OnStateChange = [this](QObject*, TCommState state) {
            if (state == CommStateFailed)
                ++failures;
        };
    }
    void TearDown() override {
        if (tcp)
            tcp->Free2();
        delete top.data();
        RunUntil([] { return false; }, 20);
        toolkit::SetTickClock({});
        EXPECT_EQ(0, VLumTcpClient::LiveCount());
    }
    void tickAt(std::uint32_t t) {
        now = t;
        top->TimerTick();
    }

    // Starts 5000 below the wrap, so the retries spaced 20000 apart fall on the far side of it.
    std::uint32_t now = 0xFFFFFFFFu - 5000; // the retries cross the wrap
    QPointer<VLumTopDistributor> top;
    QPointer<VLumTcp> tcp;
    int connecting = 0;
    int failures = 0;
};

// Listens on a given port of all addresses (0: one the system picks), as
// long as it lives. Bound without listening, it refuses connections while
// keeping the port for a listener that appears later.
class PortHolder {
public:
    explicit PortHolder(int port, bool listenNow = true) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // On failure `ok` stays false, and startListening keeps it false.
        ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (listenNow)
            startListening();
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~PortHolder() { ::close(m_fd); }
    void startListening() { ok = ok && ::listen(m_fd, 4) == 0; }
    int accept() { return ::accept(m_fd, nullptr, nullptr); }
    // Reads back the bound port, which is the system's pick when 0 was given.
    int port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool ok = false;

private:
    int m_fd;
};

TEST_F(TcpPeriodicTest, aListenOnATakenPortSucceedsAtTheFirstRetryAfterThePortIsFreed) {
    // Held from the start: a port picked free and bound again later may
    // be taken by another program in between.
    auto holder = std::make_unique<PortHolder>(0);
    const int port = holder->port();
    ASSERT_TRUE(holder->ok);
    tcp->SetServerPort(port);
    // The server fails to start, but the wish to serve stays set, so a later retry is possible.
    EXPECT_FALSE(tcp->StartServer());
    EXPECT_TRUE(tcp->ServerWanted());

    // Nothing is retried before the component hangs in a chain.
    const std::uint32_t t0 = now;
    tickAt(t0 + 30000);
    EXPECT_FALSE(tcp->Listening());

    tcp->SetDistributor(top);
    // The first tick after attaching retries at once, and it still fails because the holder keeps
    // the port.
    tickAt(t0 + 30000); // the first tick retries at once
    EXPECT_FALSE(tcp->Listening());
    holder.reset();
    tickAt(t0 + 40000);
    tickAt(t0 + 50000);
    // The last retry was at +30000. At +50000 exactly 20000 has passed, which is not yet enough.
    EXPECT_FALSE(tcp->Listening());
    // One tick past the 20000 interval, the retry finds the port free.
    tickAt(t0 + 50001);
    EXPECT_TRUE(tcp->Listening());
    EXPECT_EQ(port, tcp->ServerPort());
    Peer station;
    ASSERT_TRUE(station.Connect(port));
    ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == 1; }));
}

TEST_F(TcpPeriodicTest, withoutARetryIntervalNothingIsRetried) {
    PortHolder holder(0);
    const int port = holder.port();
    tcp->SetRetryInterval(0);
    tcp->SetServerPort(port);
    tcp->SetClientHost(QStringLiteral("127.0.0.1:%1").arg(commtest::ClosedPort()));
    EXPECT_FALSE(tcp->StartServer());
    // The connect attempt starts, so StartClient returns true even though the attempt will fail.
    EXPECT_TRUE(tcp->StartClient());
    tcp->SetDistributor(top);
    for (int i = 1; i <= 3; ++i)
        tickAt(now + 30000);
    // Only the initial attempt happened. The three ticks, 30000 apart, never retried.
    EXPECT_EQ(1, connecting);
    EXPECT_FALSE(tcp->Listening());
}

TEST_F(TcpPeriodicTest, anOutgoingConnectionIsRetriedEvery20SecondsUntilAListenerAppears) {
    // Kept from the start: a port picked free and bound again later may be
    // taken by another program in between.
    PortHolder listener(0, false);
    const int port = listener.port();
    tcp->SetClientHost(QStringLiteral("127.0.0.1:%1").arg(port));
    tcp->SetDistributor(top);
    ASSERT_TRUE(tcp->StartClient());
    const std::uint32_t t0 = now;
    // The first attempt fails without any tick, at t0.
    ASSERT_TRUE(RunUntil([&] { return failures == 1; }));
    EXPECT_EQ(1, connecting);

    tickAt(t0 + 20000);
    EXPECT_EQ(1, connecting);
    // Exactly 20000 after t0 is not due. One more is.
    tickAt(t0 + 20001);
    EXPECT_EQ(2, connecting);
    ASSERT_TRUE(RunUntil([&] { return failures == 2; }));
    tickAt(t0 + 30000);
    // The second attempt was at +20001, so +40001 is exactly 20000 later and not yet due.
    tickAt(t0 + 40001);
    EXPECT_EQ(2, connecting);

    listener.startListening();
    ASSERT_TRUE(listener.ok);
    // Now listening, the attempt due at +40002 connects.
    tickAt(t0 + 40002);
    EXPECT_EQ(3, connecting);
    ASSERT_TRUE(RunUntil([&] { return tcp->IsConnected(); }));
    // Takes the pending connection from the non-blocking listener to act as the server side.
    Peer server(listener.accept());
    ASSERT_TRUE(server.open());

    // Connected: later ticks leave the connection alone.
    tickAt(t0 + 80000);
    EXPECT_EQ(3, connecting);
    EXPECT_TRUE(tcp->IsConnected());
    QByteArray received;
    tcp->OnReceiveData = [&](VLumCommunicationComponent*, const void* b, std::uint16_t n) {
        received.append(static_cast<const char*>(b), n);
    };
    server.Send("hi");
    ASSERT_TRUE(RunUntil([&] { return received == "hi"; }));
}

TEST_F(TcpPeriodicTest, pendingOutputIsDrainedByTheTicksAlone) {
    tcp->SetServerPort(0);
    ASSERT_TRUE(tcp->StartServer());
    tcp->SetDistributor(top);
    Peer station;
    // The extra arguments shape the station's connection. A small receive buffer on it helps keep
    // output pending on the component's side.
    ASSERT_TRUE(station.Connect(tcp->ServerPort(), true, 4096));
    ASSERT_TRUE(RunUntil([&] { return tcp->ClientCount() == 1; }));
    VLumTcpClient* record = tcp->GetClient(0);

    // Three MiB filled with a pattern that changes with position, so a lost, repeated or reordered
    // chunk would fail the comparison.
    QByteArray payload(3 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(tcp->SendToClient(record, payload));
    ASSERT_GT(record->PendingOutputSize(), 0);

    // No event is processed from here on: only the ticks move the bytes.
    int ticks = 0;
    // The station reads whatever has arrived, then a tick 20 later lets the component move more
    // pending output. The 100000-tick cap ends the loop if the transfer stalls.
    while (station.received.size() < payload.size() && ticks < 100000) {
        station.Read();
        tickAt(now + 20);
        ++ticks;
    }
    EXPECT_EQ(0, record->PendingOutputSize());
    EXPECT_TRUE(station.received == payload);
}

TEST_F(TcpPeriodicTest, theOwnDistributorFollowsTheComponentsName) {
    ASSERT_NE(nullptr, tcp->OwnDistributor());
    EXPECT_EQ(QStringLiteral("VLumTcp_Distributor"), tcp->OwnDistributor()->objectName());
    tcp->setObjectName(QStringLiteral("Link"));
    // Renaming the component renames its own distributor.
    EXPECT_EQ(QStringLiteral("Link_FDistributor"), tcp->OwnDistributor()->objectName());
    tcp->SetDistributor(top);
    EXPECT_EQ(top, tcp->OwnDistributor()->Distributor());
    // The chain going away leaves the component without one.
    delete top.data();
    EXPECT_EQ(nullptr, tcp->Distributor());
    EXPECT_EQ(nullptr, tcp->OwnDistributor()->Distributor());
}

TEST_F(TcpPeriodicTest, theComponentReleasedInsideItsOwnPollGoesAfterTheTick) {
    // Held from the start: a port picked free and bound again later may
    // be taken by another program in between.
    auto holder = std::make_unique<PortHolder>(0);
    const int port = holder->port();
    tcp->SetServerPort(port);
    // The holder keeps the port, so the server fails now and is retried on the first tick after
    // attaching.
    EXPECT_FALSE(tcp->StartServer());
    tcp->SetDistributor(top);
    // Releasing the port here lets that first retry succeed.
    holder.reset();
    QPointer<VLumDistributor> own = tcp->OwnDistributor();
    int changes = 0;
    // The retry succeeds inside the poll, and its state change releases the
    // component whose poll is running.
    tcp->OnStateChange = [&](QObject* sender, TCommState) {
        ++changes;
        static_cast<VLumTcp*>(sender)->Free2();
        // The component's own distributor is still alive while the state-change callback runs.
        EXPECT_FALSE(own.isNull());
    };
    // The first tick after attaching retries, the listen succeeds, and the state change releases
    // the component during the tick.
    tickAt(now + 1);
    EXPECT_EQ(1, changes);
    EXPECT_TRUE(tcp.isNull());
    EXPECT_TRUE(own.isNull());
    // Once the tick is over, the component and its own distributor are gone, and the top has no
    // children left.
    EXPECT_EQ(0, top->ChildCount());
}

} // namespace
