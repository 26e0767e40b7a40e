/*
 * Exercises the terminal's output and its window through TerminalFixture. Tests cover how AddData,
 * AddText and EndLine turn chunks of a numeric kind into prefixed, coloured and optionally counted
 * lines in the pane, and how line and character limits trim the oldest text. They also check that
 * the log file mirrors the pane in CP1250 and is cut back, and how the form is built, stored,
 * loaded, docked into a page control, closed and destroyed. Tests read the pane through text() and
 * read colours by character index through colourAt. Expected time headers read 9:05:03.123.
 */
#include "terminal/terminal_test_support.h"
#include "toolkit/tick_clock.h"

#include <QCloseEvent>
#include <QFile>
#include <QGroupBox>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest/qtestspontaneevent.h>

namespace {

// Colours the probes expect. Which of them a character gets depends on its kind and on whether it
// is plain text or a <#..> mark, as the cases below show.
constexpr QRgb kBlack = qRgb(0, 0, 0);
constexpr QRgb kBlue = qRgb(0, 0, 255);
constexpr QRgb kPurple = qRgb(128, 0, 128);
constexpr QRgb kGreen = qRgb(0, 128, 0);

using Opt = VLumTerminal::VLumTerminal_ShowOption;

// Colour of one character of the pane as RGB. Indices are positions in text(), where a line break
// takes two positions, \r and \n.
QRgb colourAt(const VLumTerminal* term, int index) {
    return term->RichEdit()->colourAt(index).rgb();
}

// --- Output ----------------------------------------------------------------------

using TerminalOutput = TerminalFixture;

// With times on, the line starts with the time and ": ". For kind 4 a CR in the data is not a
// break but the mark <#0D>; EndLine adds the \r\n. A is at index 15, after the 13-character header
// and "+ ".
TEST_F(TerminalOutput, ReceivedLineWithTimesOnlyAndWithBothHeaders) {
    term->setShowOptions(Opt::vltsoShowTimes);
    term->AddData(QByteArray("ABC\r"), 4);
    term->EndLine();
    EXPECT_EQ(text(), QStringLiteral("9:05:03.123: + ABC<#0D>\r\n"));
    // Header and prefix in the text colour, the mark in the mark colour.
    EXPECT_EQ(colourAt(term, 0), kBlue);
    EXPECT_EQ(colourAt(term, 15), kBlue);  // A
    EXPECT_EQ(colourAt(term, 18), kBlack); // <
    EXPECT_EQ(colourAt(term, 22), kBlack); // >

    term->Clear();
    term->setShowOptions(Opt::vltsoShowTimes | Opt::vltsoShowLineCounts);
    for (int i = 0; i < 11; ++i)
        term->AddText(QByteArray("x"), 4);
    term->AddText(QByteArray("ABC\r"), 4);
    const QString all = text();
    EXPECT_TRUE(all.startsWith(QStringLiteral("   1 @ 9:05:03.123: + x\r\n"))) << all.toStdString();
    EXPECT_TRUE(all.endsWith(QStringLiteral("\r\n  12 @ 9:05:03.123: + ABC<#0D>\r\n")))
        << all.toStdString();
}

// kind is passed as AddData's third argument. text is the whole expected pane, and probes pairs a
// text() index with its expected colour.
struct PaneRenderCase {
    const char* name;
    int kind;
    QString text;
    std::vector<std::pair<int, QRgb>> probes;
};

class TerminalRenderings : public TerminalFixture,
                           public ::testing::WithParamInterface<PaneRenderCase> {};

// The same four bytes, 'A', CR, 0x7F and 0x80, go through each kind without EndLine.
TEST_P(TerminalRenderings, BytesReachThePaneWithTheirColours) {
    const PaneRenderCase& c = GetParam();
    const char raw[] = {'A', '\r', '\x7f', '\x80'};
    term->AddData(raw, 4, std::uint8_t(c.kind));
    EXPECT_EQ(text(), c.text);
    for (const auto& [offset, colour] : c.probes)
        EXPECT_EQ(colourAt(term, offset), colour) << offset;
}

// Kind 0 shows CR and 0x80 as <#0D> and <#80>. A and 0x7F are black and the marks blue, the
// reverse of kind 4's colours in the first test. Kind 2 writes "# " and each byte as two hex
// digits, all blue.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TerminalRenderings,
    ::testing::Values(
        PaneRenderCase{"text",
                       0,
                       QStringLiteral("+ A<#0D>\x7f<#80>"),
                       {{2, kBlack}, {3, QRgb(kBlue)}, {8, kBlack}, {9, kBlue}, {13, kBlue}}},
        PaneRenderCase{"hex", 2, QStringLiteral("+ # 41 0D 7F 80"), {{0, kBlue}, {14, kBlue}}},
        // A received CR in a verbatim message breaks the line in the pane.
        PaneRenderCase{
            "verbatim",
            6,
            QStringLiteral("E A\r\n\x7f\u20ac"), // 0x80 is the euro sign in the code page
            {{2, kPurple}, {5, kPurple}}}),
    [](const auto& info) { return std::string(info.param.name); });

