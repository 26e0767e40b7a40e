#include "toolkit/widgets/rich_pane.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace toolkit {

namespace {
// About 25 repaints a second at most while traffic streams in.
constexpr int PaintIntervalMs = 40;
} // namespace

RichPane::RichPane(QWidget* parent) : QPlainTextEdit(parent) {
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Single-shot, so painting resumes once, PaintIntervalMs after the first held-back change.
    m_paintTimer.setSingleShot(true);
    m_paintTimer.setInterval(PaintIntervalMs);
    connect(&m_paintTimer, &QTimer::timeout, this, [this] { setUpdatesEnabled(true); });
}

// While the timer runs, further changes join the pending interval rather than extending it.
void RichPane::deferPainting() {
    if (m_paintTimer.isActive())
        return;
    setUpdatesEnabled(false);
    m_paintTimer.start();
}

int RichPane::textLength() const {
    const QTextDocument* doc = document();
    // characterCount() includes the separator after the last block.
    return doc->characterCount() - 1 + (doc->blockCount() - 1);
}

int RichPane::lineCount() const {
    const QTextDocument* doc = document();
    int lines = doc->blockCount();
    // A block length includes its separator, so a length of at most 1 is an empty last block. An
    // empty pane thus has 0 lines, and "x\r\ny\r\n" has 2.
    if (doc->lastBlock().length() <= 1)
        --lines;
    return lines;
}

int RichPane::lineIndex(int line) const {
    const QTextDocument* doc = document();
    if (line <= 0)
        return 0;
    if (line >= doc->blockCount())
        return textLength();
    return doc->findBlockByNumber(line).position() + line;
}

int RichPane::lineFromPosition(int index) const {
    return document()->findBlock(toDocumentPosition(index)).blockNumber();
}

int RichPane::lineLength(int index) const {
    // Position 5 in "ab\r\ncde\r\nf" falls in block "cde" of length 4, giving 3.
    return document()->findBlock(toDocumentPosition(index)).length() - 1;
}

int RichPane::lastLineLength() const {
    return document()->lastBlock().length() - 1;
}

QString RichPane::paneText() const {
    QString out;
    // textLength() is exactly the joined length, so the reserve fits.
    out.reserve(textLength());
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
        if (b != document()->begin())
            out += QStringLiteral("\r\n");
        out += b.text();
    }
    return out;
}

// If no fragment of the block holds the position, an invalid default QColor is returned.
QColor RichPane::colourAt(int index) const {
    const int pos = toDocumentPosition(index);
    const QTextBlock block = document()->findBlock(pos);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        if (f.contains(pos))
            return f.charFormat().foreground().color();
    }
    return {};
}

// The reference points into m_formats and stays valid only until a new colour is added, so each
// caller here passes it straight to one call.
const QTextCharFormat& RichPane::formatFor(QRgb colour) {
    auto it = m_formats.find(colour);
    if (it == m_formats.end()) {
        QTextCharFormat fmt;
        fmt.setForeground(QColor::fromRgb(colour));
        it = m_formats.insert(colour, fmt);
    }
    return *it;
}

// The runs are taken in order and each is clamped to start no earlier than where the last ended
// and to end inside the text, so overlapping or out-of-range parts are cut off. The test's
// 16-character text with runs {3,5} and {10,5} gives base 0-3, run 3-8, base 8-10 and run 10-16.
void RichPane::appendText(const QString& text, QRgb colour,
                          const std::vector<PaneColourRun>& runs) {
    if (text.isEmpty())
        return;
    deferPainting();
    // One edit block: the document reports one change, and this cursor does
    // not lay out the last line just to learn its caret's x position.
    // setPosition, unlike movePosition, does not lay out the block it starts from.
    QTextCursor c(document());
    c.beginEditBlock();
    // The end of the text, just before the final separator.
    c.setPosition(document()->characterCount() - 1);
    const QStringView view(text);
    int pos = 0;
    for (const PaneColourRun& run : runs) {
        const int start = std::clamp(run.offset, pos, int(text.size()));
        const int end = std::clamp(run.offset + run.length, start, int(text.size()));
        if (start > pos)
            c.insertText(view.sliced(pos, start - pos).toString(), formatFor(colour));
        if (end > start)
            c.insertText(view.sliced(start, end - start).toString(), formatFor(run.colour));
        pos = end;
    }
    if (pos < text.size())
        c.insertText(view.sliced(pos).toString(), formatFor(colour));
    c.endEditBlock();
}

