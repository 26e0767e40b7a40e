/*
 * Checks the terminal's rendering rules with fixed inputs: line headers with counts and times,
 * per-kind line counters, each kind's rendering and colour runs, how lines open, continue, close
 * and wrap, and the arithmetic for trimming the pane and the log, plus the CP1250 round trip.
 * Results are compared as plain strings and numbers, so each rule can be traced through a single
 * call.
 */
#include "terminal/term_render.h"

#include "utils/lum_utils.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Builds raw bytes from ints so control and high bytes can be written without escapes.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

std::string show(const QByteArray& text) {
    return text.toStdString();
}

// The defaults are no line open, an empty header and the 500-character line limit, so most cases
// start a fresh line with only the prefix.
TTermRendered render(const QByteArray& data, int kind, TTermLineState line = {},
                     const QByteArray& header = {}, int maxCharsPerLine = 500) {
    TTermRendered out;
    TermRenderMessage(data.constData(), data.size(), kind, line, header, maxCharsPerLine, out);
    return out;
}

// 9:05:03.123 as a fraction of a day.
constexpr double kNineOhFive = (9 * 3600 + 5 * 60 + 3 + 0.123) / 86400.0;

class TermHeader : public ::testing::Test {
protected:
    // The expected headers use ':' between time fields; SetUp sets it for the test and TearDown
    // passes an empty QChar afterwards.
    void SetUp() override { SetTimeSeparatorForTesting(u':'); }
    void TearDown() override { SetTimeSeparatorForTesting(QChar()); }
};

TEST_F(TermHeader, FollowsTheShowOptions) {
    EXPECT_EQ(show(TermLineHeader(12, false, true, kNineOhFive)), "9:05:03.123: ");
    EXPECT_EQ(show(TermLineHeader(12, true, true, kNineOhFive)), "  12 @ 9:05:03.123: ");
    EXPECT_EQ(show(TermLineHeader(12, true, false, kNineOhFive)), "  12: ");
    EXPECT_EQ(show(TermLineHeader(123456, true, false, 0)), "123456: ");
    EXPECT_EQ(show(TermLineHeader(12, false, false, kNineOhFive)), "");
    // The time uses three fraction digits: 3.004 seconds prints as "03.004".
    EXPECT_EQ(show(TermLineHeader(1, false, true, (14 * 3600 + 5 * 60 + 3.004) / 86400.0)),
              "14:05:03.004: ");
}

TEST_F(TermHeader, ReceivedLineReadsAsTimePrefixAndMarkedBytes) {
    const QByteArray header = TermLineHeader(12, false, true, kNineOhFive);
    EXPECT_EQ(show(render("ABC\r", 4, {}, header).text), "9:05:03.123: + ABC<#0D>");
    const QByteArray both = TermLineHeader(12, true, true, kNineOhFive);
    EXPECT_EQ(show(render("ABC\r", 4, {}, both).text), "  12 @ 9:05:03.123: + ABC<#0D>");
}

// Each kind counts on its own; after 999999 the next value is 0, then 1, and Reset sets every
// count back to 0.
TEST(TermLineCounters, CountPerKindAndWrapAfter999999) {
    TTermLineCounters counters;
    EXPECT_EQ(counters.Next(4), 1u);
    EXPECT_EQ(counters.Next(4), 2u);
    EXPECT_EQ(counters.Next(8), 1u);
    for (int i = 2; i < 999999; ++i)
        counters.Next(4);
    EXPECT_EQ(counters.Get(4), 999999u);
    // (999999 + 1) % 1000000 wraps to 0.
    EXPECT_EQ(counters.Next(4), 0u);
    EXPECT_EQ(counters.Next(4), 1u);
    EXPECT_EQ(counters.Get(8), 1u);
    counters.Reset();
    EXPECT_EQ(counters.Next(8), 1u);
}

struct RenderCase {
    const char* name;
    int kind;
    QByteArray data;
    std::string text;
    std::vector<TTermColourRun> marks;
};

class TermRenderings : public ::testing::TestWithParam<RenderCase> {};

TEST_P(TermRenderings, RenderBytesWithPrefixAndMarks) {
    const RenderCase& c = GetParam();
    const TTermRendered out = render(c.data, c.kind);
    EXPECT_EQ(show(out.text), c.text);
    ASSERT_EQ(out.marks.size(), c.marks.size());
    for (std::size_t i = 0; i < c.marks.size(); ++i) {
        EXPECT_EQ(out.marks[i].offset, c.marks[i].offset) << i;
        EXPECT_EQ(out.marks[i].length, c.marks[i].length) << i;
        EXPECT_EQ(out.marks[i].colour, c.marks[i].colour) << i;
    }
}