// AddData chunks of one kind join one open line, which OpenLineKind reports. AddText of another
// kind first closes that line with \r\n, then writes a complete line of its own, leaving no line
// open. LineCounter counts lines per kind. Index 8 is the 'E' of the kind 8 line.
TEST_F(TerminalOutput, ChunksOfOneKindShareALineAndAnotherKindStartsANewOne) {
    term->AddData(QByteArray("AB"), 4);
    term->AddData(QByteArray("CD"), 4);
    EXPECT_EQ(term->OpenLineKind(), 4);
    term->AddText(QByteArray("Done"), 8);
    EXPECT_EQ(text(), QStringLiteral("+ ABCD\r\nE Done\r\n"));
    EXPECT_EQ(term->OpenLineKind(), TermNoLine);
    EXPECT_EQ(term->LineCounter(4), 1u);
    EXPECT_EQ(term->LineCounter(8), 1u);
    EXPECT_EQ(colourAt(term, 8), kGreen);
}

// Empty AddText with no open line writes nothing, but it does end an open line. With ignoring on,
// neither call adds text, yet the open " - y" line is still ended.
TEST_F(TerminalOutput, EmptyTextOnlyEndsAnOpenLineAndIgnoredCharsStillEndIt) {
    term->AddText(QByteArray(), 6);
    EXPECT_EQ(text(), QString());
    term->AddData(QByteArray("x"), 5);
    term->AddText(QByteArray(), 6);
    EXPECT_EQ(text(), QStringLiteral(" - x\r\n"));

    term->AddData(QByteArray("y"), 5);
    term->setIgnoreAddChars(true);
    term->AddText(QByteArray("dropped"), 7);
    term->AddData(QByteArray("dropped"), 5);
    EXPECT_EQ(text(), QStringLiteral(" - x\r\n - y\r\n"));
    EXPECT_EQ(term->OpenLineKind(), TermNoLine);
}

TEST_F(TerminalOutput, LongMessagesContinueOnBareLines) {
    // 1200 A's after "+ " fill a first line of 501 characters (499 A's) and a bare second line of
    // 501 A's. The third line holds the remaining 200 A's and the 10 B's, 210 characters. The
    // second chunk continues the same open line.
    term->AddData(QByteArray(1200, 'A'), 4);
    term->AddData(QByteArray(10, 'B'), 4);
    EXPECT_EQ(pane()->lineCount(), 3);
    EXPECT_EQ(pane()->lineLength(pane()->lineIndex(0)), 501);
    EXPECT_EQ(pane()->lineLength(pane()->lineIndex(1)), 501);
    EXPECT_EQ(pane()->lineLength(pane()->lineIndex(2)), 210);
    EXPECT_EQ(text().mid(pane()->lineIndex(1), 3), QStringLiteral("AAA"));

    // With the limit set to 10, 15 C's split into "E " plus 9 C's, then a bare line of 6.
    term->setMaxCharsPerLine(10);
    term->AddText(QByteArray(15, 'C'), 6);
    EXPECT_TRUE(text().endsWith(QStringLiteral("\r\nE CCCCCCCCC\r\nCCCCCC\r\n")))
        << text().right(40).toStdString();
}

// Without times, the count is followed by ": ". Clear empties the pane, drops the open line and
// restarts counting, so the next line is number 1 again.
TEST_F(TerminalOutput, CountersRestartAfterClear) {
    term->setShowOptions(Opt::vltsoShowLineCounts);
    for (int i = 0; i < 3; ++i)
        term->AddText(QByteArray("m"), 6);
    EXPECT_TRUE(text().endsWith(QStringLiteral("   3: E m\r\n")));
    term->AddData(QByteArray("open"), 4);
    term->Clear();
    EXPECT_EQ(text(), QString());
    EXPECT_EQ(term->OpenLineKind(), TermNoLine);
    term->AddText(QByteArray("m"), 6);
    EXPECT_EQ(text(), QStringLiteral("   1: E m\r\n"));
}

// Lines "line from" up to "line to-1", each ending in \r\n, in one array.
QByteArray numberedLines(int from, int to) {
    QByteArray out;
    for (int i = from; i < to; ++i)
        out += "line " + QByteArray::number(i) + "\r\n";
    return out;
}