void RichPane::deleteFront(int count) {
    if (count <= 0)
        return;
    deferPainting();
    QTextCursor c(document());
    c.beginEditBlock();
    c.setPosition(0);
    // Asking for at least the whole length clears everything, as deleteFront(1000) does in the
    // test.
    if (count >= textLength())
        c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    else
        c.setPosition(toDocumentPosition(count), QTextCursor::KeepAnchor);
    c.removeSelectedText();
    c.endEditBlock();
}

PaneSelection RichPane::selection() const {
    const QTextCursor c = textCursor();
    return {toPanePosition(c.anchor()), toPanePosition(c.position())};
}

void RichPane::setSelection(const PaneSelection& selection) {
    // Qt scrolls to the caret when the cursor is set; the view stays put here.
    const int anchor = toDocumentPosition(selection.anchor);
    const int position = toDocumentPosition(selection.position);
    // The widget's cursor follows edits of the text, so usually it is there already.
    const QTextCursor current = textCursor();
    // Returning here leaves the cursor and the scroll bars untouched.
    if (current.anchor() == anchor && current.position() == position)
        return;
    // The view is saved here and restored after setTextCursor, which would scroll to the caret.
    const int h = horizontalScrollBar()->value();
    const int v = verticalScrollBar()->value();
    QTextCursor c(document());
    c.setPosition(anchor);
    c.setPosition(position, QTextCursor::KeepAnchor);
    setTextCursor(c);
    horizontalScrollBar()->setValue(h);
    verticalScrollBar()->setValue(v);
}

void RichPane::setSelection(int start, int length) {
    // A negative length gives anchor > position, which is a backward selection.
    setSelection(PaneSelection{start, start + length});
}

void RichPane::setInsertColour(QRgb colour) {
    setCurrentCharFormat(formatFor(colour));
}

void RichPane::replaceSelection(const QString& text) {
    QTextCursor c = textCursor();
    // Uses the format set by setInsertColour or by typing.
    c.insertText(text, currentCharFormat());
    // Writes the moved cursor back so the caret ends after the inserted text.
    setTextCursor(c);
}

void RichPane::moveCaretToEnd() {
    // Text appended at the caret carries it along, so it is normally at the
    // end already.
    const QTextCursor current = textCursor();
    if (current.hasSelection() || current.position() != document()->characterCount() - 1) {
        QTextCursor c(document());
        c.setPosition(document()->characterCount() - 1);
        setTextCursor(c);
    }
    // Bring it into view once per turn of the event loop rather than once per
    // message: a burst of traffic then lays out and scrolls only once.
    if (m_followPending)
        return;
    // Set until showCaretNow runs, so repeated calls in one turn queue only one scroll.
    m_followPending = true;
    QMetaObject::invokeMethod(
        this, [this] { showCaretNow(); }, Qt::QueuedConnection);
}

void RichPane::showCaretNow() {
    // Cleared first so a later call can queue again.
    m_followPending = false;
    ensureCursorVisible();
}

int RichPane::firstVisibleLine() const {
    return firstVisibleBlock().blockNumber();
}

void RichPane::scrollLines(int lines) {
    QScrollBar* bar = verticalScrollBar();
    // QPlainTextEdit's vertical scroll bar counts lines, so this moves by that many lines.
    bar->setValue(bar->value() + lines);
}

void RichPane::scrollPages(int pages) {
    QScrollBar* bar = verticalScrollBar();
    const auto action =
        pages < 0 ? QAbstractSlider::SliderPageStepSub : QAbstractSlider::SliderPageStepAdd;
    // Each page is one page-step action, and zero pages does nothing.
    for (int i = std::abs(pages); i > 0; --i)
        bar->triggerAction(action);
}

