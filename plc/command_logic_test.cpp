/*
 * Tests PLC command frames against fixed byte sequences. It covers request building for the three
 * commands, the element and hex writers, the cut at TFrameBuffer's capacity, the 1-based reply
 * readers, the checksum check and the judgement of whole replies. Expected frames are written as
 * spaced hex and compared in hex form, so a mismatch prints bytes that can be read. The helpers
 * make and statesOf let the tables name a command kind and reach the States of either read command
 * without knowing which one it is.
 */
#include "plc/command_logic.h"

#include "toolkit/errors.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <limits>
#include <memory>

namespace {

// Frames are written as spaced hex bytes, the way a line analyser shows them.
QByteArray hex(const char* spaced) {
    // fromHex skips characters that are not hex digits, so the spaces between byte pairs are
    // simply dropped.
    return QByteArray::fromHex(QByteArray(spaced));
}

// A reply body closed with its checksum and ETX. The sum is computed here
// independently of ChecksumOk so a wrong position in either shows up.
QByteArray closed(const QByteArray& body, bool lowerCase = false) {
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    // QByteArray::number with base 16 gives lower-case digits without padding; rightJustified
    // turns a sum such as 0xC into "0c" before the case is chosen.
    QByteArray digits = QByteArray::number(sum & 0xFF, 16).rightJustified(2, '0');
    digits = lowerCase ? digits.toLower() : digits.toUpper();
    return body + digits + '\x03';
}

enum class Kind { InGet, OutGet, OutSet };

std::unique_ptr<TCmd> make(Kind kind) {
    switch (kind) {
    case Kind::InGet:
        return std::make_unique<TCmdInGet>();
    case Kind::OutGet:
        return std::make_unique<TCmdOutGet>();
    case Kind::OutSet:
        return std::make_unique<TCmdOutSet>();
    }
    // Reached only for a value outside the three kinds.
    return nullptr;
}

// Gives null for OutSet, so the reply test checks states only for the two read commands.
const std::array<std::int32_t, 4>* statesOf(const TCmd& cmd) {
    if (auto* in = dynamic_cast<const TCmdInGet*>(&cmd))
        return &in->States;
    if (auto* out = dynamic_cast<const TCmdOutGet*>(&cmd))
        return &out->States;
    return nullptr;
}

// --- Requests ------------------------------------------------------------------

struct RequestCase {
    const char* name;
    // A factory rather than a command, so each case builds a fresh command with default fields.
    std::function<std::unique_ptr<TCmd>()> make;
    const char* frame;
};

std::unique_ptr<TCmd> outSet(const char* letter, int number, int value) {
    auto cmd = std::make_unique<TCmdOutSet>();
    cmd->Element = TFaElement{QByteArray(letter), number};
    cmd->Value = value;
    return cmd;
}

// "OutSet Y2 value 7" expects the same frame as value 1, because BuildRequest sends 1 for any
// non-zero Value.
TEST(CommandRequest, BuildsTheFramesOfTheStationManual) {
    const RequestCase cases[] = {
        {"InGet", [] { return make(Kind::InGet); }, "02 30 31 34 34 30 34 58 30 30 30 30 34 37 03"},
        {"OutGet", [] { return make(Kind::OutGet); },
         "02 30 31 34 34 30 34 59 30 30 30 30 34 38 03"},
        {"OutSet Y2 on", [] { return outSet("Y", 2, 1); },
         "02 30 31 34 35 30 31 59 30 30 30 32 31 37 39 03"},
        {"OutSet Y0 off", [] { return outSet("Y", 0, 0); },
         "02 30 31 34 35 30 31 59 30 30 30 30 30 37 36 03"},
        // Any non-zero value switches on.
        {"OutSet Y2 value 7", [] { return outSet("Y", 2, 7); },
         "02 30 31 34 35 30 31 59 30 30 30 32 31 37 39 03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = c.make();
        cmd->BuildRequest();
        // Both sides are compared as spaced hex, so a failure shows the differing bytes.
        EXPECT_EQ(cmd->Request.toHex(' '), hex(c.frame).toHex(' '));
    }
}

TEST(CommandRequest, IsRebuiltFromTheCurrentFields) {
    TCmdOutSet cmd;
    cmd.Element = {"Y", 2};
    cmd.Value = 1;
    cmd.BuildRequest();
    cmd.Element.Number = 0;
    cmd.Value = 0;
    // The second build must equal a freshly built Y0-off frame, which proves that nothing from the
    // Y2-on build remains.
    cmd.BuildRequest();
    EXPECT_EQ(cmd.Request, hex("02 30 31 34 35 30 31 59 30 30 30 30 30 37 36 03"));

    // Only the low byte of the station goes on the wire.
    TCmdInGet in;
    // PutHexByte masks to the low byte, so 0x1A5 goes out as "A5" and the frame keeps the usual 15
    // bytes.
    in.Station = 0x1A5;
    in.BuildRequest();
    EXPECT_EQ(in.Request.mid(1, 2), "A5");
    EXPECT_EQ(in.Request.size(), 15);
}

TEST(CommandRequest, MalformedElementLeavesThePreviousRequest) {
    TCmdOutSet cmd;
    cmd.Element = {"Y", 1};
    cmd.BuildRequest();
    const QByteArray good = cmd.Request;
    cmd.Element = {"Q", 1};
    // PutElement throws before BuildRequest assigns Request, so the frame from the earlier good
    // build survives.
    EXPECT_THROW(cmd.BuildRequest(), toolkit::EAssertionFailed);
    EXPECT_EQ(cmd.Request, good);
}

// A new command must have the station, code and cleared result fields that the command cycle reads
// before anything else sets them.
TEST(CommandRequest, NewCommandsStartAsTheCycleExpects) {
    const struct {
        Kind kind;
        const char* name;
        int code;
    } cases[] = {{Kind::InGet, "InGet", 0x44},
                 {Kind::OutGet, "OutGet", 0x44},
                 {Kind::OutSet, "OutSet", 0x45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = make(c.kind);
        EXPECT_EQ(cmd->GetName(), QString::fromLatin1(c.name));
        EXPECT_EQ(cmd->Station, 1);
        EXPECT_EQ(cmd->Code, c.code);
        EXPECT_FALSE(cmd->Success);
        EXPECT_TRUE(cmd->Request.isEmpty());
        EXPECT_EQ(cmd->Failure, TCmdFailure::None);
    }
}

TEST(CommandRequest, ARefusedReplyNamesItsFault) {
    // A reply is STX, station, code, error digit, data, checksum, ETX; the
    // checksum is recomputed so that only the fault under test remains.
    const auto frame = [](QByteArray body) {
        TFrameBuffer f;
        PutByte(f, 0x02);
        for (char c : body)
            PutByte(f, std::uint8_t(c));
        PutChecksum(f);
        PutByte(f, 0x03);
        return f.ToByteArray();
    };
    struct Case {
        const char* name;
        QByteArray reply;
        TCmdFailure failure;
        int detail;
    } cases[] = {
        {"bad checksum",
         QByteArray("\x02"
                    "01440101000\x03"),
         TCmdFailure::BadChecksum, 0},
        {"error digit 3", frame("014430000"), TCmdFailure::ErrorDigit, 3},
        {"error digit not hex", frame("0144G0000"), TCmdFailure::ErrorDigit, -1},
        {"another station", frame("024400000"), TCmdFailure::BadReply, 0},
        {"too few states", frame("01440"), TCmdFailure::BadReply, 0},
    };
    // "too few states" passes the header checks, but its nine bytes are short of the 7 - 1 + 4 + 3
    // = 13 that parseStates requires. The non-hex error digit 'G' reads as -1 and is reported as
    // that detail.
    for (const auto& c : cases) {
        TCmdInGet cmd;
        EXPECT_EQ(cmd.ParseReply(c.reply), -1) << c.name;
        EXPECT_EQ(cmd.Failure, c.failure) << c.name;
        EXPECT_EQ(cmd.FailureDetail, c.detail) << c.name;
    }
    // Four zero states after a zero error digit are accepted and leave Failure at None.
    TCmdInGet ok;
    EXPECT_EQ(ok.ParseReply(frame("014400000")), 0);
    EXPECT_EQ(ok.Failure, TCmdFailure::None);
}

// --- Elements ------------------------------------------------------------------

TEST(PutElement, WritesLetterAndFourZeroFilledDigits) {
    const struct {
        const char* letter;
        int number;
        const char* text;
    } cases[] = {{"Y", 0, "Y0000"},
                 {"Y", 7, "Y0007"},
                 {"X", 42, "X0042"},
                 {"X", 123, "X0123"},
                 {"Y", 9999, "Y9999"}};
    // For 42 the divisors 1000, 100, 10 and 1 give 0, 0, 4 and 2, so the output is "X0042".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TFrameBuffer frame;
        PutElement(frame, TFaElement{QByteArray(c.letter), c.number});
        EXPECT_EQ(frame.ToByteArray(), QByteArray(c.text));
    }
}

// The asserts run in the order length, letter, number. So "Z" with -1 reports the letter check,
// 239, and a one-byte NUL passes the length check only to fail the letter check. Lower-case "x" is
// refused.
TEST(PutElement, RejectsMalformedElementsWithFixedLines) {
    const struct {
        QByteArray letter;
        int number;
        int line;
    } cases[] = {
        {"", 0, 238},   {"XY", 0, 238},    {QByteArray("\0", 1), 0, 239},
        {"Z", 0, 239},  {"x", 0, 239},     {"Z", -1, 239},
        {"Y", -1, 240}, {"X", 10000, 240}, {"Y", std::numeric_limits<std::int32_t>::min(), 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.letter.toHex().constData() << " " << c.number);
        TFrameBuffer frame;
        try {
            PutElement(frame, TFaElement{c.letter, c.number});
            ADD_FAILURE() << "no assertion failure";
        } catch (const toolkit::EAssertionFailed& e) {
            EXPECT_STREQ(e.unit(), "CommandLogic");
            EXPECT_EQ(e.line(), c.line);
            EXPECT_TRUE(QByteArray(e.what()).startsWith("Assertion failure")) << e.what();
        }
        // The checks come before any byte is written.
        EXPECT_EQ(frame.Length, 0);
    }
}

// --- Frame writers ---------------------------------------------------------------

TEST(FrameWriter, HexWritersUseTheLowBitsUpperCase) {
    TFrameBuffer frame;
    // Only the low four bits count, so 0xAB gives 'B' and -1 gives 'F'.
    PutHexDigit(frame, 0xAB);
    PutHexDigit(frame, -1);
    // 0x1C5 is cut to C5, and 0x0F keeps its leading zero as "0F".
    PutHexByte(frame, 0x1C5);
    PutHexByte(frame, 0x0F);
    EXPECT_EQ(frame.ToByteArray(), "BFC50F");
}

TEST(FrameWriter, ChecksumCoversEveryByteWrittenModulo256) {
    TFrameBuffer frame;
    PutByte(frame, 0xFF);
    PutByte(frame, 0x80);
    PutByte(frame, 0x83);
    PutChecksum(frame); // 0x202 -> 02
    EXPECT_EQ(frame.ToByteArray().mid(3), "02");
}

class FullFrame : public testing::Test {
protected:
    // Fills all but one byte, so the next single write lands in the last slot.
    void SetUp() override {
        for (qsizetype i = 0; i < FrameCapacity - 1; ++i)
            PutByte(frame, 'a');
    }
    TFrameBuffer frame;
};

TEST_F(FullFrame, DropsBytesPastTheCapacity) {
    PutHexByte(frame, 0x4D); // only the high digit fits
    ASSERT_EQ(frame.Length, FrameCapacity);
    EXPECT_EQ(frame.Bytes[FrameCapacity - 1], '4');

    // Every writer ends in PutByte, so the byte, digit, checksum and a valid element are all
    // dropped and the last stored byte stays '4'.
    PutByte(frame, 'z');
    PutHexDigit(frame, 1);
    PutChecksum(frame);
    PutElement(frame, {"Y", 1});
    EXPECT_EQ(frame.Length, FrameCapacity);
    EXPECT_EQ(frame.Bytes[FrameCapacity - 1], '4');
    EXPECT_EQ(frame.ToByteArray().size(), FrameCapacity);
}

// Length is FrameCapacity - 1 here, which is still below the capacity, so this byte is stored.
TEST_F(FullFrame, StoresTheLastByteThatFits) {
    PutByte(frame, 'z');
    EXPECT_EQ(frame.Length, FrameCapacity);
    EXPECT_EQ(frame.ToByteArray().back(), 'z');
}

// --- Readers -------------------------------------------------------------------

using Reader = int (*)(const QByteArray&, qsizetype&);

// Position 0 is refused because positions start at 1. For "07" at position 2, GetHexByte reads '7'
// into its copy of pos and then runs out, so the caller's pos stays at 2.
TEST(ReplyReader, ReadsAtOneBasedPositionsAndAdvancesOnlyOnSuccess) {
    // clang-format off
    const struct {
        const char* what;
        Reader read;
        QByteArray text;
        qsizetype pos;
        int result;
        qsizetype after;
    } cases[] = {
        {"byte first", GetByte, "AB", 1, 'A', 2},
        {"byte last", GetByte, "AB", 2, 'B', 3},
        {"byte beyond", GetByte, "AB", 3, -1, 3},
        {"byte before start", GetByte, "AB", 0, -1, 0},
        {"byte high bit", GetByte, "\xFF", 1, 0xFF, 2},
        {"byte zero", GetByte, QByteArray("\0", 1), 1, 0, 2},
        {"digit upper", GetHexDigit, "xF", 2, 15, 3},
        {"digit lower", GetHexDigit, "a", 1, 10, 2},
        {"digit invalid", GetHexDigit, "g", 1, -1, 1},
        {"digit ETX", GetHexDigit, "\x03", 1, -1, 1},
        {"digit beyond", GetHexDigit, "1", 2, -1, 2},
        {"hex byte", GetHexByte, "\x02" "7f", 2, 0x7F, 4},
        {"hex byte max", GetHexByte, "FF", 1, 255, 3},
        {"hex byte bad second", GetHexByte, "7g", 1, -1, 1},
        {"hex byte bad first", GetHexByte, "g7", 1, -1, 1},
        {"hex byte one digit left", GetHexByte, "07", 2, -1, 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qsizetype pos = c.pos;
        EXPECT_EQ(c.read(c.text, pos), c.result);
        EXPECT_EQ(pos, c.after);
    }
}

// '/' and ':' bracket the decimal digits, '@' and 'G' the upper-case letters, and '`' and 'g' the
// lower-case ones. Bytes above 0x7F are refused as well.
TEST(HexDigits, ConvertBothWaysAtTheRangeEdges) {
    const struct {
        char c;
        int value;
    } values[] = {{'0', 0},  {'9', 9},   {'A', 10},    {'F', 15},   {'a', 10}, {'f', 15},
                  {'/', -1}, {':', -1},  {'@', -1},    {'G', -1},   {'`', -1}, {'g', -1},
                  {' ', -1}, {'\0', -1}, {'\xB0', -1}, {'\xC1', -1}};
    for (const auto& v : values)
        EXPECT_EQ(HexValue(v.c), v.value) << "char code " << int(static_cast<unsigned char>(v.c));

    const struct {
        int v;
        char c;
    } chars[] = {{0, '0'}, {9, '9'}, {10, 'A'}, {15, 'F'}, {16, '0'}, {0x1234, '4'}, {-1, 'F'}};
    for (const auto& c : chars)
        EXPECT_EQ(HexChar(c.v), c.c) << c.v;
}

// ChecksumOk sums every character except the last three. With STX and "ABCD" that is 2 + 65 + 66 +
// 67 + 68 = 268, so the field must be 0C. With STX and two 0xF0 bytes before "AB" it is 613, so
// the field is 65.
TEST(ChecksumOk, NeedsEightCharactersAndAMatchingField) {
    // clang-format off
    const struct {
        const char* what;
        QByteArray text;
        bool ok;
    } cases[] = {
        // Seven characters whose field would match: the length test comes first.
        {"seven characters", "\x02" "ABC" "C8" "\x03", false},
        {"eight characters", "\x02" "ABCD" "0C" "\x03", true},
        {"lower-case field", "\x02" "ABCD" "0c" "\x03", true},
        {"wrong sum", "\x02" "ABCD" "0D" "\x03", false},
        {"non-hex field", "\x02" "ABCD" "0G" "\x03", false},
        {"high bytes", "\x02" "\xF0\xF0" "AB" "65" "\x03", true},
        {"empty", "", false},
        {"OutSet reply", hex("02 30 31 34 35 30 46 43 03"), true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChecksumOk(c.text), c.ok);
    }
}

// --- Replies -------------------------------------------------------------------

struct ReplyCase {
    const char* what;
    Kind kind;
    QByteArray reply;
    int result;
    // An array that is not checked for OutSet or for failing cases, so those cases leave it empty.
    std::array<std::int32_t, 4> states; // checked only for reads that succeed
};

class ParseReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(ParseReply, JudgesTheReply) {
    const ReplyCase& c = GetParam();
    auto cmd = make(c.kind);
    // The call goes through the virtual ParseReply, so each kind applies its own judgement to the
    // same bytes.
    EXPECT_EQ(cmd->ParseReply(c.reply), c.result);
    const auto* states = statesOf(*cmd);
    if (states && c.result == 0) {
        EXPECT_EQ(*states, c.states);
    }
}

// Both read commands use code 0x44, so one read reply serves InGet and OutGet. The OutSet reply
// fails a read at the code comparison, before the data length is ever checked.
const QByteArray InGetReply = hex("02 30 31 34 34 30 31 30 31 30 42 44 03");
const QByteArray OutSetReply = hex("02 30 31 34 35 30 46 43 03");

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseReply,
    testing::Values(
        ReplyCase{"InGet reply", Kind::InGet, InGetReply, 0, {1, 0, 1, 0}},
        ReplyCase{"read reply to OutGet", Kind::OutGet, InGetReply, 0, {1, 0, 1, 0}},
        ReplyCase{"OutSet reply", Kind::OutSet, OutSetReply, 0, {}},
        ReplyCase{"lower-case checksum", Kind::InGet, hex("02 30 31 34 34 30 31 30 31 30 62 64 03"),
                  0, {1, 0, 1, 0}},
        ReplyCase{"data 1 0 F 0", Kind::OutGet, closed("\x02" "01440" "10F0"), 0, {1, 0, 15, 0}},
        ReplyCase{"lower-case data", Kind::InGet, closed("\x02" "01440" "a0c0"), 0, {10, 0, 12, 0}},
        ReplyCase{"extra data ignored", Kind::InGet, closed("\x02" "01440" "0001" "ZZ"), 0,
                  {0, 0, 0, 1}},
        // Fewer digits than asked for: the checksum must not be read as states.
        ReplyCase{"two data digits", Kind::InGet, closed("\x02" "01440" "11"), -1, {}},
        ReplyCase{"three data digits", Kind::OutGet, closed("\x02" "01440" "101"), -1, {}},
        ReplyCase{"one data digit", Kind::InGet, closed("\x02" "01440" "1"), -1, {}},
        ReplyCase{"no data", Kind::OutGet, closed("\x02" "01440"), -1, {}},
        ReplyCase{"non-hex data", Kind::InGet, closed("\x02" "01440" "10x0"), -1, {}},
        ReplyCase{"set reply to read", Kind::InGet, OutSetReply, -1, {}},
        ReplyCase{"set reply to OutGet", Kind::OutGet, OutSetReply, -1, {}},
        ReplyCase{"read reply to set", Kind::OutSet, InGetReply, -1, {}},
        ReplyCase{"error digit 1", Kind::OutSet, closed("\x02" "01451"), -1, {}},
        ReplyCase{"error digit on read", Kind::InGet, closed("\x02" "01441" "0000"), -1, {}},
        ReplyCase{"non-hex error digit", Kind::OutSet, closed("\x02" "0145!"), -1, {}},
        ReplyCase{"other station", Kind::OutSet, closed("\x02" "02450"), -1, {}},
        ReplyCase{"missing STX", Kind::OutSet, closed("\x01" "01450"), -1, {}},
        ReplyCase{"bad checksum", Kind::OutSet, hex("02 30 31 34 35 30 46 44 03"), -1, {}},
        ReplyCase{"seven characters", Kind::OutSet, closed("\x02" "014"), -1, {}},
        ReplyCase{"empty", Kind::InGet, QByteArray(), -1, {}}),
    [](const testing::TestParamInfo<ReplyCase>& info) {
        // Parameter names may hold only letters, digits and underscores, so the spaces and other
        // signs in the case text become '_'.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });
// clang-format on

TEST(ParseReplyStation, ComparesWithTheWholeStationNumber) {
    // A station above 255 cannot be answered: the reply carries only one byte.
    TCmdOutSet cmd;
    // The station is compared whole with the reply's single byte, so 0x101 never matches.
    cmd.Station = 0x101;
    EXPECT_EQ(cmd.ParseReply(OutSetReply), -1);
    cmd.Station = 0xA5;
    // The reply's station digits are read in either case, so "A5" and "a5" both equal 0xA5.
    EXPECT_EQ(cmd.ParseReply(closed("\x02"
                                    "A5450")),
              0);
    EXPECT_EQ(cmd.ParseReply(closed("\x02"
                                    "a5450")),
              0);
}

} // namespace