TEST_F(TerminalOutput, TrimKeepsNinetyPercentOfTheLineLimit) {
    // 1101 complete lines in one message, then one more insertion.
    term->AddData(numberedLines(0, 1101), 6);
    ASSERT_EQ(pane()->lineCount(), 1101);
    term->AddText(QByteArray("new"), 8);
    EXPECT_EQ(pane()->lineCount(), 990 + 2); // the old lines, the empty one left open, the new one
    const QString all = text();
    EXPECT_TRUE(all.startsWith(QStringLiteral("line 111\r\n"))) << all.left(20).toStdString();
    EXPECT_TRUE(all.endsWith(QStringLiteral("line 1100\r\n\r\nE new\r\n")));

    // Line by line the pane runs up to the limit and falls back to 990.
    term->Clear();
    // Added one by one, 1100 lines stay. The 1101st insertion brings the pane back to 990 lines
    // including itself, so 111 lines go and "E m 111" leads.
    for (int i = 0; i < 1100; ++i)
        term->AddText(QByteArray("m ") + QByteArray::number(i), 6);
    EXPECT_EQ(pane()->lineCount(), 1100);
    term->AddText(QByteArray("m 1100"), 6);
    EXPECT_EQ(pane()->lineCount(), 990);
    EXPECT_TRUE(text().startsWith(QStringLiteral("E m 111\r\n")));
}

// 200 lines of 14 characters would be 2800. The character limit keeps the pane between 951 and
// 1000 characters, starting at a line start.
TEST_F(TerminalOutput, CharacterLimitKeepsThePaneSmall) {
    term->setMaxChars(1000);
    for (int i = 0; i < 200; ++i)
        term->AddText(QByteArray("0123456789"), 6);
    EXPECT_LE(pane()->textLength(), 1000);
    EXPECT_GT(pane()->textLength(), 950);
    EXPECT_TRUE(text().startsWith(QStringLiteral("E 0123456789\r\n")));

    // Zero characters and negative lines are rejected: MaxChars stays 1000 and MaxLines keeps
    // 1100.
    term->setMaxChars(0);
    term->setMaxLines(-5);
    EXPECT_EQ(term->MaxChars(), 1000);
    EXPECT_EQ(term->EffectiveMaxChars(), 1000);
    EXPECT_EQ(term->MaxLines(), 1100);
}

TEST_F(TerminalOutput, ReadersSelectionAndViewSurviveATrim) {
    term->Form()->resize(400, 450);
    showActive();
    term->AddData(numberedLines(0, 1101), 6);
    pane()->setFocus();
    ASSERT_TRUE(pane()->hasFocus());

    const int start = int(text().indexOf(QStringLiteral("line 500\r\n")));
    pane()->setSelection(start, 8);
    pane()->verticalScrollBar()->setValue(495);
    const QString topBefore =
        pane()->document()->findBlockByNumber(pane()->firstVisibleLine()).text();
    const int deleted = pane()->lineIndex(111);

    term->AddText(QByteArray("new"), 8); // trims 111 lines

    EXPECT_EQ(pane()->textCursor().selectedText(), QStringLiteral("line 500"));
    EXPECT_EQ(pane()->selection(), (toolkit::PaneSelection{start - deleted, start - deleted + 8}));
    EXPECT_EQ(pane()->document()->findBlockByNumber(pane()->firstVisibleLine()).text(), topBefore);
    EXPECT_TRUE(pane()->hasFocus());
}

// While another widget has focus, each insertion puts the cursor at the end, so the selection of
// 0..4 collapses there. processEvents lets the view follow before the first visible line is read.
TEST_F(TerminalOutput, WithoutFocusThePaneFollowsTheNewestLine) {
    term->Form()->resize(400, 450);
    showActive();
    manualLine()->setFocus();
    pane()->setSelection(0, 4);
    for (int i = 0; i < 300; ++i)
        term->AddText(QByteArray("m ") + QByteArray::number(i), 6);
    const auto sel = pane()->selection();
    EXPECT_EQ(sel.anchor, pane()->textLength());
    EXPECT_EQ(sel.position, pane()->textLength());
    QApplication::processEvents();
    EXPECT_GT(pane()->firstVisibleLine(), 250);
}

// The tick clock becomes a counter the test advances; the boxes are shown but disabled. Each
// traffic call writes the milliseconds since the last traffic of either direction into its own
// box: kind 4 and kind 2 into the in box, kind 5 into the out box. AddText of kind 8 does not
// restart the gap, so 'c' shows 7 + 10 = 17.
TEST_F(TerminalOutput, TimeBoxesShowTheGapBetweenTrafficOfEitherDirection) {
    std::uint32_t now = 50000;
    toolkit::SetTickClock([&now] { return now; });
    load(QStringLiteral("    DebugWindowsVisible = True\n"));
    QLineEdit* in = control<QLineEdit>("_DebugInTime");
    QLineEdit* out = control<QLineEdit>("_DebugOutTime");
    EXPECT_FALSE(in->isHidden());
    EXPECT_FALSE(in->isEnabled());
    term->AddData(QByteArray("a"), 4); // 2000 ms since loading
    EXPECT_EQ(in->text(), QStringLiteral("2000"));
    now += 35;
    term->AddData(QByteArray("b"), 5);
    EXPECT_EQ(out->text(), QStringLiteral("35"));
    now += 7;
    term->AddText(QByteArray("not traffic"), 8);
    now += 10;
    term->AddData(QByteArray("c"), 2);
    EXPECT_EQ(in->text(), QStringLiteral("17"));
    // An empty function puts back the clock the tests normally use.
    toolkit::SetTickClock({});
}

