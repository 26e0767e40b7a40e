/*
 * Tests RichPane's pane-position arithmetic, where CR LF counts as two positions, against the
 * document underneath. It also covers colour runs, front deletion, selection that keeps the view
 * still, deferred caret following and the insert colour.
 */
#include "toolkit/widgets/rich_pane.h"

#include <QApplication>
#include <QScrollBar>
#include <gtest/gtest.h>

namespace {

using toolkit::PaneColourRun;
using toolkit::PaneSelection;
using toolkit::RichPane;

constexpr QRgb kBlue = qRgb(0, 0, 255);
constexpr QRgb kBlack = qRgb(0, 0, 0);
constexpr QRgb kRed = qRgb(255, 0, 0);

TEST(RichPane, LineBreaksCountAsTwoPositions) {
    RichPane pane;
    pane.appendText(QStringLiteral("ab\r\ncde\r\n"), kBlack);
    pane.appendText(QStringLiteral("f"), kBlack);
    EXPECT_EQ(pane.paneText(), QStringLiteral("ab\r\ncde\r\nf"));
    // Eight characters plus two breaks of two positions each.
    EXPECT_EQ(pane.textLength(), 10);
    EXPECT_EQ(pane.lineCount(), 3);
    EXPECT_EQ(pane.lineIndex(0), 0);
    EXPECT_EQ(pane.lineIndex(1), 4);
    EXPECT_EQ(pane.lineIndex(2), 9);
    // A line number beyond the last line yields textLength().
    EXPECT_EQ(pane.lineIndex(3), 10);
    EXPECT_EQ(pane.lineLength(5), 3);
    EXPECT_EQ(pane.lastLineLength(), 1);
    for (int p = 0; p <= pane.textLength(); ++p) {
        const int doc = pane.toDocumentPosition(p);
        // Positions of characters survive the round trip; a position between
        // CR and LF belongs to the end of its line.
        const bool betweenCrLf = p == 3 || p == 8;
        EXPECT_EQ(pane.toPanePosition(doc), betweenCrLf ? p - 1 : p) << p;
    }
}

TEST(RichPane, EmptyLastLineAfterFinalBreakIsNotALine) {
    RichPane pane;
    EXPECT_EQ(pane.lineCount(), 0);
    pane.appendText(QStringLiteral("x\r\ny\r\n"), kBlack);
    EXPECT_EQ(pane.lineCount(), 2);
    // The empty block after the final break is not counted but still starts at textLength().
    EXPECT_EQ(pane.lineIndex(2), pane.textLength());
    EXPECT_EQ(pane.lastLineLength(), 0);
}

TEST(RichPane, LoneCrAndLfBecomeLineBreaks) {
    RichPane pane;
    pane.appendText(QStringLiteral("a\rb\nc"), kBlack);
    // Each lone CR or LF is counted and written back as CR LF.
    EXPECT_EQ(pane.paneText(), QStringLiteral("a\r\nb\r\nc"));
}

TEST(RichPane, RunsAreColouredAtTheirOffsetsAcrossLineBreaks) {
    RichPane pane;
    pane.appendText(QStringLiteral("head\r\n"), kBlack);
    const int start = pane.textLength();
    // "+ A<#0D>\r\n<#0A>B": runs after a line break must land exactly.
    const QString text = QStringLiteral("+ A<#0D>\r\n<#0A>B");
    pane.appendText(text, kBlue, {PaneColourRun{3, 5, kBlack}, PaneColourRun{10, 5, kRed}});
    EXPECT_EQ(pane.paneText().mid(start), text);
    struct Probe {
        int offset;
        QRgb colour;
    };
    // Offset 7 is the first run's last character, 10 the first after the break, and 15 the base
    // colour after the second run.
    for (const Probe& probe : {Probe{0, kBlue}, Probe{2, kBlue}, Probe{3, kBlack}, Probe{7, kBlack},
                               Probe{10, kRed}, Probe{14, kRed}, Probe{15, kBlue}})
        EXPECT_EQ(pane.colourAt(start + probe.offset).rgb(), probe.colour) << probe.offset;
}

TEST(RichPane, DeleteFrontRemovesWholeLinesInPanePositions) {
    RichPane pane;
    pane.appendText(QStringLiteral("one\r\ntwo\r\nthree"), kBlack);
    // lineIndex(2) is 10, which covers both full lines and their breaks.
    pane.deleteFront(pane.lineIndex(2));
    EXPECT_EQ(pane.paneText(), QStringLiteral("three"));
    pane.deleteFront(1000);
    EXPECT_EQ(pane.textLength(), 0);
}

TEST(RichPane, SelectionIsInPanePositionsAndKeepsTheView) {
    RichPane pane;
    pane.resize(200, 100);
    // The pane is shown so it has a layout to scroll.
    pane.show();
    QString text;
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("line %1\r\n").arg(i);
    pane.appendText(text, kBlack);
    pane.verticalScrollBar()->setValue(50);
    const int first = pane.firstVisibleLine();
    ASSERT_GT(first, 0);
    // A backward selection at the very end: Qt would scroll to the caret.
    const PaneSelection sel{pane.textLength() - 2, pane.lineIndex(190)};
    pane.setSelection(sel);
    EXPECT_EQ(pane.selection(), sel);
    EXPECT_EQ(pane.firstVisibleLine(), first);
    const QString selected = pane.textCursor().selectedText();
    EXPECT_TRUE(selected.startsWith(QStringLiteral("line 190"))) << selected.toStdString();
    EXPECT_TRUE(selected.endsWith(QStringLiteral("line 199"))) << selected.toStdString();
    pane.scrollLines(-10);
    EXPECT_EQ(pane.firstVisibleLine(), first - 10);

    // Following the end: the caret moves at once, the view when the event
    // loop runs, once for any number of appends.
    pane.setSelection(PaneSelection{pane.textLength(), pane.textLength()});
    // Each append and move leaves the view where it was until the queued scroll runs.
    for (int i = 0; i < 3; ++i) {
        pane.appendText(QStringLiteral("more\r\n"), kBlack);
        pane.moveCaretToEnd();
    }
    EXPECT_EQ(pane.selection(), (PaneSelection{pane.textLength(), pane.textLength()}));
    EXPECT_EQ(pane.firstVisibleLine(), first - 10);
    // Runs the single queued showCaretNow, which scrolls to the end.
    QApplication::processEvents();
    EXPECT_GT(pane.firstVisibleLine(), 150);
}

TEST(RichPane, ReplaceSelectionUsesTheInsertColour) {
    RichPane pane;
    pane.appendText(QStringLiteral("abcdef"), kBlack);
    // Selects "cd", which XYZ replaces.
    pane.setSelection(2, 2);
    pane.setInsertColour(kRed);
    pane.replaceSelection(QStringLiteral("XYZ"));
    EXPECT_EQ(pane.paneText(), QStringLiteral("abXYZef"));
    EXPECT_EQ(pane.colourAt(3).rgb(), kRed);
    // Position 5 is 'e', which keeps its original colour.
    EXPECT_EQ(pane.colourAt(5).rgb(), kBlack);
    EXPECT_FALSE(pane.document()->isUndoAvailable());
}

} // namespace
