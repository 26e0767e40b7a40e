#pragma once

#include <QColor>
#include <QHash>
#include <QPlainTextEdit>
#include <QRgb>
#include <QString>
#include <QTextCharFormat>
#include <QTimer>
#include <functional>
#include <utility>
#include <vector>

namespace toolkit {

// A run of characters, addressed by offset in a text that is about to be
// inserted, that gets a colour of its own.
struct PaneColourRun {
    int offset = 0;
    int length = 0;
    QRgb colour = 0;
};

// A selection as a character range: anchor is where it was started, position
// where the caret is (anchor > position for a backward selection).
struct PaneSelection {
    int anchor = 0;
    int position = 0;
    bool operator==(const PaneSelection&) const = default;
};

// A plain-text pane with per-range colours, addressed the way traffic code
// counts: every line break is CR LF and takes two positions, so offsets in a
// text handed to appendText() are the offsets of the same characters in the
// pane afterwards. The document underneath keeps one separator per block;
// positions are translated at this boundary only.
//
// CR LF, a lone CR and a lone LF in inserted text all become one line break.
// No undo history is kept.
class RichPane : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit RichPane(QWidget* parent = nullptr);

    // Number of positions, line breaks counted as two.
    int textLength() const;
    // Number of lines; an empty last line after a final line break does not
    // count, and an empty pane has none.
    int lineCount() const;
    // Position of the first character of line n; textLength() for n at or
    // beyond the last line.
    int lineIndex(int line) const;
    // The line that holds position index.
    int lineFromPosition(int index) const;
    // Length of the line that holds position index, line break excluded.
    int lineLength(int index) const;
    int lastLineLength() const;
    // The text as positions count it (blocks joined by CR LF).
    QString paneText() const;
    // The colour of the character at position index.
    QColor colourAt(int index) const;

    // Appends text at the end in one edit: the whole text in colour, except
    // the runs, which get their own colours.
    void appendText(const QString& text, QRgb colour, const std::vector<PaneColourRun>& runs = {});
    // Removes positions [0, count) in one replacement.
    void deleteFront(int count);

    // Selection and caret, in pane positions.
    PaneSelection selection() const;
    // Sets the selection without scrolling the view.
    void setSelection(const PaneSelection& selection);
    void setSelection(int start, int length);
    // Colour for text typed or put in by replaceSelection().
    void setInsertColour(QRgb colour);
    void replaceSelection(const QString& text);
    // Puts the caret at the end of the text; the view follows it when control
    // returns to the event loop (or at showCaretNow()).
    void moveCaretToEnd();
    void showCaretNow();

    int firstVisibleLine() const;
    void scrollLines(int lines);
    void scrollPages(int pages);
    void repaintNow();

    // Lines hidden from the view stay in the text and count for every
    // position and limit above; only painting and scrolling skip them.
    // Applies visible(line) to the lines first..last; false when nothing changed.
    bool setLinesVisible(int first, int last, const std::function<bool(int line)>& visible);
    bool lineVisible(int line) const;
    QString lineText(int line) const;
    // Marks ranges (start, length in pane positions) with a background; the
    // one at index current, if any, stronger. An empty list removes them.
    void setHighlights(const std::vector<std::pair<int, int>>& ranges, int current);
    int highlightCount() const { return int(extraSelections().size()); }

    int toDocumentPosition(int panePosition) const;
    int toPanePosition(int documentPosition) const;

private:
    const QTextCharFormat& formatFor(QRgb colour);
    // Holds back painting for a moment after a change, so that a stream of
    // appends costs one repaint per interval instead of one per message.
    void deferPainting();

    QTimer m_paintTimer;

    QHash<QRgb, QTextCharFormat> m_formats;
    bool m_followPending = false;
};

} // namespace toolkit