// --- Log file ----------------------------------------------------------------------

class TerminalLog : public TerminalFixture {
protected:
    QString logPath() const { return dir.filePath(QStringLiteral("term.log")); }
    // Whole log contents. A file that cannot be opened reads as "<missing>", so an absent log
    // fails comparisons on a visible value.
    QByteArray log() const {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QTemporaryDir dir;
};

// Opening the log writes two CRLFs. After that, the file equals the pane's text converted with
// StringToCp1250, across kinds 4, 2, 8 and 5, a Czech text and a 700-byte line that wraps.
TEST_F(TerminalLog, ReceivesExactlyThePanesCharacters) {
    term->setLogFileName(logPath());
    EXPECT_TRUE(term->LogFileOpen());
    EXPECT_EQ(log(), QByteArray("\r\n\r\n"));
    term->setShowOptions(Opt::vltsoShowTimes | Opt::vltsoShowLineCounts);
    const char raw[] = {'A', '\r', '\n', '\x7f', '\x80', '\0'};
    term->AddData(raw, 6, 4);
    term->AddData(raw, 6, 2);
    term->AddText(QStringLiteral("Příkaz: Finished successfully"), 8);
    term->AddData(QByteArray(700, 'z'), 5);
    EXPECT_EQ(log(), QByteArray("\r\n\r\n") + StringToCp1250(text()));

    term->setLogFileName(logPath()); // same name: no reopen, no separator
    term->AddText(QByteArray("more"), 6);
    EXPECT_EQ(log(), QByteArray("\r\n\r\n") + StringToCp1250(text()));

    // An empty name closes the log. Reopening appends a fresh separator after the old contents;
    // "not logged", added while closed, is never written.
    term->setLogFileName(QString());
    EXPECT_FALSE(term->LogFileOpen());
    term->AddText(QByteArray("not logged"), 6);
    term->setLogFileName(logPath());
    EXPECT_TRUE(log().endsWith("E more\r\n\r\n\r\n"));
}

TEST_F(TerminalLog, IsCutBackToItsNewestNinetyPercent) {
    // Lifting the per-line limit keeps each 100000-byte chunk on one line. A distinct first byte
    // per chunk makes a cut at the wrong place show up.
    term->setMaxCharsPerLine(std::numeric_limits<qint32>::max());
    term->setLogFileName(logPath());
    QByteArray history("\r\n\r\nE ");
    for (int i = 0; i < 10; ++i) {
        QByteArray chunk(100000, char('a' + i));
        chunk[0] = char('0' + i);
        term->AddData(chunk, 6);
        history += chunk;
    }
    // The tenth chunk took the file to 1,000,006 bytes.
    ASSERT_EQ(history.size(), 1000006);
    // 1,000,006 bytes exceed 1,000,000, so only the newest 900000 bytes remain.
    EXPECT_EQ(log(), history.right(900000));
    const QByteArray last(100000, 'k');
    term->AddData(last, 6);
    EXPECT_EQ(log(), history.right(900000) + last); // exactly 1,000,000: not over the limit
}

TEST_F(TerminalLog, AddTextMatchesAddDataFollowedByEndLine) {
    // AddText puts a line and its end into the pane in one insertion when no
    // trim can happen; the result must not differ from the two steps.
    QTemporaryDir otherDir;
    // A second terminal with the same time of day as the expected headers writes each case in two
    // steps, AddData then EndLine, as the reference.
    QWidget otherOwner;
    otherOwner.setObjectName(QStringLiteral("frmMain"));
    auto* other = new VLumTerminal(&otherOwner);
    other->setObjectName(QStringLiteral("termData"));
    other->setTimeOfDaySource([] { return QTime(9, 5, 3, 123); });
    const QString otherLog = otherDir.filePath(QStringLiteral("two-step.log"));
    term->setLogFileName(logPath());
    other->setLogFileName(otherLog);
    const struct {
        QByteArray text;
        int kind;
    } lines[] = {{"InGet: Command begin", 8}, {QByteArray("\x02" "014404X000047\x03"), 5},
                 {"two\r\nlines", 6}, {"", 7}, {"stray kind", 16}, {"TCP ERROR: x", 7}};
    // Both terminals start with an open kind 4 line, so the first AddText has to end it.
    term->AddData(QByteArray("open "), 4);
    other->AddData(QByteArray("open "), 4);
    for (const auto& l : lines) {
        term->AddText(l.text, std::uint8_t(l.kind));
        other->AddData(l.text, std::uint8_t(l.kind));
        other->EndLine();
    }
    const QString expected = other->RichEdit()->paneText();
    EXPECT_EQ(text(), expected);
    // Stops at the first character whose colour differs.
    for (int i = 0; i < expected.size(); ++i)
        ASSERT_EQ(colourAt(term, i), colourAt(other, i)) << "at " << i;
    QFile f(otherLog);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(log(), f.readAll());
}

// With a limit below ten, an overflow empties the file instead of keeping its newest part. The
// 4-byte separator plus "E hello" is 11 bytes, over 9, so only the line end stays. Adding " - ab"
// makes 7 bytes, within the limit, so it is kept.
TEST_F(TerminalLog, LimitBelowTenEmptiesTheFileAtEachOverflow) {
    term->setLogFileMaxLen(9);
    term->setLogFileName(logPath());
    term->AddText(QByteArray("hello"), 6); // "E hello" overflows; the line end is written unchecked
    EXPECT_EQ(log(), QByteArray("\r\n"));
    term->AddData(QByteArray("ab"), 5);
    EXPECT_EQ(log(), QByteArray("\r\n - ab"));
}

TEST_F(TerminalLog, UnusableNameLeavesLoggingOffSilently) {
    // A directory cannot be opened as a log file, so logging stays off and the pane still takes
    // text.
    term->setLogFileName(dir.path());
    EXPECT_FALSE(term->LogFileOpen());
    term->AddText(QByteArray("still shown"), 6);
    EXPECT_EQ(text(), QStringLiteral("E still shown\r\n"));
}

// --- Component and window -------------------------------------------------------------

using TerminalWindow = TerminalFixture;

// The form is named after the terminal with "_Form" and is hidden at 400x450. The pane is 398x357
// with no wrapping; the hex line and the mode group start hidden, and ModeIndex starts at -1.
TEST_F(TerminalWindow, BuildsItsNamedControlsWithCzechTextsAndHints) {
    QWidget* form = term->Form();
    EXPECT_EQ(form->objectName(), QStringLiteral("termData_Form"));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Terminál"));
    EXPECT_TRUE(form->isHidden());
    EXPECT_EQ(form->size(), QSize(400, 450));
    EXPECT_EQ(pane()->objectName(), QStringLiteral("termData_RichEdit"));
    EXPECT_EQ(pane()->geometry(), QRect(0, 0, 398, 357));
    EXPECT_EQ(pane()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(manualLine()->geometry(), QRect(2, 358, 396, 21));
    EXPECT_TRUE(hexLine()->isHidden());
    auto* group = control<QGroupBox>("_RGroupMode");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), QStringLiteral("Režim"));
    EXPECT_TRUE(group->isHidden());
    EXPECT_EQ(term->ModeIndex(), -1);

