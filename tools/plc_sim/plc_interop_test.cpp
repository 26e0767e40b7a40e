// The simulator and the server's command classes are written independently;
// here they must understand each other.

#include "plc/command_logic.h"
#include "simulated_station.h"

#include <gtest/gtest.h>

namespace plcsim {
namespace {

// Builds the server command's request, feeds it to the station and joins all the answer pieces,
// ignoring the delays they ask for.
QByteArray answerTo(SimulatedStation& station, TCmd& cmd) {
    cmd.BuildRequest();
    const QList<Chunk> out = station.receive(cmd.Request);
    QByteArray wire;
    for (const Chunk& c : out)
        wire += c.bytes;
    return wire;
}

TEST(PlcInterop, ServerCommandsAcceptTheSimulatorsAnswers) {
    SimulatedStation station;
    // X0..X3 = 0, 1, 1, 1, which TCmdInGet must read back below.
    station.setInputs({false, true, true, true});

    TCmdOutSet set;
    set.Element = {"Y", 3};
    set.Value = 1;
    EXPECT_EQ(set.ParseReply(answerTo(station, set)), 0);
    // Setting Y3 leaves outputs "0001", written from Y0 to Y3.
    EXPECT_EQ(station.outputsText(), u"0001");

    TCmdInGet in;
    EXPECT_EQ(in.ParseReply(answerTo(station, in)), 0);
    EXPECT_EQ(in.States, (std::array<std::int32_t, 4>{0, 1, 1, 1}));

    TCmdOutGet out;
    EXPECT_EQ(out.ParseReply(answerTo(station, out)), 0);
    // The Y3 set earlier is still on and is read back through the server's own TCmdOutGet.
    EXPECT_EQ(out.States, (std::array<std::int32_t, 4>{0, 0, 0, 1}));
}

TEST(PlcInterop, ServerRejectsTheMisbehavingAnswers) {
    for (const bool badChecksum : {true, false}) {
        SCOPED_TRACE(badChecksum ? "bad checksum" : "error digit");
        SimulatedStation station;
        station.faults().badChecksum = badChecksum;
        // Two cases: a wrong checksum with no error digit, and a well-formed answer carrying error
        // digit 2; each must give -1.
        station.faults().errorCode = badChecksum ? 0 : 2;
        TCmdOutSet set;
        set.Element = {"Y", 0};
        set.Value = 1;
        const QByteArray answer = answerTo(station, set);
        // The answer must not be empty, so the -1 comes from its contents and not from a missing
        // reply.
        ASSERT_FALSE(answer.isEmpty());
        EXPECT_EQ(set.ParseReply(answer), -1);
    }
}

} // namespace
} // namespace plcsim
