/*
 * Drives SimulatedStation only through receive(), feeding it request frames as raw bytes and
 * comparing the list of timed Chunks it returns with exact expected bytes. Each case builds a
 * fresh station, sets its inputs and outputs first, then checks the reply, the output bits and how
 * often the inputs were read. The tests cover frames split across calls or mixed with noise, and
 * frames that get no answer and log one warning. They also cover requests answered with an error
 * digit, Faults that delay, split, corrupt or wrap the reply, and the hex and bit parsers.
 */
#include "simulated_station.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace plcsim {

// Lets googletest print a Chunk as its delay and a hex dump when an EXPECT_EQ on chunk lists
// fails, instead of the object's raw bytes.
void PrintTo(const Chunk& c, std::ostream* os) {
    *os << "{" << c.delayMs << " ms: " << HexDump(c.bytes).toStdString() << "}";
}

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so each spaced byte list below
// reads as one frame.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// The frames of the protocol's worked examples, station 1.
const QByteArray kInGetRequest = hex("02 30 31 34 34 30 34 58 30 30 30 30 34 37 03");
const QByteArray kInGetReply1010 = hex("02 30 31 34 34 30 31 30 31 30 42 44 03");
const QByteArray kOutSetY2On = hex("02 30 31 34 35 30 31 59 30 30 30 32 31 37 39 03");
const QByteArray kOutSetReply = hex("02 30 31 34 35 30 46 43 03");

// One request and its expected reply; inputs, outputsBefore and outputsAfter are four '0'/'1'
// characters, where character i stands for element i, as the Y2 and Y0 cases show by which
// character changes.
struct Exchange {
    const char* name;
    const char* inputs;
    const char* outputsBefore;
    QByteArray request;
    QByteArray reply;
    const char* outputsAfter;
    int inputReads; // counted for players that change the inputs between readings
};

TEST(SimulatedStation, AnswersTheWorkedRequestsByteForByte) {
    const Exchange cases[] = {
        {"InGet", "1010", "0000", kInGetRequest, kInGetReply1010, "0000", 1},
        {"OutGet", "0000", "0100", hex("02 30 31 34 34 30 34 59 30 30 30 30 34 38 03"),
         hex("02 30 31 34 34 30 30 31 30 30 42 43 03"), "0100", 0},
        {"OutSet Y2 on", "0000", "0000", kOutSetY2On, kOutSetReply, "0010", 0},
        {"OutSet Y0 off", "0000", "1111", hex("02 30 31 34 35 30 31 59 30 30 30 30 30 37 36 03"),
         kOutSetReply, "0111", 0},
        {"read X1..X2", "1010", "0000", hex("02 30 31 34 34 30 32 58 30 30 30 31 34 36 03"),
         hex("02 30 31 34 34 30 30 31 35 43 03"), "0000", 1},
    };
    for (const Exchange& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedStation station;
        station.setInputs(*ParseBits(QString::fromLatin1(c.inputs)));
        // outputsBefore[i] sets output i, so "0100" switches on only output 1 before the request.
        for (int i = 0; i < 4; ++i)
            station.setOutput(i, c.outputsBefore[i] == '1');
        // Every valid request in this table is answered at once, in a single chunk with delay 0.
        EXPECT_EQ(station.receive(c.request), (QList<Chunk>{{0, c.reply}}));
        EXPECT_EQ(station.outputsText(), QString::fromLatin1(c.outputsAfter));
        // Only the cases that read X count an input read; reading or setting outputs leaves the
        // counter at 0.
        EXPECT_EQ(station.inputReads(), c.inputReads);
    }
}

TEST(SimulatedStation, AssemblesRequestsFromPiecesAndNoise) {
    SimulatedStation station;
    station.setInputs({true, false, true, false});
    // Noise before the frame and a half frame cut short by a new STX.
    EXPECT_TRUE(station.receive(hex("41 42 03 02 30 31")).isEmpty());
    // The STX of this piece starts the frame over and drops the half frame left by the noise; the
    // pieces of 1, 4 and 9 bytes then stay unanswered until the 15th byte, the closing ETX,
    // arrives.
    EXPECT_TRUE(station.receive(kInGetRequest.left(1)).isEmpty());
    EXPECT_TRUE(station.receive(kInGetRequest.mid(1, 4)).isEmpty());
    EXPECT_TRUE(station.receive(kInGetRequest.mid(5, 9)).isEmpty());
    EXPECT_EQ(station.receive(kInGetRequest.mid(14)), (QList<Chunk>{{0, kInGetReply1010}}));

    // Two requests in one piece are both answered, in order.
    EXPECT_EQ(station.receive(kInGetRequest + kOutSetY2On),
              (QList<Chunk>{{0, kInGetReply1010}, {0, kOutSetReply}}));
}

