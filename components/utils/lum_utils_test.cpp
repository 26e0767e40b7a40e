/*
 * GoogleTest checks for the display-free helpers declared in lum_utils.h: tick arithmetic, hex
 * text, booleans, the settings-text scanners, time and positional formatting, colours and error
 * texts. Most tests walk a table of inputs and expected results, streaming the input into the
 * failure message so that a failing row can be found. The FormatTimeSpan tests share a fixture
 * that pins the time separator to ':' before each test and hands it back to the locale afterwards.
 * A single value-parameterised test body, instantiated four times, covers ParseToken.
 */
#include "utils/lum_utils.h"

#include <gtest/gtest.h>

#include <QObject>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

namespace {

// --- Ticks -------------------------------------------------------------------

struct TicksCase {
    // start and now are raw tick readings, period is in ms, and elapsed is the result TicksElapsed
    // must give.
    std::uint32_t start, period, now;
    bool elapsed;
};

// Worked rows: from start 0xFFFFFF00 the counter needs 256 ticks to wrap to 0, then 128 more, so
// 384 ms lie between; that is not more than 512 but is more than 383. Reaching now 0 after exactly
// 0x100 ticks equals the period, and only "more than" counts. Readings that fall before start
// without a wrap are expected to count as elapsed.
TEST(TicksElapsed, HandlesWrapAndBackwardCounter) {
    const TicksCase cases[] = {
        {0xFFFFFF00u, 512, 128, false},       // wrapped: 384 ms lie between
        {0xFFFFFF00u, 383, 128, true},        // wrapped: 384 > 383
        {0xFFFFFF00u, 0x100, 0, false},       // exactly the period
        {0x100, 10, 0x50, true},              // the counter went backwards
        {0x7FFFFFFFu, 0xFFFFFFF0u, 5, true},  // backwards, not a wrap: start below half
        {0xF0000000u, 10, 0xE0000000u, true}, // backwards within the upper half
        {0, 10, 10, false},
        {0, 10, 11, true},
        {5, 0, 5, false},
        {0x80000000u, 0xFFFFFFFEu, 0x7FFFFFFFu, true},
    };
    // std::hex prints the tick values in the same base as the table.
    for (const auto& c : cases)
        EXPECT_EQ(TicksElapsed(c.start, c.period, c.now), c.elapsed)
            << std::hex << "start " << c.start << " period " << c.period << " now " << c.now;
}

// 0x70000000 - 0x70000001 is -1, which wraps to 0xFFFFFFFF; 0xF0000000 - 0x70000001 gives
// 0x7FFFFFFF with no wrap.
TEST(SubWrap, WrapsModulo2To32) {
    std::uint32_t a = 0x70000000u;
    SubWrap(a, 0x70000001u);
    EXPECT_EQ(a, 0xFFFFFFFFu);
    a = 0xF0000000u;
    SubWrap(a, 0x70000001u);
    EXPECT_EQ(a, 0x7FFFFFFFu);
    a = 10;
    SubWrap(a, 3);
    EXPECT_EQ(a, 7u);
}

// Each of the four bytes changes places with its mirror, so swapping twice must give back the
// input.
TEST(SwapByteOrder32, TurnsNetworkOrderIntoFirstOctetHigh) {
    EXPECT_EQ(SwapByteOrder32(0x0100007Fu), 0x7F000001u);
    EXPECT_EQ(SwapByteOrder32(0x12345678u), 0x78563412u);
    EXPECT_EQ(SwapByteOrder32(SwapByteOrder32(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

// 0x81 | 0x06 = 0x87; bits already set stay set.
TEST(SetBits, OrsTheMask) {
    std::uint8_t b = 0x81;
    SetBits(b, 0x06);
    EXPECT_EQ(b, 0x87);
}

// --- Hex -----------------------------------------------------------------------

TEST(HexDigits, ValueAndCharCoverEdges) {
    // Both letter cases count as hex digits.
    EXPECT_EQ(HexDigitValue('0', -1), 0);
    EXPECT_EQ(HexDigitValue('9', -1), 9);
    EXPECT_EQ(HexDigitValue('A', -1), 10);
    EXPECT_EQ(HexDigitValue('f', -1), 15);
    // Each character lies just outside a digit or letter range: '/' and ':' border '0'-'9', '@'
    // and '`' border the letters, 'G' and 'g' follow F and f, and '\xC1' is negative where char is
    // signed. All of them must give the default.
    for (const char c : {'G', 'g', '/', ':', '@', '`', ' ', '\xC1'})
        EXPECT_EQ(HexDigitValue(c, 77), 77) << int(c);

    // HexDigitChar writes uppercase letters.
    EXPECT_EQ(HexDigitChar(0), '0');
    EXPECT_EQ(HexDigitChar(9), '9');
    EXPECT_EQ(HexDigitChar(10), 'A');
    EXPECT_EQ(HexDigitChar(15), 'F');
    // Values outside 0..15 give '?' rather than indexing past the digits.
    EXPECT_EQ(HexDigitChar(16), '?');
    EXPECT_EQ(HexDigitChar(-1), '?');
}

// Each byte becomes two uppercase digits and a blank, so the text ends in a blank; empty input
// gives empty output.
TEST(BytesToHexText, TwoDigitsAndABlankPerByte) {
    EXPECT_EQ(BytesToHexText(QByteArray("\xA1\x0D", 2)), QByteArray("A1 0D "));
    EXPECT_EQ(BytesToHexText(QByteArray()), QByteArray());
    EXPECT_EQ(BytesToHexText(QByteArray("\x00\xFF", 2)), QByteArray("00 FF "));
}

struct HexTextCase {
    const char* text;
    QByteArray bytes;
};

// Digits pair up into bytes, and a lone digit before a break becomes a byte of its own ("123"
// gives 0x12, 0x03). Blanks only separate, while other printable characters are copied as
// themselves and end a pending digit.
TEST(HexTextToBytes, PairsDigitsAndPassesOtherPrintables) {
    const HexTextCase cases[] = {
        {"", QByteArray()},
        {"F", QByteArray("\x0F", 1)},
        {"0A 1B", QByteArray("\x0A\x1B", 2)},
        {"123", QByteArray("\x12\x03", 2)},
        {"41 x 42", QByteArray("\x41x\x42", 3)},
        {"ff", QByteArray("\xFF", 1)},
        {"a\tb", QByteArray("\x0A\x0B", 2)}, // control characters flush and vanish
        {"1G2", QByteArray("\x01G\x02", 3)}, // a non-digit splits a pair
        {" \r\n", QByteArray()},
        {"\x80~!", QByteArray("\x80~!", 3)}, // codes above 0x20 pass, also high ones
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexTextToBytes(QByteArray(c.text)), c.bytes) << c.text;
}

// Every byte value from 0 to 255 is written as hex text and read back; the blank after each pair
// must not come back as a byte.
TEST(HexTextToBytes, ReadsBackEveryByteOfBytesToHexText) {
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(HexTextToBytes(BytesToHexText(all)), all);
}

// --- Booleans --------------------------------------------------------------------

TEST(TextToBool, ExactDigitsCaselessWordsElseDefault) {
    // Only the exact digits "0" and "1" and the words true and false in any letter case are read;
    // " 1", "01", "yes", "" and "truex" all return the default.
    struct {
        const char16_t* text;
        bool defaultValue;
        bool result;
    } const cases[] = {
        {u"0", true, false},      {u"1", false, true},    {u"TRUE", false, true},
        {u"False", true, false},  {u"tRuE", false, true}, {u" 1", false, false},
        {u"01", false, false},    {u"yes", true, true},   {u"", false, false},
        {u"truex", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextToBool(QString::fromUtf16(c.text), c.defaultValue), c.result)
            << QString::fromUtf16(c.text).toStdString();
    EXPECT_EQ(BoolToDigit(true), u"1");
    EXPECT_EQ(BoolToDigit(false), u"0");
}

// --- Scanning ----------------------------------------------------------------------

TEST(CharInSet, ZeroIsNeverAMember) {
    // The set is a zero-terminated C string, so QChar(0) would match the terminator if it were
    // compared; it must not be a member.
    EXPECT_TRUE(CharInSet(u',', " ,\t"));
    EXPECT_TRUE(CharInSet(u'\t', " ,\t"));
    EXPECT_FALSE(CharInSet(u';', " ,\t"));
    EXPECT_FALSE(CharInSet(QChar(0), " ,\t"));
    EXPECT_FALSE(CharInSet(u'a', ""));
    // 0x0161 has low byte 0x61, which is 'a'; a comparison that kept only the low byte would find
    // it in the set.
    EXPECT_FALSE(CharInSet(QChar(0x0161), "a")); // no truncation to the low byte
}

TEST(SkipCharsInSet, StopsAtFirstNonMemberOrEnd) {
    // In " \t x " skipping from 0 stops at 3, before the x. From 4 it passes the final blank and
    // stops at the length, 5. Past the end nothing is read and pos stays put.
    const QString s = QStringLiteral(" \t x ");
    int pos = 0;
    SkipCharsInSet(pos, s, " \t");
    EXPECT_EQ(pos, 3);
    pos = 4;
    SkipCharsInSet(pos, s, " ");
    EXPECT_EQ(pos, 5);
    pos = 9; // past the end: nothing to read, nothing moves
    SkipCharsInSet(pos, s, " ");
    EXPECT_EQ(pos, 9);
}

// pos is the start position, advance says whether pos moves, value and posAfter are the expected
// results.
struct ParseIntCase {
    const char16_t* text;
    int pos;
    bool advance;
    int value;
    int posAfter;
};

// With no digits ("x", "-", "--1") the default comes back and pos stays put. Digits add up until
// the value exceeds 1000000, and the digit that does so counts but is not consumed: in "12345678"
// the 7th digit turns 123456 into 1234567, so the value is 1234567 and pos stays at 6. In
// "-2000000" the sign plus 6 digits leave pos at 7.
TEST(ParseIntAt, SignDigitsCapAndDefault) {
    const int def = -777;
    const ParseIntCase cases[] = {
        {u"-12x", 0, true, -12, 3},
        {u"-12x", 0, false, -12, 0},
        {u"x", 0, true, def, 0},
        {u"-", 0, true, def, 0},
        {u"--1", 0, true, def, 0},
        {u"1-2", 0, true, 1, 1}, // '-' only as the first character
        {u"a:42", 2, true, 42, 4},
        {u"5700", 4, true, def, 4}, // nothing remains
        {u"1000000", 0, true, 1000000, 7},
        // The digit that pushes the value over 1000000 counts but is not consumed.
        {u"10000005", 0, true, 10000005, 7},
        {u"12345678", 0, true, 1234567, 6},
        {u"-2000000", 0, true, -2000000, 7},
        {u"007", 0, true, 7, 3},
    };
    for (const auto& c : cases) {
        int pos = c.pos;
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(ParseIntAt(pos, text, def, c.advance), c.value) << text.toStdString();
        EXPECT_EQ(pos, c.posAfter) << text.toStdString();
    }
}

// flagIn asks ParseToken to consume the closing delimiter; flagOut is the flag it hands back.
struct TokenCase {
    const char16_t* text;
    const char* delimiters;
    int pos;
    bool flagIn;
    const char16_t* token;
    int posAfter;
    bool flagOut;
};

// GoogleTest finds this PrintTo through argument-dependent lookup and uses it to name a failing
// parameter.
void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << '"' << QString::fromUtf16(c.text).toStdString() << "\" at " << c.pos << " flag "
        << c.flagIn;
}

class ParseTokenTest : public testing::TestWithParam<TokenCase> {};

// token starts as "stale", so each row proves the token is overwritten, also when it should come
// back empty.
TEST_P(ParseTokenTest, GivesTokenPositionAndFlag) {
    const TokenCase& c = GetParam();
    int pos = c.pos;
    bool flag = c.flagIn;
    QString token = QStringLiteral("stale");
    ParseToken(pos, QString::fromUtf16(c.text), c.delimiters, token, flag);
    EXPECT_EQ(token, QString::fromUtf16(c.token));
    EXPECT_EQ(pos, c.posAfter);
    EXPECT_EQ(flag, c.flagOut);
}

// With flag true, "host:5700" gives "host" and pos 5 past the ':'. With flag false, pos stops at
// 4, on the ':', and the flag comes back false. A token that runs to the end of the text, such as
// "host" or the final "c", clears the flag.
INSTANTIATE_TEST_SUITE_P(Plain, ParseTokenTest,
                         testing::Values(TokenCase{u"host:5700", ":", 0, true, u"host", 5, true},
                                         TokenCase{u"host:5700", ":", 0, false, u"host", 4, false},
                                         TokenCase{u"host", ":", 0, true, u"host", 4, false},
                                         TokenCase{u":x", ":", 0, true, u"", 1, true},
                                         TokenCase{u"a|b|c", "|", 2, true, u"b", 4, true},
                                         TokenCase{u"a|b|c", "|", 4, true, u"c", 5, false}));

// '#' and a decimal number give one character, taken modulo 256 (321 - 256 = 65, the letter A). A
// doubled quote inside quotes gives one quote, and quoted pieces and '#' codes next to each other
// join: "ab""c"#13#10 gives ab"c plus CR LF over 13 characters, or 14 when the ',' after it is
// consumed. An unclosed quote gives an empty token at the end of the text. The malformed rows fix
// the token, position and flag each of them yields.
INSTANTIATE_TEST_SUITE_P(
    Quoted, ParseTokenTest,
    testing::Values(TokenCase{u"#65,x", ",", 0, true, u"A", 4, true},
                    TokenCase{u"#65,x", ",", 0, false, u"A", 3, false},
                    TokenCase{u"#65", ",", 0, true, u"A", 3, false},
                    TokenCase{u"#321", ",", 0, true, u"A", 4, false}, // modulo 256
                    TokenCase{u"\"abc", ",", 0, true, u"", 4, false},
                    TokenCase{u"\"ab\"\"c\"#13#10", ",", 0, true, u"ab\"c\r\n", 13, false},
                    TokenCase{u"\"ab\"\"c\"#13#10,z", ",", 0, true, u"ab\"c\r\n", 14, true},
                    TokenCase{u"\"a\"#66\"c\"|", "|", 0, true, u"aBc", 10, true},
                    TokenCase{u"\"\"", ",", 0, true, u"", 2, false},
                    TokenCase{u"\"a,b\",c", ",", 0, true, u"a,b", 6, true},
                    TokenCase{u"\"a\"x", ",", 0, true, u"a", 3, false},
                    TokenCase{u"#", ",", 0, true, u"", 1, false},
                    TokenCase{u"\"a\"#", ",", 0, true, u"", 4, false},
                    TokenCase{u"\"a\"#x", ",", 0, true, u"a", 4, false},
                    TokenCase{u"#65x", ",", 0, true, u"", 3, false},
                    TokenCase{u"x|\"y\"|z", "|", 2, true, u"y", 6, true}));

// Parentheses enclose a token that may hold blanks. A character after ')' that is not a delimiter
// stops at 5 with flag false. An unclosed "(a b" takes the rest of the text and leaves the flag
// true.
INSTANTIATE_TEST_SUITE_P(Parenthesised, ParseTokenTest,
                         testing::Values(TokenCase{u"(a b),c", ",", 0, true, u"a b", 6, true},
                                         TokenCase{u"(a b),c", ",", 0, false, u"a b", 5, false},
                                         TokenCase{u"(a b)c", ",", 0, true, u"a b", 5, false},
                                         TokenCase{u"(a b)", ",", 0, true, u"a b", 5, false},
                                         TokenCase{u"(a b", ",", 0, true, u"a b", 4, true},
                                         TokenCase{u"()", ",", 0, true, u"", 2, false}));

// When no text remains, the token comes back empty and pos and flag are returned as they came in,
// even when pos lies past the end.
INSTANTIATE_TEST_SUITE_P(NothingLeft, ParseTokenTest,
                         testing::Values(TokenCase{u"", ",", 0, true, u"", 0, true},
                                         TokenCase{u"ab", ",", 2, false, u"", 2, false},
                                         TokenCase{u"ab", ",", 7, true, u"", 7, true}));

// Each call cuts the token, and with consumeDelimiter its '|', off the front of s, so the loop
// ends once the last token has emptied s.
TEST(TakeDelimitedToken, SplitsAZOrderList) {
    QString s = QStringLiteral("frmMain|frmSettings|_Terminal");
    QStringList tokens;
    QString token;
    while (!s.isEmpty()) {
        TakeDelimitedToken(s, true, "|", token);
        tokens << token;
    }
    EXPECT_EQ(tokens, (QStringList{QStringLiteral("frmMain"), QStringLiteral("frmSettings"),
                                   QStringLiteral("_Terminal")}));
}

// Without consuming, the delimiter stays at the front of s.
TEST(TakeDelimitedToken, KeepsTheDelimiterWhenNotConsuming) {
    QString s = QStringLiteral("a|b");
    QString token;
    TakeDelimitedToken(s, false, "|", token);
    EXPECT_EQ(token, u"a");
    EXPECT_EQ(s, u"|b");
}

// Each call shortens s, so the loop ends; blank, comma and tab each end a token.
TEST(TakeToken, SplitsOnBlankCommaAndTab) {
    QString s = QStringLiteral("9600,8\tN 1");
    QStringList tokens;
    QString token;
    while (!s.isEmpty()) {
        TakeToken(s, token);
        tokens << token;
    }
    EXPECT_EQ(tokens, (QStringList{QStringLiteral("9600"), QStringLiteral("8"), QStringLiteral("N"),
                                   QStringLiteral("1")}));
}

// The comparison is exact and case-sensitive. consume false leaves pos alone, a failed match never
// moves it, and a pos past the end simply fails.
TEST(MatchAt, ExactPrefixAtPosition) {
    const QString s = QStringLiteral("BAUD=9600");
    int pos = 0;
    EXPECT_TRUE(MatchAt(pos, s, QStringLiteral("BAUD="), false));
    EXPECT_EQ(pos, 0);
    EXPECT_TRUE(MatchAt(pos, s, QStringLiteral("BAUD="), true));
    EXPECT_EQ(pos, 5);
    EXPECT_FALSE(MatchAt(pos, s, QStringLiteral("96001"), true));
    EXPECT_EQ(pos, 5);
    pos = 0;
    EXPECT_FALSE(MatchAt(pos, s, QStringLiteral("baud="), true));
    EXPECT_EQ(pos, 0);
    pos = 20;
    EXPECT_FALSE(MatchAt(pos, s, QStringLiteral("B"), true));
    EXPECT_EQ(pos, 20);
}

// --- FormatTimeSpan -------------------------------------------------------------------

// A day value whose seconds come out exactly as given, so that ties in the
// rounding are real ties.
double daysForExactSeconds(double seconds) {
    // seconds / 86400 need not multiply back exactly, so v is moved one representable double at a
    // time toward the target, at most 8 times. ±1e9 only give nextafter its direction, and
    // EXPECT_EQ fails the test if no step hits the target.
    double v = seconds / 86400.0;
    for (int i = 0; i < 8 && v * 86400.0 != seconds; ++i)
        v = std::nextafter(v, v * 86400.0 < seconds ? 1e9 : -1e9);
    EXPECT_EQ(v * 86400.0, seconds);
    return v;
}

// A time of day as a fraction of a day; the whole hours and minutes are added up in int before the
// seconds add their fraction.
double timeOfDay(int h, int m, double s) {
    return (h * 3600 + m * 60 + s) / 86400.0;
}

class FormatTimeSpanTest : public testing::Test {
protected:
    // Pinning ':' makes the expected texts independent of the user's locale; the null QChar in
    // TearDown hands the separator back to the locale for later tests.
    void SetUp() override { SetTimeSeparatorForTesting(u':'); }
    void TearDown() override { SetTimeSeparatorForTesting(QChar()); }

    // result starts as "stale" to show that FormatTimeSpan replaces the text rather than appending
    // to it.
    static QString format(int decimals, bool asDuration, double value) {
        QString result = QStringLiteral("stale");
        FormatTimeSpan(decimals, asDuration, result, value);
        return result;
    }
};

// Hours are not padded. A duration turns whole days into hours (1.5 days gives 36, 2 days plus 1 h
// gives 49), while a time of day drops the date. 59.96 s at one decimal rounds to 60.0 and carries
// into the minutes. 1e6 days is clamped to 2e9 s: 2e9 / 3600 gives 555555 h with 2000 s left,
// which is 33 min 20 s.
TEST_F(FormatTimeSpanTest, Examples) {
    struct {
        int decimals;
        bool asDuration;
        double value;
        const char16_t* text;
    } const cases[] = {
        {0, true, 1.5, u"36:00:00"},
        {2, true, 0.5 / 86400.0, u"0:00:00.50"},
        {3, false, timeOfDay(13, 5, 3.123), u"13:05:03.123"},
        {3, false, timeOfDay(9, 5, 3.004), u"9:05:03.004"},
        {3, false, 45000.0 + timeOfDay(9, 5, 3.004), u"9:05:03.004"}, // the date is ignored
        {3, true, 2.0 + timeOfDay(1, 0, 0), u"49:00:00.000"},
        {0, false, 0.0, u"0:00:00"},
        {9, true, 0.5 / 86400.0, u"0:00:00.5000000"}, // at most seven decimals
        {1, true, 59.96 / 86400.0, u"0:01:00.0"},     // fraction carries into the second
        {0, true, 1e6, u"555555:33:20"},              // clamped to 2e9 seconds
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.decimals, c.asDuration, c.value), QString::fromUtf16(c.text))
            << QString::fromUtf16(c.text).toStdString();
}

// daysForExactSeconds makes value * 86400 land exactly on the tie. Ties go to the even neighbour:
// 2.5 gives 2, 3.5 gives 4, and at one decimal 0.25 gives 0.2 while 0.75 gives 0.8.
TEST_F(FormatTimeSpanTest, RoundsTiesToEven) {
    EXPECT_EQ(format(0, true, daysForExactSeconds(2.5)), u"0:00:02");
    EXPECT_EQ(format(0, true, daysForExactSeconds(3.5)), u"0:00:04");
    EXPECT_EQ(format(1, true, daysForExactSeconds(0.25)), u"0:00:00.2");
    EXPECT_EQ(format(1, true, daysForExactSeconds(0.75)), u"0:00:00.8");
}

// At four decimals one unit is 0.0001 s. A value one unit below a whole second (5.9999) becomes
// 6.0000, one unit above (5.0001) becomes 5.0000, and two units off (5.0002) stay as they are.
TEST_F(FormatTimeSpanTest, FourOrMoreDecimalsSnapOneUnitOffAWholeSecond) {
    EXPECT_EQ(format(4, true, 5.9999 / 86400.0), u"0:00:06.0000");
    EXPECT_EQ(format(4, true, 5.0001 / 86400.0), u"0:00:05.0000");
    EXPECT_EQ(format(4, true, 5.0002 / 86400.0), u"0:00:05.0002");
    // Three decimals keep their last digit.
    EXPECT_EQ(format(3, true, 5.999 / 86400.0), u"0:00:05.999");
    EXPECT_EQ(format(3, true, 5.001 / 86400.0), u"0:00:05.001");
}

// With '.' as the time separator it appears between the fields, but the fraction still follows a
// '.', giving 13.05.03.123.
TEST_F(FormatTimeSpanTest, UsesTheTimeSeparatorButAlwaysADecimalPoint) {
    SetTimeSeparatorForTesting(u'.');
    EXPECT_EQ(TimeSeparator(), u'.');
    EXPECT_EQ(format(3, false, timeOfDay(13, 5, 3.123)), u"13.05.03.123");
}

// NaN formats as zero, with the requested two decimals.
TEST_F(FormatTimeSpanTest, NanGivesATextRatherThanUndefinedBehaviour) {
    EXPECT_EQ(format(2, true, std::numeric_limits<double>::quiet_NaN()), u"0:00:00.00");
}

// Locales differ, so only the shape of the separator is checked: one character that is no letter,
// digit or blank.
TEST(TimeSeparator, LocaleSeparatorIsOneNonLetter) {
    SetTimeSeparatorForTesting(QChar());
    const QChar sep = TimeSeparator();
    EXPECT_FALSE(sep.isLetterOrNumber());
    EXPECT_FALSE(sep.isSpace());
}

// --- FormatPositional --------------------------------------------------------------------

struct PositionalCase {
    // format is the pattern, args are the values for %1, %2 and so on, and text is the expected
    // output.
    const char16_t* format;
    QVariantList args;
    const char16_t* text;
};

// %n inserts argument n, counted from 1, and a width can go before ':'. One pad character
// right-aligns ("%5:1" gives "   42"). Two left-align ("%--6:1" gives "42----"). Three centre, 2
// before and 3 after for 42 in 7, and padding with 0s puts blanks after the text. A run of four
// drops the placeholder. A short width never truncates, "%%" is one '%', a '%' that starts no
// placeholder stays, a number beyond the arguments gives nothing, and an unclosed "%(" drops its
// placeholder.
TEST(FormatPositional, PlaceholderForms) {
    const PositionalCase cases[] = {
        {u"a%1b", {5}, u"a5b"},
        {u"%2-%1", {1, 2}, u"2-1"},
        {u"%5:1|", {42}, u"   42|"},
        {u"%05:1", {42}, u"00042"},
        {u"%--6:1|", {42}, u"42----|"},
        {u"%  6:1|", {42}, u"42    |"},
        {u"%   7:1|", {42}, u"  42   |"}, // centred
        {u"%0007:1|", {42}, u"0042   |"}, // centred: blanks after the text
        {u"%----7:1|", {42}, u"|"},       // run too long: dropped
        {u"%2:1", {12345}, u"12345"},     // never truncated
        {u"100%%", {}, u"100%"},
        {u"50%", {}, u"50%"},
        {u"%x", {}, u"%x"},
        {u"[%3]", {1}, u"[]"},
        {u"%(1)", {7}, u"7"},
        {u"%(5:1)|", {7}, u"    7|"},
        {u"%(1 x", {7}, u" x"},
        {u"(%1)", {7}, u"(7)"},
        {u"%1:", {7}, u"7:"},
        {u"%1 %2 %3 %4", {true, QStringLiteral("ab"), 1.5, -3}, u"True ab 1.5 -3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatPositional(QString::fromUtf16(c.format), c.args),
                  QString::fromUtf16(c.text))
            << QString::fromUtf16(c.format).toStdString();
}

// A QObject pointer prints its class name in parentheses, any other pointer prints ':' and eight
// uppercase hex digits, and a meta-object prints the bare class name.
TEST(FormatPositional, ObjectsPointersAndClasses) {
    QObject object;
    EXPECT_EQ(FormatPositional(QStringLiteral("%1"), {QVariant::fromValue(&object)}), u"(QObject)");
    EXPECT_EQ(FormatPositional(QStringLiteral("%1"),
                               {QVariant::fromValue(reinterpret_cast<void*>(0xBEEF))}),
              u":0000BEEF");
    EXPECT_EQ(
        FormatPositional(QStringLiteral("%1"), {QVariant::fromValue(&QObject::staticMetaObject)}),
        u"QObject");
}

// --- Colours ---------------------------------------------------------------------------

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
// A system colour is 0xFF000000 | index, here index 0x0F.
constexpr TColor clBtnFace = 0xFF00000Fu;

// System colours resolve to fixed RGB values: 0xF0F0F0 for index 0x0F, white for 5, black for 8
// and for an index without a colour. Plain colours pass unchanged, and so does clNone, whose high
// byte is not 0xFF.
TEST(ColorToRGB, ResolvesSystemColours) {
    EXPECT_EQ(ColorToRGB(clBtnFace), 0xF0F0F0u);
    EXPECT_EQ(ColorToRGB(0xFF000005u), clWhite); // window
    EXPECT_EQ(ColorToRGB(0xFF000008u), clBlack); // window text
    EXPECT_EQ(ColorToRGB(0xFF0000FFu), clBlack); // unknown index
    EXPECT_EQ(ColorToRGB(0x00123456u), 0x00123456u);
    EXPECT_EQ(ColorToRGB(clNone), clNone);
}

// TColor keeps red in the low byte, so 0x00332211 is red 0x11, green 0x22, blue 0x33.
TEST(Colours, QColorConversionsKeepChannelOrder) {
    EXPECT_EQ(ToQColor(0x00332211u), QColor(0x11, 0x22, 0x33));
    EXPECT_EQ(FromQColor(QColor(0x11, 0x22, 0x33)), 0x00332211u);
    EXPECT_EQ(ToQColor(clBtnFace), QColor(240, 240, 240));
    EXPECT_EQ(ToQColor(clNone).alpha(), 0);
    EXPECT_EQ(FromQColor(QColor()), clNone);
    EXPECT_EQ(FromQColor(QColor(Qt::transparent)), clNone);
    // Channels are clamped to 0..255: 300 becomes 0xFF in the low (red) byte, -5 becomes 0, and
    // 128 lands in the blue byte as 0x80.
    EXPECT_EQ(RGBColor(300, -5, 128), 0x008000FFu);
}

// Grey 128 scores exactly 128000, so the channel weights add up to 1000 and only scores below
// 128000 count as dark. Pure blue is dark but pure green is not, so green weighs more than blue.
TEST(IsDarkColor, WeightedThreshold) {
    EXPECT_TRUE(IsDarkColor(clBlack));
    EXPECT_FALSE(IsDarkColor(clWhite));
    EXPECT_TRUE(IsDarkColor(RGBColor(127, 127, 127)));
    EXPECT_FALSE(IsDarkColor(RGBColor(128, 128, 128))); // exactly 128000
    EXPECT_TRUE(IsDarkColor(RGBColor(0, 0, 255)));
    EXPECT_FALSE(IsDarkColor(RGBColor(0, 255, 0)));
    EXPECT_FALSE(IsDarkColor(clBtnFace));
}

// Each channel moves from c1 toward c2 by step/steps of the gap, truncated toward zero. Black to
// white at 1/4 gives 255 / 4 = 63 (0x3F). White to black at 1/2 moves 127.5, which truncates to
// 127, and 255 - 127 = 128. Button face at 1/2 toward black gives 240 - 120 = 120 (0x78).
TEST(BlendColors, ChannelsTruncateTowardZeroAndClamp) {
    struct {
        TColor c1, c2;
        int steps, step;
        TColor result;
    } const cases[] = {
        {clBlack, clWhite, 4, 1, 0x3F3F3F},
        {clBlack, clWhite, 4, 4, clWhite},
        {clWhite, clBlack, 2, 1, 0x808080},   // 255 - 127: toward zero, not down
        {clBlack, clWhite, 1, 2, clWhite},    // beyond the end: clamped
        {0x808080, clWhite, 1, -2, clBlack},  // before the start: clamped
        {clBtnFace, clBlack, 2, 1, 0x787878}, // system colour resolved first
        {RGBColor(10, 20, 30), RGBColor(20, 40, 60), 2, 1, RGBColor(15, 30, 45)},
        {clBlack, clWhite, 1, 0x7FFFFFFF, clWhite}, // no overflow
        {clBtnFace, clWhite, 0, 3, clBtnFace},      // no steps: first colour as it is
        {clNone, clWhite, 4, 1, clNone},
        {clWhite, clNone, 0, 1, clNone},
    };
    // Colours are printed in hex, then std::dec switches back for steps and step.
    for (const auto& c : cases)
        EXPECT_EQ(BlendColors(c.c1, c.c2, c.steps, c.step), c.result)
            << std::hex << c.c1 << " " << c.c2 << " " << std::dec << c.steps << "/" << c.step;
}

// --- Diagnostics -------------------------------------------------------------------------

TEST(TrimSystemMessage, DropsLineBreaksAndKeepsTheFinalFullStop) {
    // Trailing CR and LF are removed and a final full stop is kept. The scan never examines the
    // first character, so "\r\n" keeps its "\r".
    struct {
        const char16_t* text;
        const char16_t* result;
    } const cases[] = {
        {u"Access is denied.\r\n", u"Access is denied."},
        {u"Connection refused", u"Connection refused"},
        {u"No such file\r\n", u"No such file"},
        {u"Version 1.2.\r\n", u"Version 1.2."},
        {u"Wait...\r\n", u"Wait..."}, // the second full stop ends the scan
        {u"a.\r\n\r\n", u"a."},
        {u"x\r\n", u"x"},
        {u".", u"."},
        {u"\r\n", u"\r"}, // the first character is never examined
        {u"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrimSystemMessage(QString::fromUtf16(c.text)), QString::fromUtf16(c.result))
            << QString::fromUtf16(c.text).toStdString();
}

// A code with no text gives "Error " and eight uppercase hex digits: 0x12345 gives 00012345 and
// 10099 = 0x2773 gives 00002773. Code 632 gets a fixed sentence of its own.
TEST(SystemErrorText, CodesWithoutTextGiveTheHexNumber) {
    EXPECT_EQ(SystemErrorText(632), u"Parameter dwSize of the passed structure is not filled.");
    EXPECT_EQ(SystemErrorText(0x12345), u"Error 00012345");
    EXPECT_EQ(SystemErrorText(0xDEADBEEFu), u"Error DEADBEEF");
    EXPECT_EQ(SystemErrorText(10099), u"Error 00002773");
}

// An errno code yields strerror's text after the same trimming that TrimSystemMessage applies.
TEST(SystemErrorText, ErrnoCodesGiveTheSystemText) {
    EXPECT_EQ(SystemErrorText(ENOENT),
              TrimSystemMessage(QString::fromLocal8Bit(std::strerror(ENOENT))));
    EXPECT_FALSE(SystemErrorText(ENOENT).isEmpty());
}

// Each socket code must give exactly the text of the errno it maps to, never the "Error" fallback;
// 11001 must get a text as well.
TEST(SystemErrorText, SocketCodesMapOntoErrno) {
    const std::pair<std::uint32_t, int> pairs[] = {
        {10035, EWOULDBLOCK},  {10048, EADDRINUSE},   {10022, EINVAL},
        {10053, ECONNABORTED}, {10054, ECONNRESET},   {10058, ESHUTDOWN},
        {10060, ETIMEDOUT},    {10061, ECONNREFUSED}, {10065, EHOSTUNREACH},
    };
    for (const auto& [code, e] : pairs) {
        const QString text = SystemErrorText(code);
        EXPECT_EQ(text, SystemErrorText(static_cast<std::uint32_t>(e))) << code;
        EXPECT_FALSE(text.startsWith(u"Error ")) << code;
    }
    EXPECT_FALSE(SystemErrorText(11001).startsWith(u"Error "));
}

// The checkpoint catches its own error, so nothing escapes whether or not the unit's switch is on.
TEST(DebugCheckpoint, NothingReachesTheCaller) {
    EXPECT_NO_THROW(DebugCheckpoint(QStringLiteral("nemělo by nastat")));
}

} // namespace
