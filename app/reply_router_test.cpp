#include "display_budget.h"
#include "reply_router.h"
#include "toolkit/test_printers.h"
#include "toolkit/tick_clock.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

const QByteArray InputsReply("\x02"
                             "014401010BD\x03");
const QByteArray OutputsReply("\x02"
                              "014400110BD\x03");

struct Seen {
    QByteArray frame;
    std::uint64_t serial;
    bool othersOwe;
    friend bool operator==(const Seen&, const Seen&) = default;
};

class ReplyRouterTest : public ::testing::Test {
protected:
    void TearDown() override { toolkit::SetTickClock({}); }

    void feed(TReplyRouter::Connection c, const QByteArray& bytes) {
        router.Feed(c, bytes.constData(), static_cast<std::size_t>(bytes.size()),
                    [this](const QByteArray& f, const TReplyRouter::Verdict& v) {
                        seen.push_back({f, v.serial, v.othersOwe});
                    });
    }

    TReplyRouter router{10000};
    std::vector<Seen> seen;
    int a = 0, b = 0, c = 0; // their addresses stand for three connections
};

TEST_F(ReplyRouterTest, AStationsReplyAnswersItsRequestAndASecondReplyAnswersNothing) {
    router.RequestSent(1, {&a});
    feed(&a, InputsReply);
    feed(&a, InputsReply);
    EXPECT_EQ(seen, (std::vector<Seen>{{InputsReply, 1, false}, {InputsReply, 0, false}}));
}

TEST_F(ReplyRouterTest, ALateReplyToTheInputReadDoesNotAnswerTheOutputRead) {
    // Both stations get the InGet (1); a answers it and the OutGet (2) goes
    // out before b's InGet reply arrives.
    router.RequestSent(1, {&a, &b});
    feed(&a, InputsReply);
    router.RequestSent(2, {&a, &b});
    feed(&b, InputsReply);
    feed(&b, OutputsReply);
    feed(&a, OutputsReply);
    EXPECT_EQ(seen, (std::vector<Seen>{{InputsReply, 1, true},
                                       {InputsReply, 1, false},
                                       {OutputsReply, 2, true},
                                       {OutputsReply, 2, false}}));
}

TEST_F(ReplyRouterTest, AReplySentTwiceInOneGoDoesNotAnswerTheRequestSentInBetween) {
    router.RequestSent(1, {&a});
    const QByteArray twice = InputsReply + InputsReply;
    router.Feed(&a, twice.constData(), static_cast<std::size_t>(twice.size()),
                [&](const QByteArray& f, const TReplyRouter::Verdict& v) {
                    seen.push_back({f, v.serial, v.othersOwe});
                    if (v.serial == 1)
                        router.RequestSent(2, {&a}); // the next command goes out at once
                });
    feed(&a, OutputsReply);
    EXPECT_EQ(seen,
              (std::vector<Seen>{
                  {InputsReply, 1, false}, {InputsReply, 0, false}, {OutputsReply, 2, false}}));
}

TEST_F(ReplyRouterTest, BytesOfOneConnectionNeverCompleteAnotherConnectionsFrame) {
    router.RequestSent(1, {&a, &b});
    feed(&a, InputsReply.left(5));
    feed(&b, QByteArray("xx\x03"));
    feed(&b, InputsReply.left(3));
    feed(&a, InputsReply.mid(5));
    feed(&b, InputsReply.mid(3));
    EXPECT_EQ(seen, (std::vector<Seen>{{InputsReply, 1, true}, {InputsReply, 1, false}}));
}

TEST_F(ReplyRouterTest, OnlyConnectionsTheRequestWentToAnswerIt) {
    router.RequestSent(1, {&a});
    feed(&c, InputsReply);
    EXPECT_EQ(seen, (std::vector<Seen>{{InputsReply, 0, false}}));
    EXPECT_EQ(router.Owed(&a), 1);
}

TEST_F(ReplyRouterTest, RequestsWhoseReplyTimeRanOutAreNoLongerWaitedFor) {
    std::uint32_t now = 0xFFFFF000u; // across the wrap of the counter
    toolkit::SetTickClock([&] { return now; });
    // A station that lost the first send of command 1 answers the resend.
    router.RequestSent(1, {&a});
    router.ReplyTimedOut(1);
    router.RequestSent(1, {&a});
    feed(&a, InputsReply);
    // A station that never answered command 2 is back in step for command 3
    // once command 2's reply time has passed, even without a timeout report.
    router.RequestSent(2, {&a, &b});
    feed(&b, OutputsReply);
    now += 10000;
    router.RequestSent(3, {&a});
    feed(&a, OutputsReply);
    EXPECT_EQ(seen,
              (std::vector<Seen>{
                  {InputsReply, 1, false}, {OutputsReply, 2, true}, {OutputsReply, 3, false}}));
}

TEST_F(ReplyRouterTest, OwedRequestsAndBytesWithoutReplyAreBounded) {
    for (int i = 1; i <= 3 * TReplyRouter::MaxOwed; ++i)
        router.RequestSent(static_cast<std::uint64_t>(i), {&a});
    EXPECT_EQ(router.Owed(&a), TReplyRouter::MaxOwed);
    feed(&a, QByteArray(1000, 'x'));
    EXPECT_EQ(router.BytesWithoutReply(&a), 1000);
    feed(&a, InputsReply);
    EXPECT_EQ(router.BytesWithoutReply(&a), 0) << "a reply of its own clears the count";
    feed(&a, QByteArray("\x02\x03"));
    EXPECT_EQ(router.BytesWithoutReply(&a), 0) << "even a malformed one";
}

TEST_F(ReplyRouterTest, AConnectionCanBeForgottenFromInsideItsOwnFrame) {
    router.RequestSent(1, {&a, &b});
    int frames = 0;
    const QByteArray two = InputsReply + InputsReply;
    router.Feed(&a, two.constData(), static_cast<std::size_t>(two.size()),
                [&](const QByteArray&, const TReplyRouter::Verdict&) {
                    ++frames;
                    router.Forget(&a);
                    router.Forget(&b);
                });
    EXPECT_EQ(frames, 1) << "nothing more is said about a forgotten connection";
    EXPECT_EQ(router.ConnectionCount(), 0);
}

TEST(DisplayBudget, DrawsUpToItsBudgetPerTurnAndAlwaysDrawsSmallChunks) {
    TDisplayBudget budget(1000);
    EXPECT_FALSE(budget.TurnOpen());
    EXPECT_EQ(budget.Take(600), 600);
    EXPECT_TRUE(budget.TurnOpen());
    EXPECT_EQ(budget.Take(600), 400);
    EXPECT_EQ(budget.Take(5000), 0);
    EXPECT_EQ(budget.Take(13), 13) << "a reply frame is drawn even past the budget";
    EXPECT_EQ(budget.EndTurn(), 200 + 5000);
    EXPECT_FALSE(budget.TurnOpen());
    EXPECT_EQ(budget.Take(1000), 1000);
    EXPECT_EQ(budget.EndTurn(), 0);
}

} // namespace