    struct ButtonCase {
        const char* suffix;
        const char* text;
        const char* hint;
        QRect rect;
        bool enabled;
    };
    // Undock starts disabled because the form is floating.
    for (const ButtonCase& b :
         {ButtonCase{
              "_SendLinebutton", "Odeslat", "Odeslat s odřádkováním", {96, 388, 75, 25}, true},
          ButtonCase{"_BtnDirect", "Přímo", "Odeslat bez odřádkování", {176, 388, 75, 25}, true},
          ButtonCase{"_Clear", "Vymazat", "Vymazat historii", {96, 420, 75, 25}, true},
          ButtonCase{
              "_BtnUndock", "Uvolnit okno", "Uvolnit okno terminálu", {176, 420, 75, 25}, false}}) {
        QPushButton* btn = button(b.suffix);
        ASSERT_NE(btn, nullptr) << b.suffix;
        EXPECT_EQ(btn->text(), QString::fromUtf8(b.text));
        EXPECT_EQ(btn->toolTip(), QString::fromUtf8(b.hint));
        EXPECT_EQ(btn->geometry(), b.rect) << b.suffix;
        EXPECT_EQ(btn->isEnabled(), b.enabled) << b.suffix;
    }
    for (const char* suffix : {"_DebugInTime", "_DebugOutTime"}) {
        QLineEdit* box = control<QLineEdit>(suffix);
        ASSERT_NE(box, nullptr);
        // suffix + 1 skips the leading underscore, so each debug box shows its own name.
        EXPECT_EQ(box->text(), QString::fromLatin1(suffix + 1));
        EXPECT_FALSE(box->isEnabled());
        EXPECT_TRUE(box->isHidden());
    }