TEST(SimulatedStation, LowerCaseChecksumAndOtherStationNumbers) {
    // A station built with 3 answers frames addressed to 3 and puts 3 into its reply.
    SimulatedStation station(3);
    station.setOutput(1, true);
    // OutGet for station 3; its checksum 4A written in lower case.
    const QByteArray request = hex("02 30 33 34 34 30 34 59 30 30 30 30 34 61 03");
    const QList<Chunk> out = station.receive(request);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].bytes, hex("02 30 33 34 34 30 30 31 30 30 42 45 03"));
}

TEST(SimulatedStation, FramesItCannotTrustGetNoAnswer) {
    struct Case {
        const char* name;
        QByteArray frame;
    };
    // badSum keeps the frame but alters the second checksum digit at index 14 (index 15 is the
    // ETX), and badDigit puts a non-hex letter into the first digit at index 13.
    QByteArray badSum = kOutSetY2On;
    badSum[14] = '8';
    QByteArray badDigit = kOutSetY2On;
    badDigit[13] = 'G';
    // The "never ends" frame carries kMaxFrame bytes between STX and ETX and must be refused like
    // the others, with a single warning.
    const Case cases[] = {
        {"checksum one off", badSum},
        {"checksum not hex", badDigit},
        {"station 2", hex("02 30 32 34 35 30 31 59 30 30 30 32 31 37 41 03")},
        {"station not hex", hex("02 5A 31 34 35 30 31 59 30 30 30 32 31 41 33 03")},
        {"too short", hex("02 30 31 03")},
        {"never ends",
         QByteArray(1, 0x02) + QByteArray(SimulatedStation::kMaxFrame, '0') + QByteArray(1, 0x03)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedStation station;
        QStringList warnings;
        // Only warnings are collected: each untrusted frame must cause exactly one, no reply and
        // no change of outputs.
        station.onLog = [&](const QString& text, bool warning) {
            if (warning)
                warnings << text;
        };
        EXPECT_TRUE(station.receive(c.frame).isEmpty());
        EXPECT_EQ(station.outputsText(), u"0000");
        EXPECT_EQ(warnings.size(), 1) << warnings.join(u'|').toStdString();
    }
}

TEST(SimulatedStation, AddressedButImpossibleRequestsGetAnErrorDigit) {
    struct Case {
        const char* name;
        const char* body; // between STX and checksum
        int code;
        int error;
    };
    const Case cases[] = {
        {"unknown command 46", "014604X0000", 0x46, ErrUnknownCommand},
        {"read past X3", "014404X0001", 0x44, ErrBadElement},
        {"read of Z", "014401Z0000", 0x44, ErrBadElement},
        {"count 0", "014400X0000", 0x44, ErrBadElement},
        {"set an input", "014501X00021", 0x45, ErrBadElement},
        {"set Y4", "014501Y00041", 0x45, ErrBadElement},
        {"set with data 2", "014501Y00022", 0x45, ErrMalformed},
        {"set without data", "014501Y0002", 0x45, ErrMalformed},
        {"read with data", "014404X00001", 0x44, ErrMalformed},
        {"count not hex", "01440GX0000", 0x44, ErrMalformed},
        {"number not decimal", "014404X00A0", 0x44, ErrMalformed},
        {"header only", "0144", 0x44, ErrMalformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds a frame with a correct checksum so that only the body is wrong: the low byte of
        // the sum of all bytes from STX through the body, as two upper-case hex digits, then ETX.
        // For "0144" the sum is 2 + 48 + 49 + 52 + 52 = 203 = 0xCB, so the frame ends in "CB" and
        // 0x03.
        QByteArray frame = QByteArray(1, 0x02) + c.body;
        unsigned sum = 0;
        for (char ch : frame)
            sum += static_cast<unsigned char>(ch);
        frame += QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0') + '\x03';

        SimulatedStation station;
        const QList<Chunk> out = station.receive(frame);
        ASSERT_EQ(out.size(), 1);
        // Each impossible request still gets one reply for station 1, carrying the command code,
        // the error digit and no data, and it switches nothing.
        EXPECT_EQ(out[0].bytes, SimulatedStation::buildReply(1, c.code, c.error, {}));
        EXPECT_EQ(station.outputsText(), u"0000");
    }
}

TEST(SimulatedStation, MisbehavesAsAsked) {
    const QByteArray r = kInGetReply1010;
    struct Case {
        const char* name;
        Faults faults;
        QList<Chunk> expected;
    };
    Faults silent;
    silent.silent = true;
    Faults late;
    late.replyDelayMs = 300;
    Faults badSum;
    badSum.badChecksum = true;
    Faults refuse;
    refuse.errorCode = 5;
    // The 13-byte reply cut into 4-byte pieces gives 4, 4, 4 and 1 bytes; the first piece goes
    // after replyDelayMs (0 here), each later one splitDelayMs after the one before.
    Faults split;
    split.splitSize = 4;
    split.splitDelayMs = 20;
    Faults stray;
    stray.strayBefore = "AB";
    stray.strayAfter = hex("58 03");
    // Combines every fault: the stray bytes are added before splitting, so 2 + 13 + 2 = 17 bytes
    // go out as 8, 8 and 1, the first after 100 ms and the others 7 ms apart.
    Faults all = stray;
    all.replyDelayMs = 100;
    all.splitSize = 8;
    all.splitDelayMs = 7;
    all.badChecksum = true;
    // Differs from the good reply only in its last checksum digit.
    const QByteArray rBad = hex("02 30 31 34 34 30 31 30 31 30 42 45 03");
    const QByteArray allWire = "AB" + rBad + hex("58 03");

    const Case cases[] = {
        {"silent", silent, {}},
        {"late", late, {{300, r}}},
        {"bad checksum", badSum, {{0, rBad}}},
        {"error 5", refuse, {{0, hex("02 30 31 34 34 35 30 30 03")}}},
        {"split", split, {{0, r.mid(0, 4)}, {20, r.mid(4, 4)}, {20, r.mid(8, 4)}, {20, r.mid(12)}}},
        {"stray", stray, {{0, "AB" + r + hex("58 03")}}},
        {"all at once",
         all,
         {{100, allWire.mid(0, 8)}, {7, allWire.mid(8, 8)}, {7, allWire.mid(16)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedStation station;
        station.setInputs({true, false, true, false});
        station.faults() = c.faults;
        // Every case sets at least one fault, so any() must report it.
        EXPECT_TRUE(station.faults().any());
        EXPECT_EQ(station.receive(kInGetRequest), c.expected);
    }
}

TEST(SimulatedStation, SilentStationStillSwitchesRefusingOneDoesNot) {
    SimulatedStation station;
    station.faults().silent = true;
    // A silent station still applies the set and only withholds the reply; a forced error code
    // does answer but leaves output 2 off.
    EXPECT_TRUE(station.receive(kOutSetY2On).isEmpty());
    EXPECT_TRUE(station.output(2));

    SimulatedStation refusing;
    refusing.faults().errorCode = 1;
    EXPECT_EQ(refusing.receive(kOutSetY2On).size(), 1);
    EXPECT_FALSE(refusing.output(2));
}

TEST(SimulatedStation, ForgetsHalfFrameOnReset) {
    SimulatedStation station;
    station.receive(kInGetRequest.left(8));
    // After the reset the remaining 7 bytes start no frame and are ignored; only a whole new
    // request is answered.
    station.resetReceiver();
    EXPECT_TRUE(station.receive(kInGetRequest.mid(8)).isEmpty());
    EXPECT_EQ(station.receive(kInGetRequest).size(), 1);
}

TEST(SimulatedStation, ParsesHexAndBits) {
    // Separators may be spaces or commas, and digits may be of either case; empty text, an odd
    // digit count, non-hex or non-Latin characters give no value. ParseBits accepts exactly four
    // '0' or '1' characters.
    EXPECT_EQ(ParseHexBytes(QStringLiteral("41 42,03")), hex("41 42 03"));
    EXPECT_EQ(ParseHexBytes(QStringLiteral("0a0B")), hex("0a 0b"));
    for (const char* bad : {"", "4", "41 4", "4G", "41 é"})
        EXPECT_FALSE(ParseHexBytes(QString::fromUtf8(bad))) << bad;
    EXPECT_EQ(ParseBits(QStringLiteral("0110")), (std::array<bool, 4>{false, true, true, false}));
    for (const char* bad : {"", "101", "10101", "1012"})
        EXPECT_FALSE(ParseBits(QString::fromLatin1(bad))) << bad;
}

} // namespace
} // namespace plcsim