void RichPane::repaintNow() {
    // Cancels any held-back painting and paints synchronously.
    m_paintTimer.stop();
    setUpdatesEnabled(true);
    viewport()->repaint();
}

bool RichPane::setLinesVisible(int first, int last, const std::function<bool(int line)>& visible) {
    QTextDocument* doc = document();
    // The range is clamped to the existing blocks, and an empty range changes nothing.
    first = std::max(first, 0);
    last = std::min(last, doc->blockCount() - 1);
    if (first > last)
        return false;
    int changedFrom = -1;
    int changedTo = -1;
    QTextBlock b = doc->findBlockByNumber(first);
    for (int line = first; line <= last && b.isValid(); ++line, b = b.next()) {
        const bool v = visible(line);
        if (b.isVisible() == v)
            continue;
        b.setVisible(v);
        if (changedFrom < 0)
            changedFrom = b.position();
        // Covers each changed block, separator included, from the first changed block to the last.
        changedTo = b.position() + b.length();
    }
    if (changedFrom < 0)
        return false;
    // The layout takes the new visibility when the blocks are re-laid out.
    doc->markContentsDirty(changedFrom, std::min(changedTo, doc->characterCount()) - changedFrom);
    viewport()->update();
    return true;
}

bool RichPane::lineVisible(int line) const {
    const QTextBlock b = document()->findBlockByNumber(line);
    return b.isValid() && b.isVisible();
}

QString RichPane::lineText(int line) const {
    return document()->findBlockByNumber(line).text();
}

// An index current outside the list marks every range with the lighter background.
void RichPane::setHighlights(const std::vector<std::pair<int, int>>& ranges, int current) {
    QList<QTextEdit::ExtraSelection> selections;
    selections.reserve(qsizetype(ranges.size()));
    QTextCharFormat all;
    all.setBackground(QColor(255, 240, 120));
    QTextCharFormat strong;
    strong.setBackground(QColor(255, 150, 50));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        QTextEdit::ExtraSelection sel;
        sel.cursor = QTextCursor(document());
        sel.cursor.setPosition(toDocumentPosition(ranges[i].first));
        sel.cursor.setPosition(toDocumentPosition(ranges[i].first + ranges[i].second),
                               QTextCursor::KeepAnchor);
        sel.format = int(i) == current ? strong : all;
        selections.append(sel);
    }
    setExtraSelections(selections);
}

int RichPane::toPanePosition(int documentPosition) const {
    const QTextDocument* doc = document();
    const int docPos = std::clamp(documentPosition, 0, doc->characterCount() - 1);
    // Each block before it holds one break, and each break adds one position: document 7, in block
    // 2, becomes 9.
    return docPos + doc->findBlock(docPos).blockNumber();
}

int RichPane::toDocumentPosition(int panePosition) const {
    const QTextDocument* doc = document();
    const int p = std::clamp(panePosition, 0, textLength());
    // The last block whose pane start (document start + block number) is at or
    // before p holds it.
    int lo = 0;
    int hi = doc->blockCount() - 1;
    // A document position never exceeds its pane position, so the block holding p as a document
    // position is at or after the target and caps hi. An invalid block gives -1, which leaves hi
    // alone.
    const int upper = doc->findBlock(p).blockNumber(); // document positions never exceed pane ones
    if (upper >= 0)
        hi = std::min(hi, upper);
    while (lo < hi) {
        // Rounding up makes lo = mid always move forward, so the search ends.
        const int mid = (lo + hi + 1) / 2;
        if (doc->findBlockByNumber(mid).position() + mid <= p)
            lo = mid;
        else
            hi = mid - 1;
    }
    const QTextBlock block = doc->findBlockByNumber(lo);
    // A position inside a CR LF pair maps to the end of its line.
    return std::min(p - lo, block.position() + block.length() - 1);
}

} // namespace toolkit