    // Anchors: the pane grows with the window, the buttons keep to the bottom left.
    form->show();
    // Growing by 100 each way widens and lengthens the pane by 100. The manual line moves down 100
    // and widens, and the buttons move down 100 but keep their left edge.
    form->resize(500, 550);
    EXPECT_EQ(pane()->geometry(), QRect(0, 0, 498, 457));
    EXPECT_EQ(manualLine()->geometry(), QRect(2, 458, 496, 21));
    EXPECT_EQ(button("_Clear")->geometry(), QRect(96, 520, 75, 25));
}

// A new object name renames the form and the controls by their suffixes. Button captions, typed
// text and the caption from setCaption are kept.
TEST_F(TerminalWindow, RenamingRenamesWindowAndControlsAndKeepsTexts) {
    term->setCaption(QStringLiteral("Provoz"));
    manualLine()->setText(QStringLiteral("AT"));
    term->setObjectName(QStringLiteral("termLog"));
    EXPECT_EQ(term->Form()->objectName(), QStringLiteral("termLog_Form"));
    EXPECT_EQ(pane()->objectName(), QStringLiteral("termLog_RichEdit"));
    EXPECT_EQ(button("_BtnDirect")->text(), QStringLiteral("Přímo"));
    EXPECT_EQ(manualLine()->text(), QStringLiteral("AT"));
    EXPECT_EQ(term->Form()->windowTitle(), QStringLiteral("Provoz"));
}

// The owner's definition lists only properties that differ from their defaults, in declaration
// order.
TEST_F(TerminalWindow, StoresOnlyWhatDiffersInDeclarationOrder) {
    QString def = toolkit::WriteDefinition(&owner);
    // A floating window reads as not docked, which differs from the default.
    EXPECT_TRUE(def.contains(
        QStringLiteral("    Caption = 'Terminal'\n    Docked = False\n    ModeIndex = -1\n  end")))
        << def.toStdString();

    term->setShowOptions(Opt::vltsoShowTimes);
    term->setVisible(true);
    term->setModeItems({QStringLiteral("A"), QStringLiteral("B")});
    term->setMaxLines(2000);
    // Setting two mode items also writes ModeIndex = 0. The properties come out as Caption,
    // Docked, Visible, ModeIndex, MaxLines, ModeItems and ShowOptions.
    def = toolkit::WriteDefinition(&owner);
    EXPECT_TRUE(def.contains(QStringLiteral(
        "    Caption = 'Terminal'\n    Docked = False\n    Visible = True\n    ModeIndex = 0\n"
        "    MaxLines = 2000\n    ModeItems = ('A', 'B')\n"
        "    ShowOptions = [vltsoShowTimes]\n  end")))
        << def.toStdString();
}

// ShowTimes is read as a legacy property. True sets vltsoShowTimes; False clears it even when it
// follows a ShowOptions list that contains it.
TEST_F(TerminalWindow, LegacyShowTimesValueSetsOrClearsTheTimeOption) {
    load(QStringLiteral("    ShowTimes = True\n"));
    EXPECT_EQ(term->ShowOptions(), VLumTerminal::VLumTerminal_ShowOptions(Opt::vltsoShowTimes));
    load(QStringLiteral(
        "    ShowOptions = [vltsoShowLineCounts, vltsoShowTimes]\n    ShowTimes = False\n"));
    EXPECT_EQ(term->ShowOptions(),
              VLumTerminal::VLumTerminal_ShowOptions(Opt::vltsoShowLineCounts));
}

// OnFormCreate receives the form already visible. Caption, bounds and ShowHexEdit from the
// definition are applied to it.
TEST_F(TerminalWindow, LoadingShowsPlacesFitsAndReportsTheWindow) {
    QWidget* created = nullptr;
    bool visibleWhenCreated = false;
    term->OnFormCreate = [&](QWidget* form) {
        created = form;
        visibleWhenCreated = form->isVisible();
    };
    load(QStringLiteral(
        "    Caption = 'Terminal'\n    Visible = True\n    FormLeft = 10\n    FormTop = 20\n"
        "    FormWidth = 300\n    FormHeight = 200\n    ShowHexEdit = True\n"));
    EXPECT_EQ(created, term->Form());
    EXPECT_TRUE(visibleWhenCreated);
    EXPECT_TRUE(term->Visible());
    EXPECT_EQ(term->Form()->windowTitle(), QStringLiteral("Terminal"));
    EXPECT_EQ(term->Form()->pos(), QPoint(10, 20));
    EXPECT_EQ(term->Form()->size(), QSize(300, 200));
    EXPECT_FALSE(hexLine()->isHidden());

    // Bounds that leave the desktop are pulled back onto it.
    term->setFormLeft(5000);
    term->setFormTop(-300);
    load();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The frame's right edge is placed at the available area's right edge and its top at the
    // area's top, and FormLeft and FormTop report the fitted values.
    EXPECT_EQ(term->FormLeft(), area.right() + 1 - term->Form()->frameGeometry().width());
    EXPECT_EQ(term->FormTop(), area.top());
}

