// Find, filter, pause, export and the continuous log of the terminal window,
// driven through real key events where the operator uses keys.

#include "terminal/terminal_test_support.h"
#include "test_messages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>

namespace {

// Exercises the terminal's find bar, filter bar, pause, text and CSV export and rotating
// continuous log. The fixture's constructor loads a definition with times shown, and tests push
// traffic through AddData and AddText. They then drive the bars with key clicks on the pane or the
// manual line and check the pane's lines, selection and highlights. Several tests feed the same
// data to a second, unfiltered or unpaused terminal with the same fixed time source and compare
// pane text, records or log files. Files go into a per-test temporary directory.
const QString kStationA = QStringLiteral("10.0.0.5:4001");
const QString kStationB = QStringLiteral("10.0.0.7:4002");

// Reads the whole file; if it cannot be opened, yields the bytes <missing> instead.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The constructor reloads the terminal with vltsoShowTimes set, which is why every expected pane
// line starts with the time 9:05:03.123.
class TerminalWatch : public TerminalFixture {
protected:
    TerminalWatch() { load(QStringLiteral("    ShowOptions = [vltsoShowTimes]\n")); }

    // The text of each line the view shows.
    QStringList visibleLines() const {
        // Iterates blocks and skips empty ones, so the empty block after the final line break
        // never appears in the comparisons.
        QStringList out;
        for (int i = 0; i < pane()->blockCount(); ++i) {
            if (pane()->lineVisible(i) && !pane()->lineText(i).isEmpty())
                out << pane()->lineText(i);
        }
        return out;
    }
    // Counts empty visible lines too and walks lineCount, so its result can be compared directly
    // with pane()->lineCount().
    static int visibleLinesOf(const VLumTerminal* t) {
        int n = 0;
        for (int i = 0; i < t->RichEdit()->lineCount(); ++i)
            n += t->RichEdit()->lineVisible(i) ? 1 : 0;
        return n;
    }
    QLineEdit* findText() const { return control<QLineEdit>("_FindText"); }
    QLabel* findCount() const { return control<QLabel>("_FindCount"); }
    QString selected() const {
        // Anchor and position can come in either order. For example, anchor 10 and position 7 give
        // mid(7, 3).
        const toolkit::PaneSelection s = pane()->selection();
        return text().mid(std::min(s.anchor, s.position), std::abs(s.position - s.anchor));
    }

    // Traffic of two stations, information, errors and command progress.
    static void feed(VLumTerminal* t, int rounds) {
        // Each round sends a received frame, alternating station A on even rounds and B on odd
        // ones, and a second chunk from the same station. It also sends a kind 5 frame with no
        // station and a kind 8 progress text. Every third round (0, 3, 6, …) adds a kind 7 error.
        for (int i = 0; i < rounds; ++i) {
            t->AddData(QByteArray("\x02"
                                  "01"
                                  "\x03"
                                  "\r",
                                  5),
                       4, i % 2 ? kStationB : kStationA);
            // The X joins the open received line, which is shown later as <#02>01<#03><#0D>X.
            t->AddData(QByteArray("X", 1), 4, i % 2 ? kStationB : kStationA);
            t->AddData(QByteArray("\x02"
                                  "0R"
                                  "\x03",
                                  4),
                       5);
            t->AddText(QStringLiteral("InGet: Command begin %1").arg(i), 8);
            if (i % 3 == 0)
                t->AddText(QStringLiteral("TCP ERROR: abc %1").arg(i), 7);
        }
    }

