#include "comm/readiness_group.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using sockets::ReadinessGroup;

namespace {

// Socket pairs whose far ends the test writes to.
struct Pairs {
    explicit Pairs(int count) {
        for (int i = 0; i < count; ++i) {
            std::array<int, 2> fds{};
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds.data()), 0);
            mine.push_back(fds[0]);
            theirs.push_back(fds[1]);
        }
    }
    ~Pairs() {
        for (const int fd : mine)
            ::close(fd);
        for (const int fd : theirs)
            ::close(fd);
    }
    std::vector<int> mine, theirs;
};

// One pass of the event loop: every source that is ready now is served once.
void oneTurn() {
    QCoreApplication::eventDispatcher()->processEvents(QEventLoop::AllEvents);
}

} // namespace

TEST(ReadinessGroup, AWakeUpServesABoundedShareAndTheRestComeOnLaterTurns) {
    const auto group = ReadinessGroup::Create();
    ASSERT_TRUE(group);
    const int count = 3 * ReadinessGroup::EventsPerTurn + 5;
    Pairs pairs(count);
    std::vector<int> served(std::size_t(count), 0);
    for (int i = 0; i < count; ++i)
        ASSERT_NE(group->Add(pairs.mine[std::size_t(i)],
                             [&, i](ReadinessGroup::Readiness r) {
                                 EXPECT_TRUE(r.readable);
                                 char byte;
                                 // Taken, so that the member is not ready again.
                                 EXPECT_EQ(::read(pairs.mine[std::size_t(i)], &byte, 1), 1);
                                 ++served[std::size_t(i)];
                             }),
                  0u);
    for (const int fd : pairs.theirs)
        ASSERT_EQ(::write(fd, "x", 1), 1);

    const auto total = [&] {
        int sum = 0;
        for (const int n : served)
            sum += n;
        return sum;
    };
    oneTurn();
    EXPECT_GT(total(), 0);
    EXPECT_LE(total(), ReadinessGroup::EventsPerTurn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return total() == count; }, 5000));
    for (const int n : served)
        EXPECT_EQ(n, 1);
}

TEST(ReadinessGroup, AMemberRemovedDuringABatchIsNotCalledAndWritingIsReportedOnce) {
    const auto group = ReadinessGroup::Create();
    ASSERT_TRUE(group);
    Pairs pairs(2);
    std::vector<std::uint64_t> tokens(2);
    std::vector<int> calls(2, 0);
    for (std::size_t i = 0; i < 2; ++i)
        tokens[i] = group->Add(pairs.mine[i], [&, i](ReadinessGroup::Readiness) {
            ++calls[i];
            // Whichever comes first ends the other's membership.
            group->Remove(tokens[1 - i]);
            group->Remove(tokens[i]);
        });
    for (const int fd : pairs.theirs)
        ASSERT_EQ(::write(fd, "x", 1), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls[0] + calls[1] > 0; }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(calls[0] + calls[1], 1);
    EXPECT_EQ(group->Size(), 0);

    // Asked to, a member hears once that it can write, and then no more
    // until it asks again.
    int writable = 0;
    const std::uint64_t token = group->Add(pairs.theirs[0], [&](ReadinessGroup::Readiness r) {
        if (r.writable)
            ++writable;
    });
    group->WantWrite(token, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return writable == 1; }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(writable, 1);
    group->WantWrite(token, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return writable == 2; }, 5000));
}

// The system hands a closed descriptor's number to the next socket: the old
// membership's token then names nothing, and the new member is served.
TEST(ReadinessGroup, ADescriptorNumberHandedOutAgainBelongsToItsNewMember) {
    const auto group = ReadinessGroup::Create();
    ASSERT_TRUE(group);
    std::array<int, 2> first{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, first.data()), 0);
    int oldCalls = 0;
    const std::uint64_t oldToken =
        group->Add(first[0], [&](ReadinessGroup::Readiness) { ++oldCalls; });
    ASSERT_NE(oldToken, 0u);
    group->Remove(oldToken);
    const int number = first[0];
    ::close(first[0]);
    ::close(first[1]);

    Pairs pairs(1);
    ASSERT_EQ(pairs.mine[0], number) << "the lowest free number comes back";
    int newCalls = 0;
    const std::uint64_t newToken = group->Add(pairs.mine[0], [&](ReadinessGroup::Readiness r) {
        char byte;
        if (r.readable && ::read(pairs.mine[0], &byte, 1) == 1)
            ++newCalls;
    });
    ASSERT_NE(newToken, 0u);
    EXPECT_NE(newToken, oldToken);
    // Stale calls with the old token leave the new member alone.
    group->Remove(oldToken);
    group->WantWrite(oldToken, true);
    EXPECT_EQ(group->Size(), 1);
    ASSERT_EQ(::write(pairs.theirs[0], "x", 1), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return newCalls == 1; }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(oldCalls, 0);
    EXPECT_EQ(newCalls, 1) << "a stale WantWrite must not have added write reports";
}