// Pairs of edge bytes: 0x1F and 0x20, 0x7F and 0x80, where the text rendering switches between a
// mark and a plain character.
const QByteArray kEdgeBytes = bytes({0x41, 0x0D, 0x7F, 0x80, 0x20, 0x1F});

INSTANTIATE_TEST_SUITE_P(
    Kinds, TermRenderings,
    ::testing::Values(
        // 0x7F is printable here, 0x80 is not; the marks take the mark colour.
        RenderCase{"received_text",
                   4,
                   kEdgeBytes,
                   "+ A<#0D>\x7F<#80> <#1F>",
                   {{3, 5, qRgb(0, 0, 0)}, {9, 5, qRgb(0, 0, 0)}, {15, 5, qRgb(0, 0, 0)}}},
        RenderCase{"sent_text",
                   1,
                   bytes({0x02, 0x0D, 0x0A}),
                   " - <#02><#0D><#0A>",
                   {{3, 15, qRgb(0, 0, 255)}}},
        RenderCase{"brown_text", 13, bytes({0x00}), " - <#00>", {{3, 5, qRgb(128, 80, 32)}}},
        RenderCase{"received_hex", 2, kEdgeBytes, "+ # 41 0D 7F 80 20 1F", {}},
        RenderCase{"sent_hex", 15, bytes({0xAB}), " - # AB", {}},
        RenderCase{"verbatim", 6, kEdgeBytes, "E A\r\x7F\x80 \x1F", {}},
        // Row 16 marks in its text colour and always ends its line.
        RenderCase{"stray_kind", 16, bytes({0x41, 0x01}), "? A<#01>\r\n", {}},
        RenderCase{"beyond_the_table", 40, bytes({0x41}), "? A\r\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TermRender, SameKindContinuesTheOpenLine) {
    // Line state {4, 7} has kind 4 open, so neither the header nor a prefix is written.
    const TTermRendered out = render("DE", 4, {4, 7}, "ignored ");
    EXPECT_EQ(show(out.text), "DE");
}

TEST(TermRender, AnotherKindClosesTheOpenLineFirst) {
    EXPECT_EQ(show(render("Done", 8, {4, 7}).text), "\r\nE Done");
    EXPECT_EQ(show(render("Done", 8, {TermNoLine, 0}).text), "E Done");
    // A stray message both closes the open line and ends its own.
    EXPECT_EQ(show(render("odd", 16, {4, 7}).text), "\r\n? odd\r\n");
    // Runs count the line break and the prefix.
    const TTermRendered out = render(bytes({0x0D}), 5, {4, 7});
    EXPECT_EQ(show(out.text), "\r\n - <#0D>");
    ASSERT_EQ(out.marks.size(), 1u);
    EXPECT_EQ(out.marks[0].offset, 5);
}

// Lengths of the lines of a rendered text.
std::vector<int> lineLengths(const QByteArray& text) {
    std::vector<int> out;
    for (const QByteArray& line : text.split('\n'))
        out.push_back(int(line.size()) - (line.endsWith('\r') ? 1 : 0));
    return out;
}

TEST(TermRender, LongMessagesBreakAfterMaxCharsPerLine) {
    // Single characters: 500 plus one.
    TTermRendered out = render(QByteArray(1200, 'A'), 4);
    EXPECT_EQ(lineLengths(out.text), (std::vector<int>{501, 501, 200}));
    // Continuation lines carry neither header nor prefix.
    EXPECT_TRUE(out.text.startsWith("+ AAA"));
    // The first line takes 501 characters plus CR LF, so the continuation starts at 503 with no
    // prefix.
    EXPECT_EQ(out.text.mid(503, 3), "AAA");

    // Hex renderings: up to 503 when the count lands two past a multiple of 3.
    out = render(QByteArray(400, 'A'), 2, {}, "xx");
    EXPECT_EQ(lineLengths(out.text).front(), 503);

    // A line that ends in a mark: up to 505.
    QByteArray data(498, 'A');
    data.append('\x01');
    data.append('B');
    out = render(data, 4);
    EXPECT_EQ(lineLengths(out.text), (std::vector<int>{505, 1}));

    // Line breaks of a verbatim text restart the count.
    out = render(QByteArray(400, 'a') + "\r\n" + QByteArray(400, 'b') + "\n" + QByteArray(600, 'c'),
                 6);
    EXPECT_EQ(lineLengths(out.text), (std::vector<int>{402, 400, 501, 99}));

    // A continued line counts from the pane's last line.
    out = render("ABC", 4, {4, 499});
    EXPECT_EQ(show(out.text), "AB\r\nC");
}

TEST(TermRender, BufferIsReusedAcrossMessages) {
    TTermRendered out;
    const QByteArray big(1000, '\x01');
    TermRenderMessage(big.constData(), big.size(), 4, {}, {}, 500, out);
    // The second call continues the open kind-4 line; the text and marks from the first call must
    // not remain.
    TermRenderMessage("x", 1, 4, {4, 3}, {}, 500, out);
    EXPECT_EQ(show(out.text), "x");
    EXPECT_TRUE(out.marks.empty());
}

struct Pane {
    // The extra last entry is the text length, matching lineStart(lines) in TermPlanTrim.
    std::vector<int> starts; // start of each line, plus the text length
    int lineStart(int n) const { return starts[std::size_t(n)]; }
};

// A pane of `lines` complete lines of `width` characters plus CR LF.
Pane uniformPane(int lines, int width) {
    Pane p;
    for (int i = 0; i <= lines; ++i)
        p.starts.push_back(i * (width + 2));
    return p;
}

TEST(TermTrim, LineLimitCutsToNinetyPercent) {
    const Pane pane = uniformPane(1101, 10);
    // The excess is negative, so only the line limit applies: 1101 - 990 = 111 lines of 12
    // characters each.
    const TTermTrimPlan plan = TermPlanTrim(1101, pane.starts.back(), 20, 1100, 65535,
                                            [&](int n) { return pane.lineStart(n); });
    EXPECT_TRUE(plan.trim);
    EXPECT_EQ(plan.deleteLines, 111);
    EXPECT_EQ(plan.deleteChars, 111 * 12);
}

TEST(TermTrim, WithinLimitsNothingHappens) {
    const Pane pane = uniformPane(1100, 10);
    const TTermTrimPlan plan = TermPlanTrim(1100, pane.starts.back(), 100, 1100, 65535,
                                            [&](int n) { return pane.lineStart(n); });
    EXPECT_FALSE(plan.trim);
    EXPECT_EQ(plan.deleteChars, 0);
}

TEST(TermTrim, CharacterLimitDeletesJustEnoughWholeLines) {
    const Pane pane = uniformPane(100, 10); // 1200 characters
    const TTermTrimPlan plan =
        TermPlanTrim(100, 1200, 100, 1100, 1250, [&](int n) { return pane.lineStart(n); });
    EXPECT_TRUE(plan.trim);
    EXPECT_EQ(plan.deleteLines, 5); // 50 too many: five lines of 12
    EXPECT_EQ(plan.deleteChars, 60);
}

TEST(TermTrim, TextLargerThanTheLimitDeletesEverything) {
    const Pane pane = uniformPane(100, 10);
    // An excess of 4950 is more than the whole pane, so the loop stops at n == lines and d ==
    // 1200.
    const TTermTrimPlan plan =
        TermPlanTrim(100, 1200, 5000, 1100, 1250, [&](int n) { return pane.lineStart(n); });
    EXPECT_EQ(plan.deleteLines, 100);
    EXPECT_EQ(plan.deleteChars, 1200);
}

TEST(TermLogKeep, CutsToNinetyPercentOfTheLimit) {
    // Equal to the limit is not over; one byte more keeps (1000000 / 10) * 9.
    EXPECT_EQ(TermLogKeepBytes(1000000, 1000000), -1);
    EXPECT_EQ(TermLogKeepBytes(1000001, 1000000), 900000);
    EXPECT_EQ(TermLogKeepBytes(qint64(1) << 32, 1000000),
              900000); // 4 GiB wraps to 0 but still counts
    EXPECT_EQ(TermLogKeepBytes(10, 9), 0);
    EXPECT_EQ(TermLogKeepBytes(9, 9), -1);
    // uint32(-1) is 4294967295, so 5000 is not over; even if it were, the keep would be 0.
    EXPECT_EQ(TermLogKeepBytes(5000, -1), -1); // a negative limit compares as a huge one
}

TEST(Cp1250, BytesRoundTripAndCzechTextIsSingleByte) {
    QByteArray all;
    // Every byte value must convert to one character and back unchanged.
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    const QString text = Cp1250ToString(all);
    EXPECT_EQ(text.size(), 256);
    EXPECT_EQ(StringToCp1250(text), all);
    EXPECT_EQ(StringToCp1250(QStringLiteral("Přímo")), bytes({'P', 0xF8, 0xED, 'm', 'o'}));
    EXPECT_EQ(Cp1250ToString(bytes({0x8A, 0xE8})), QStringLiteral("Šč"));
    // The test expects a character with no single-byte form to be written as '?'.
    EXPECT_EQ(StringToCp1250(QStringLiteral("a中b")), QByteArray("a?b"));
}

} // namespace
