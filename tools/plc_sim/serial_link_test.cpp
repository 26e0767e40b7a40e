/*
 * Runs a SerialLink against a pseudo-terminal pair: the test writes server commands to the master
 * end and the link opens the slave path. It covers answering real server commands at 115200 Bd, a
 * missing device with reopening off, and the far end closing with reopening on.
 */
#include "serial_link.h"

#include "plc/command_logic.h"
#include "serial/serial_test_support.h"

#include <QSignalSpy>
#include <QTest>
#include <cstring>
#include <gtest/gtest.h>

namespace plcsim {
namespace {

using serialtest::PtyPair;

// Sends cmd's request down the master end and waits for a complete answer.
int exchange(PtyPair& pty, TCmd& cmd) {
    cmd.BuildRequest();
    pty.received.clear();
    pty.Write(cmd.Request);
    // qWaitFor polls the master end until what came back ends in ETX (0x03), or gives up, and then
    // -2 marks the timeout.
    if (!QTest::qWaitFor([&] {
            pty.ReadAvailable();
            return pty.received.endsWith('\x03');
        }))
        return -2;
    return cmd.ParseReply(pty.received);
}

TEST(SerialLink, StationAnswersOnASerialLine) {
    PtyPair pty;
    SimulatedStation station;
    station.setInputs({true, false, false, true});
    SerialLink link(station);
    QSignalSpy connected(&link, &SerialLink::connected);
    link.start(pty.slavePath(), 115200);
    // openNow runs inside start, so connected has been emitted once by the time start returns.
    ASSERT_EQ(connected.size(), 1);
    EXPECT_TRUE(link.stateText().contains(QStringLiteral("115200")));
    termios t{};
    tcgetattr(pty.slave(), &t);
    // Checks that the rate was really set on the terminal and not only recorded in the text.
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));

    TCmdInGet in;
    EXPECT_EQ(exchange(pty, in), 0);
    EXPECT_EQ(in.States, (std::array<std::int32_t, 4>{1, 0, 0, 1}));

    TCmdOutSet set;
    set.Element = {"Y", 2};
    set.Value = 1;
    EXPECT_EQ(exchange(pty, set), 0);
    EXPECT_EQ(station.outputsText(), u"0010");
}

TEST(SerialLink, MissingDeviceEndsWithoutReopening) {
    SimulatedStation station;
    SerialLink link(station);
    link.setReconnect(false);
    QSignalSpy finished(&link, &SerialLink::finished);
    QSignalSpy notes(&link, &SerialLink::note);
    link.start(QStringLiteral("/dev/brantle-no-such-port"), 19200);
    // finished may already have come from inside start, or arrive later, which wait covers.
    EXPECT_TRUE(finished.size() == 1 || finished.wait());
    ASSERT_FALSE(notes.isEmpty());
    EXPECT_TRUE(
        notes.first().first().toString().contains(QString::fromLocal8Bit(std::strerror(ENOENT))))
        << notes.first().first().toString().toStdString();
    EXPECT_FALSE(link.isConnected());
}

TEST(SerialLink, FarEndClosingDropsTheLineAndRetries) {
    auto pty = std::make_unique<PtyPair>();
    SimulatedStation station;
    SerialLink link(station);
    link.setRetryInterval(20);
    QSignalSpy disconnected(&link, &SerialLink::disconnected);
    link.start(pty->slavePath(), 19200);
    ASSERT_TRUE(link.isConnected());
    // Destroying the pair closes the master end, which the link has to notice on its own.
    pty.reset();
    EXPECT_TRUE(disconnected.wait());
    // With a 20 ms pause the retry timer is still pending right after disconnected.
    EXPECT_TRUE(link.stateText().contains(QStringLiteral("retrying")));
}

} // namespace
} // namespace plcsim