// Visible follows the window: hiding the form directly makes it read false, and setting it again
// shows the form.
TEST_F(TerminalWindow, VisibleTogglesTheWindow) {
    load();
    EXPECT_FALSE(term->Visible());
    term->setVisible(true);
    EXPECT_TRUE(term->Form()->isVisible());
    term->Form()->hide();
    EXPECT_FALSE(term->Visible());
    term->setVisible(true);
    EXPECT_TRUE(term->Form()->isVisible());
}

// A page control named pgcMain with one page, under the owner. Docking tests dock into it, and the
// stored ParentPageControl name resolves to it.
class TerminalDocking : public TerminalFixture {
protected:
    TerminalDocking() {
        pages = new QTabWidget(&owner);
        pages->setObjectName(QStringLiteral("pgcMain"));
        pages->resize(700, 300);
        pages->addTab(new QWidget, QStringLiteral("Other"));
    }
    // Docked means the form's parent is one of the pages.
    bool onPage() const { return pages->indexOf(term->Form()->parentWidget()) >= 0; }

    QTabWidget* pages = nullptr;
};

// Docking adds a page titled with the caption, selects it and enables undock; later caption
// changes retitle the page.
TEST_F(TerminalDocking, DocksIntoAPageControlAndFloatsAgainAtItsUndockedSize) {
    load(QStringLiteral("    Visible = True\n    FormLeft = 40\n    FormTop = 50\n"));
    term->setParentPageControl(pages);
    ASSERT_TRUE(onPage());
    EXPECT_TRUE(term->Docked());
    EXPECT_EQ(pages->count(), 2);
    EXPECT_EQ(pages->tabText(1), QStringLiteral("Terminal"));
    EXPECT_EQ(pages->currentIndex(), 1);
    EXPECT_TRUE(button("_BtnUndock")->isEnabled());
    term->setCaption(QStringLiteral("Provoz"));
    EXPECT_EQ(pages->tabText(1), QStringLiteral("Provoz"));

    // Docked, the sizes are those the window will float with.
    pages->resize(900, 600);
    QApplication::processEvents();
    EXPECT_EQ(term->FormWidth(), 400);
    EXPECT_EQ(term->FormHeight(), 450);
    term->setFormWidth(350);
    EXPECT_EQ(term->FormWidth(), 350);
    term->setFormLeft(123);
    EXPECT_TRUE(onPage());
    EXPECT_EQ(term->FormLeft(), 123);

    button("_BtnUndock")->click();
    EXPECT_FALSE(onPage());
    EXPECT_TRUE(term->Form()->isWindow());
    EXPECT_TRUE(term->Form()->isVisible());
    EXPECT_FALSE(term->Docked());
    EXPECT_EQ(pages->count(), 1);
    EXPECT_EQ(term->Form()->pos(), QPoint(123, 50));
    EXPECT_EQ(term->Form()->size(), QSize(350, 450));
    EXPECT_FALSE(button("_BtnUndock")->isEnabled());

    // Output goes on whichever way the window sits.
    term->AddText(QByteArray("still here"), 6);
    EXPECT_EQ(text(), QStringLiteral("E still here\r\n"));
}

// The stored name is resolved when loading ends, and a visible terminal docks onto a visible page.
TEST_F(TerminalDocking, StoredPageControlNameDocksWhenLoadingEnds) {
    load(QStringLiteral("    Visible = True\n    ParentPageControl = pgcMain\n"));
    EXPECT_TRUE(onPage());
    EXPECT_EQ(term->ParentPageControl(), pages);
    EXPECT_TRUE(pages->isTabVisible(1));
}

// A hidden terminal docks with its page hidden until Visible is set. A null page control removes
// the page and floats the form, still visible.
TEST_F(TerminalDocking, HiddenWindowDocksWithAHiddenSheet) {
    term->setParentPageControl(pages);
    ASSERT_TRUE(onPage());
    EXPECT_FALSE(pages->isTabVisible(1));
    term->setVisible(true);
    EXPECT_TRUE(pages->isTabVisible(1));
    term->setParentPageControl(nullptr);
    EXPECT_FALSE(onPage());
    EXPECT_EQ(pages->count(), 1);
    EXPECT_TRUE(term->Form()->isVisible());
}