    // Each test gets its own directory for logs and exports, removed with the fixture.
    QTemporaryDir dir;
};

TEST_F(TerminalWatch, FindsTextAndHexAcrossLinesWithWrappingNextAndPrevious) {
    term->AddText(QByteArray("ABC one"), 6);
    term->AddData(QByteArray("\x02"
                             "01"
                             "\x03",
                             4),
                  4, kStationA);
    term->AddText(QByteArray("abc two"), 6);
    term->AddData(QByteArray("\x02"
                             "01",
                             3),
                  2);
    term->AddText(QByteArray("last abc"), 7);
    showActive();
    pane()->setFocus();
    const QRect paneRect = pane()->geometry();

    // The find bar must open above the pane, taking its space from the top only. Ctrl+F must not
    // leak a character into the manual line.
    QTest::keyClick(pane(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(control<QWidget>("_FindBar")->isVisible());
    EXPECT_EQ(pane()->geometry().bottom(), paneRect.bottom());
    EXPECT_EQ(pane()->geometry().top(), control<QWidget>("_FindBar")->geometry().bottom() + 1);
    EXPECT_TRUE(findText()->hasFocus());
    EXPECT_EQ(manualLine()->text(), QString()); // Ctrl+F typed nothing
    QTest::keyClicks(findText(), QStringLiteral("abc"));
    // Without case matching, "abc" hits ABC one, abc two and last abc, so 3 matches. The first,
    // "ABC", is selected and the label is 1-based.
    EXPECT_EQ(term->FindMatchCount(), 3);
    EXPECT_EQ(pane()->highlightCount(), 3);
    EXPECT_EQ(findCount()->text(), QStringLiteral("1 / 3"));
    EXPECT_EQ(selected(), QStringLiteral("ABC"));

    // F3 goes on line by line and wraps; Shift+F3 goes back and wraps.
    const int first = pane()->lineFromPosition(pane()->selection().position);
    QTest::keyClick(findText(), Qt::Key_F3);
    EXPECT_EQ(selected(), QStringLiteral("abc"));
    EXPECT_GT(pane()->lineFromPosition(pane()->selection().position), first);
    // From match 1, two more F3 presses go to 2 and then wrap to 0.
    QTest::keyClick(findText(), Qt::Key_F3);
    QTest::keyClick(findText(), Qt::Key_F3);
    EXPECT_EQ(term->FindCurrent(), 0);
    EXPECT_EQ(pane()->lineFromPosition(pane()->selection().position), first);
    // Shift+F3 from 0 wraps back to the last match, index 2, shown as 3 / 3. Shift+Return also
    // steps back, to 1.
    QTest::keyClick(findText(), Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(term->FindCurrent(), 2);
    EXPECT_EQ(findCount()->text(), QStringLiteral("3 / 3"));
    QTest::keyClick(findText(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(term->FindCurrent(), 1);

    // Matching case leaves one.
    control<QCheckBox>("_FindCase")->click();
    // With case on, only the two lower-case occurrences remain.
    EXPECT_TRUE(term->FindMatchCase());
    EXPECT_EQ(term->FindMatchCount(), 2);
    EXPECT_EQ(pane()->highlightCount(), 2);

    // Hex bytes are found as the text rendering and as the hex rendering show them.
    control<QCheckBox>("_FindHex")->click();
    findText()->clear();
    // In hex mode the typed bytes are matched against both frames, whichever way each line is
    // rendered.
    QTest::keyClicks(findText(), QStringLiteral("02 30 31"));
    EXPECT_EQ(term->FindMatchCount(), 2);
    // The search goes on from the last match, in the hex line, and wraps.
    EXPECT_EQ(selected(), QStringLiteral("02 30 31"));
    // The next match lies in the frame logged as text, so the selection covers its text form.
    QTest::keyClick(findText(), Qt::Key_F3);
    EXPECT_EQ(selected(), QStringLiteral("<#02>01"));
    findText()->clear();
    // G is not a hex digit, so there are no matches and the count label shows an error text
    // instead of a position.
    QTest::keyClicks(findText(), QStringLiteral("0G"));
    EXPECT_EQ(term->FindMatchCount(), 0);
    EXPECT_EQ(findCount()->text(), QStringLiteral("Neplatný hex"));

    // Escape hides the bar, drops all highlights and gives the pane back its full geometry.
    QTest::keyClick(findText(), Qt::Key_Escape);
    EXPECT_FALSE(control<QWidget>("_FindBar")->isVisible());
    EXPECT_EQ(pane()->highlightCount(), 0);
    EXPECT_EQ(pane()->geometry(), paneRect);
}

TEST_F(TerminalWatch, AFoundLineStaysInViewWhileTrafficGoesOn) {
    for (int i = 0; i < 200; ++i)
        term->AddText(QByteArray("line ") + QByteArray::number(i), 6);
    showActive();
    QTest::keyClick(manualLine(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(findText(), QStringLiteral("line 20"));
    ASSERT_EQ(selected(), QStringLiteral("line 20"));
    for (int i = 200; i < 300; ++i)
        term->AddText(QByteArray("line ") + QByteArray::number(i), 6);
    // Adding 100 more lines, which adds more matches, must not move the selection off the found
    // text.
    EXPECT_EQ(selected(), QStringLiteral("line 20"));
}

TEST_F(TerminalWatch, FilterByKindStationAndTextHidesLinesButNotTheLogs) {
    // The same traffic into two terminals with logs; one is filtered throughout.
    auto run = [this](VLumTerminal* t, const QString& name, bool filtered) {
        // Logs are set before feeding so both files capture all 30 rounds. Station A and the
        // removal of bit 8 (progress) apply to the view only.
        t->setLogFileName(dir.filePath(name + QStringLiteral(".log")));
        t->setRotatingLogFolder(dir.filePath(name));
        if (filtered) {
            t->setFilterStation(kStationA);
            t->setFilterKinds(t->FilterKinds() & ~(1 << 8));
        }
        feed(t, 30);
        t->FlushRotatingLog();
    };
    VLumTerminal plain(&owner);
    plain.setObjectName(QStringLiteral("termPlain"));
    plain.setTimeOfDaySource([] { return QTime(9, 5, 3, 123); });
    plain.setShowOptions(term->ShowOptions());
    run(&plain, QStringLiteral("plain"), false);
    run(term, QStringLiteral("filtered"), true);
    // The filter hides lines but the log file still gets everything, byte for byte.
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("filtered.log"))),
              readFile(dir.filePath(QStringLiteral("plain.log"))));
    auto entries = [](const QStringList& files) {
        QByteArrayList lines;
        for (const QString& f : files)
            for (const QByteArray& line : readFile(f).split('\n'))
                if (!line.isEmpty())
                    lines << line.mid(24); // without the date and time
        return lines;
    };
    EXPECT_EQ(entries(term->RotatingLogFiles()), entries(plain.RotatingLogFiles()));
    // Four entries per round plus one error in every third round: 30 × 4 + 10 = 130.
    EXPECT_EQ(entries(plain.RotatingLogFiles()).size(), 30 * 4 + 10);
    // Records are kept for hidden lines as well.
    EXPECT_EQ(term->LineRecords().size(), plain.LineRecords().size());

    // Station A's received lines and everything sent (to every station); no
    // progress, no errors of no station.
    QStringList expected;
    // Even rounds carry station A's received line. Every round's sent frame has no station and
    // passes the station filter.
    for (int i = 0; i < 30; ++i) {
        if (i % 2 == 0)
            expected << QStringLiteral("9:05:03.123: + <#02>01<#03><#0D>X");
        expected << QStringLiteral("9:05:03.123:  - <#02>0R<#03>");
    }
    EXPECT_EQ(visibleLines(), expected);
    EXPECT_EQ(pane()->lineCount(), plain.RichEdit()->lineCount());
    // Hidden lines stay in the pane text; only their visibility changes.
    EXPECT_EQ(text(), plain.RichEdit()->paneText());

    // Without a port the filter takes the station at any port.
    term->setFilterStation(QStringLiteral("10.0.0.5"));
    term->AddText(QByteArray("again"), 4, QStringLiteral("10.0.0.5:5000"));
    term->AddText(QByteArray("other"), 4, QStringLiteral("10.0.0.50:4001"));
    EXPECT_EQ(visibleLines().size(), expected.size() + 1);
    EXPECT_EQ(visibleLines().last(), QStringLiteral("9:05:03.123: + again"));
    term->setFilterStation(kStationA);
    EXPECT_EQ(visibleLines(), expected);

    // Through the bar: Ctrl+Shift+F, the kinds menu, a text, then closing shows all.
    showActive();
    QTest::keyClick(manualLine(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(control<QWidget>("_FilterBar")->isVisible());
    auto* station = control<QComboBox>("_FilterStation");
    // The stations' addresses, and the one set in code.
    ASSERT_EQ(station->count(), 5);
    EXPECT_EQ(station->currentText(), kStationA);
    station->setCurrentIndex(0);
    // Actions are addressed by index in the kinds menu. Each trigger toggles one kind, as the
    // comments beside them note.
    auto* kinds = control<QWidget>("_FilterBar")->findChild<QToolButton*>();
    const auto actions = kinds->menu()->actions();
    actions.at(0)->trigger(); // received off
    actions.at(1)->trigger(); // sent off
    actions.at(4)->trigger(); // progress on again
    // The text filter "begin 2" matches round 2 and rounds 20–29, so 11 lines.
    QTest::keyClicks(control<QLineEdit>("_FilterText"), QStringLiteral("begin 2"));
    EXPECT_EQ(visibleLines(),
              QStringList({QStringLiteral("9:05:03.123: E InGet: Command begin 2"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 20"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 21"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 22"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 23"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 24"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 25"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 26"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 27"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 28"),
                           QStringLiteral("9:05:03.123: E InGet: Command begin 29")}));
    // New lines follow the filter as they arrive.
    term->AddText(QStringLiteral("InGet: Command begin 2x"), 8);
    // "begin 2x" matches and "begin 3x" does not, so 12 lines.
    term->AddText(QStringLiteral("InGet: Command begin 3x"), 8);
    EXPECT_EQ(visibleLines().size(), 12);
    EXPECT_EQ(visibleLines().last(), QStringLiteral("9:05:03.123: E InGet: Command begin 2x"));

    // The last tool button on the bar closes it, which clears the filter and makes every line
    // visible again.
    control<QWidget>("_FilterBar")->findChildren<QToolButton*>().last()->click();
    EXPECT_FALSE(term->FilterActive());
    EXPECT_EQ(visibleLines().size(), pane()->lineCount());
}

TEST_F(TerminalWatch, PauseHoldsTheViewWhileTenThousandLinesArriveAndShowsThemAfter) {
    // Only the fixture terminal pauses. The plain one receives the same calls for comparison.
    term->setLogFileName(dir.filePath(QStringLiteral("paused.log")));
    VLumTerminal plain(&owner);
    plain.setTimeOfDaySource([] { return QTime(9, 5, 3, 123); });
    plain.setShowOptions(term->ShowOptions());
    plain.setLogFileName(dir.filePath(QStringLiteral("plain.log")));
    auto both = [&](auto&& f) {
        f(term);
        f(&plain);
    };
    both([](VLumTerminal* t) { feed(t, 5); });
    both([](VLumTerminal* t) { t->AddData(QByteArray("open"), 4, kStationA); });
    // Ends with an open station A line, so the " line" chunk during the pause continues it rather
    // than starting a new line.
    const QString before = text();
    showActive();

    QTest::keyClick(pane(), Qt::Key_Pause);
    ASSERT_TRUE(term->Paused());
    EXPECT_TRUE(control<QWidget>("_PauseBar")->isVisible());
    both([](VLumTerminal* t) {
        t->AddData(QByteArray(" line"), 4, kStationA); // continues the open line
        for (int i = 0; i < 10000; ++i)
            t->AddText(QByteArray("line ") + QByteArray::number(i), i % 2 ? 4 : 5,
                       i % 2 ? kStationB : QString());
    });
    // While paused, the pane text does not change at all.
    EXPECT_EQ(text(), before);
    // Counts only the 10000 new lines, not the continuation of the open line.
    EXPECT_EQ(term->PausedLines(), 10000);
    // The pause label may update after the calls return, so the test waits for it to show the
    // count.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return control<QLabel>("_PauseLabel")->text().contains(QStringLiteral("10000")); }));
    // Captured meanwhile: the log has every line already.
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("paused.log"))),
              readFile(dir.filePath(QStringLiteral("plain.log"))));

    QTest::keyClick(pane(), Qt::Key_Pause);
    EXPECT_FALSE(term->Paused());
    EXPECT_FALSE(control<QWidget>("_PauseBar")->isVisible());
    EXPECT_LE(pane()->lineCount(), term->MaxLines());
    EXPECT_LE(pane()->textLength(), term->EffectiveMaxChars());
    EXPECT_EQ(pane()->lineText(pane()->blockCount() - 2),
              QStringLiteral("9:05:03.123: + line 9999"));
    // The newest lines are the same as in a terminal that never paused.
    const QStringList mine = text().split(QStringLiteral("\r\n"));
    const QStringList theirs = plain.RichEdit()->paneText().split(QStringLiteral("\r\n"));
    // After trimming to MaxLines and EffectiveMaxChars, the last 500 lines must equal those of a
    // terminal that never paused.
    EXPECT_EQ(mine.mid(mine.size() - 500), theirs.mid(theirs.size() - 500));
    // Records went with the trimmed lines.
    EXPECT_LE(term->LineRecords().size(), std::size_t(term->MaxLines()));
    EXPECT_EQ(term->LineRecords().back().bytes, QByteArray("line 9999"));
    EXPECT_EQ(term->LineRecords().back().station, kStationB);
}

TEST_F(TerminalWatch, AShortPauseEndsWithExactlyThePaneOfARunWithout) {
    VLumTerminal plain(&owner);
    plain.setTimeOfDaySource([] { return QTime(9, 5, 3, 123); });
    plain.setShowOptions(term->ShowOptions());
    feed(term, 3);
    feed(&plain, 3);
    term->AddData(QByteArray("open"), 4);
    plain.AddData(QByteArray("open"), 4);
    term->setPaused(true);
    for (VLumTerminal* t : {term, &plain}) {
        // The six bytes continue the open "open" line while paused. The 700 z's give a long single
        // line.
        t->AddData(QByteArray("\x01 more", 6), 4);
        feed(t, 4);
        t->AddData(QByteArray(700, 'z'), 6);
    }
    // A filter set and cleared while paused leaves nothing hidden.
    term->setFilterKinds(1 << 8);
    EXPECT_LT(visibleLinesOf(term), pane()->lineCount());
    term->setFilterKinds(0x1FFFF);
    term->setPaused(false);
    EXPECT_EQ(visibleLinesOf(term), pane()->lineCount());
    EXPECT_EQ(text(), plain.RichEdit()->paneText());
    // Colours are sampled every 7th character and must match the unpaused run.
    for (int i = 0; i < text().size(); i += 7)
        ASSERT_EQ(pane()->colourAt(i), plain.RichEdit()->colourAt(i)) << i;
}

TEST_F(TerminalWatch, ExportsThePaneOrTheSelectionAsTextAndCsv) {
    feed(term, 4);
    // Shows received (4) and error (7) lines only. Export writes just these: four received lines
    // and the errors of rounds 0 and 3.
    term->setFilterKinds(1 << 4 | 1 << 7);
    const QString txt = dir.filePath(QStringLiteral("out.txt"));
    const QString csv = dir.filePath(QStringLiteral("out.csv"));
    ASSERT_TRUE(term->ExportText(txt));
    EXPECT_EQ(readFile(txt), QByteArray("9:05:03.123: + <#02>01<#03><#0D>X\r\n"
                                        "9:05:03.123: E TCP ERROR: abc 0\r\n"
                                        "9:05:03.123: + <#02>01<#03><#0D>X\r\n"
                                        "9:05:03.123: + <#02>01<#03><#0D>X\r\n"
                                        "9:05:03.123: + <#02>01<#03><#0D>X\r\n"
                                        "9:05:03.123: E TCP ERROR: abc 3\r\n"));
    ASSERT_TRUE(term->ExportCsv(csv));
    const QList<QByteArray> rows = readFile(csv).split('\n');
    // Header, six data rows and the empty piece after the final newline make 8.
    ASSERT_EQ(rows.size(), 8);
    EXPECT_EQ(rows[0], "time,kind,kind_name,direction,station,hex,text\r");
    EXPECT_TRUE(
        rows[1].endsWith(",4,received,in,10.0.0.5:4001,02 30 31 03 0D 58,<#02>01<#03><#0D>X\r"))
        << rows[1].toStdString();
    EXPECT_TRUE(rows[2].endsWith(",7,error,,,54 43 50 20 45 52 52 4F 52 3A 20 61 62 63 20 30,"
                                 "TCP ERROR: abc 0\r"));
    // The second received row comes from round 1, hence station B.
    EXPECT_TRUE(rows[3].contains(",10.0.0.7:4002,"));

    // A selection from the middle of one shown line to the middle of the next.
    term->setFilterKinds(0x1FFFF);
    const int start = text().indexOf(QStringLiteral("InGet: Command begin 1"));
    // Starts 6 characters into the progress line of round 1 and runs 30 characters into the
    // following line.
    pane()->setSelection(start + 6, 30);
    ASSERT_TRUE(term->ExportText(txt, true));
    // A text export of the selection equals the selected pane text encoded as CP1250.
    EXPECT_EQ(readFile(txt), StringToCp1250(text().mid(start + 6, 30)));
    ASSERT_TRUE(term->ExportCsv(csv, true));
    const QList<QByteArray> selectedRows = readFile(csv).split('\n');
    // Header, the progress row, the received row and the empty piece after the final newline make
    // 4.
    ASSERT_EQ(selectedRows.size(), 4);
    EXPECT_TRUE(selectedRows[1].contains(",8,progress,,,")) << selectedRows[1].toStdString();
    EXPECT_TRUE(selectedRows[2].contains(",4,received,in,")) << selectedRows[2].toStdString();
    pane()->setSelection(start, 0);
    // An empty selection exports nothing and reports failure, as does a path in a folder that does
    // not exist.
    EXPECT_FALSE(term->ExportText(txt, true));
    EXPECT_FALSE(term->ExportCsv(dir.filePath(QStringLiteral("no/such/folder.csv"))));
}

TEST_F(TerminalWatch, ContinuousLogRotatesWithoutLosingOrSplittingLines) {
    QByteArray expected;
    const QString folder = dir.filePath(QStringLiteral("watch"));
    // A 4000-byte file limit with room for 1000 files forces many rotations while keeping every
    // file.
    load(QStringLiteral("    RotatingLogFolder = '") + folder +
         QStringLiteral("'\n    RotatingLogFileSize = 4000\n    RotatingLogFileCount = 1000\n"));
    for (int i = 0; i < 3000; ++i) {
        const QByteArray data = "frame " + QByteArray::number(i) + "\r\n";
        term->AddData(data, 4, kStationA);
        // The log shows the CR LF inside each frame escaped, and then ends the entry with a real
        // CRLF.
        expected += kStationA.toLatin1() + " + frame " + QByteArray::number(i) + "<#0D><#0A>\r\n";
    }
    term->FlushRotatingLog();
    const QStringList files = term->RotatingLogFiles();
    ASSERT_GT(files.size(), 10);
    EXPECT_TRUE(QFileInfo(files.first()).fileName().startsWith(QStringLiteral("termData_")));
    QByteArray all;
    for (const QString& f : files) {
        const QByteArray content = readFile(f);
        // No file exceeds the limit and each ends on a line break, so no entry is split across two
        // files.
        EXPECT_LE(content.size(), 4000);
        EXPECT_TRUE(content.endsWith("\r\n"));
        all += content;
    }
    QByteArray stripped;
    const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    for (const QByteArray& line : all.split('\n')) {
        if (line.isEmpty())
            continue;
        ASSERT_TRUE(stamp.match(QString::fromLatin1(line)).hasMatch()) << line.toStdString();
        stripped += line.mid(24) + '\n';
    }
    EXPECT_EQ(stripped, expected);

    // A stored form with the settings writes them back; defaults stay unwritten.
    const QString def = toolkit::WriteDefinition(&owner);
    EXPECT_TRUE(def.contains(
        QStringLiteral("    RotatingLogFileSize = 4000\n    RotatingLogFileCount = 1000\n")))
        << def.toStdString();
    EXPECT_FALSE(def.contains(QStringLiteral("Filter"))) << def.toStdString();
}

TEST_F(TerminalWatch, ALogFolderThatCannotBeWrittenIsReportedAndTheTerminalGoesOn) {
    // A plain file named blocker makes blocker/logs impossible to create as a folder.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QSignalSpy failed(term, &VLumTerminal::rotatingLogError);
    testsupport::ExpectedMessage warned(QtWarningMsg,
                                        QRegularExpression(QStringLiteral("^Continuous log: ")));
    const QString folder = blocker.fileName() + QStringLiteral("/logs");
    term->setRotatingLogFolder(folder);
    // The failure arrives through the signal, possibly after setRotatingLogFolder returns, so the
    // test waits up to 5 s.
    ASSERT_TRUE(failed.wait(5000));
    EXPECT_TRUE(term->RotatingLogError().contains(folder));
    // The error is also shown in the pane as an E line. Later text is still added after it.
    EXPECT_TRUE(text().contains(QStringLiteral("E Continuous log: the folder")));
    term->AddText(QByteArray("second"), 6);
    EXPECT_TRUE(text().endsWith(QStringLiteral("logging is off.\r\n9:05:03.123: E second\r\n")))
        << text().toStdString();
    // The failure is reported once, not again for the line added afterwards.
    EXPECT_EQ(failed.size(), 1);
}

} // namespace