// What the window manager's close button delivers: a spontaneous close
// event. True when the window let itself be closed.
bool operatorCloses(QWidget* form) {
    // notify only delivers the event. The form is hidden here on acceptance, as the window
    // system's close path would do.
    QCloseEvent close;
    QSpontaneKeyEvent::setSpontaneous(&close);
    // sendEvent would clear the spontaneous mark; notify delivers the event
    // as the platform's own is delivered.
    QCoreApplication::instance()->notify(form, &close);
    if (close.isAccepted())
        form->hide();
    return close.isAccepted();
}

// trmcaDock without a page control refuses the close. trmcaMinimize refuses and minimises the
// window, and trmcaHide accepts, so Visible reads false.
TEST_F(TerminalDocking, CloseButtonFollowsTheCloseAction) {
    load(QStringLiteral("    Visible = True\n"));
    QWidget* form = term->Form();
    const auto close = [&form] { return operatorCloses(form); };

    // Dock without a page control: nothing happens, the window stays open.
    EXPECT_FALSE(close());
    EXPECT_TRUE(form->isVisible());

    term->setTermCloseAction(VLumTerminal::trmcaMinimize);
    EXPECT_FALSE(close());
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    form->showNormal();

    term->setTermCloseAction(VLumTerminal::trmcaHide);
    EXPECT_TRUE(close());
    EXPECT_FALSE(term->Visible());
    term->setVisible(true);

    // Dock with a page control: the floating window docks.
    term->setTermCloseAction(VLumTerminal::trmcaDock);
    term->setParentPageControl(pages);
    button("_BtnUndock")->click();
    ASSERT_FALSE(onPage());
    // With a page control, trmcaDock refuses the close and docks the floating window back.
    EXPECT_FALSE(close());
    EXPECT_TRUE(onPage());
    EXPECT_FALSE(form->isHidden());
    button("_BtnUndock")->click();

    // Free: the window goes and the terminal drops everything from then on.
    term->setTermCloseAction(VLumTerminal::trmcaFree);
    QPointer<QWidget> watch = form;
    EXPECT_TRUE(close());
    EXPECT_EQ(term->Form(), nullptr);
    // The form is deleted later, so pending deferred deletes must run before the guard reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
    term->AddText(QByteArray("dropped"), 6);
    term->setVisible(true);
    term->setShowHexEdit(true);
    term->setModeItems({QStringLiteral("x")});
    term->SendLine();
    EXPECT_EQ(term->RichEdit(), nullptr);
}

// The application closes every window when it quits; a window that refuses
// cancels the quit. Whatever its close action, the terminal lets that close
// through.
TEST_F(TerminalDocking, TheProgramsOwnCloseAlwaysGoesThrough) {
    load(QStringLiteral("    Visible = True\n"));
    // form->close() is not spontaneous. For both actions that refuse the window manager's close
    // button, this close is accepted and hides the form.
    for (auto action : {VLumTerminal::trmcaDock, VLumTerminal::trmcaMinimize}) {
        term->setTermCloseAction(action);
        term->setVisible(true);
        QWidget* form = term->Form();
        ASSERT_TRUE(form->isVisible());
        EXPECT_TRUE(form->close()) << action;
        EXPECT_FALSE(form->isVisible()) << action;
    }
}

// FormOnTop sets the stays-on-top flag. ShowOnTaskbar takes the form out from under the owner and
// puts it back. Each change keeps the form visible at its position, and each keeps the on-top flag
// as it was set.
TEST_F(TerminalWindow, OnTopAndTaskbarStylesApplyToTheFloatingWindow) {
    load(QStringLiteral("    Visible = True\n    FormLeft = 30\n    FormTop = 40\n"));
    QWidget* form = term->Form();
    EXPECT_EQ(form->parentWidget(), &owner); // the owner's window: no taskbar entry of its own
    term->setFormOnTop(true);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(form->isVisible());
    term->setShowOnTaskbar(true);
    EXPECT_EQ(form->parentWidget(), nullptr);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->pos(), QPoint(30, 40));
    term->setFormOnTop(false);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowStaysOnTopHint);
    term->setShowOnTaskbar(false);
    EXPECT_EQ(form->parentWidget(), &owner);
    EXPECT_TRUE(form->isVisible());
}

// A form with its own taskbar entry has no parent, yet deleting the terminal still deletes it. A
// second terminal's form goes when its owner widget is deleted.
TEST_F(TerminalWindow, DestroyingTheOwnerTakesTheWindowAlong) {
    term->setShowOnTaskbar(true);
    QPointer<QWidget> form = term->Form();
    auto* other = new QWidget;
    auto* second = new VLumTerminal(other);
    QPointer<QWidget> secondForm = second->Form();
    delete other;
    EXPECT_TRUE(secondForm.isNull());
    delete term;
    term = nullptr;
    EXPECT_TRUE(form.isNull());
}

} // namespace
