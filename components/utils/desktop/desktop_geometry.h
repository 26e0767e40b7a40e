#pragma once

// The arithmetic behind desktop.h, apart from the screen and the widgets so
// that every screen shape can be tested. Rectangles follow the convention of
// desktop.h: right = left + width.

#include <QRect>
#include <QSize>

class QWidget;

namespace desktop_detail {

enum class BorderStyle { None, Single, Sizeable, Dialog, ToolWindow, SizeToolWindow };

// workArea clipped to firstMonitor (when there is one) and, with limitToHalf,
// to the left half of a wider than 16:9 screen or the upper half of a
// narrower than 8:9 screen.
QRect DesktopArea(const QRect& workArea, const QRect* firstMonitor, QSize screen, bool limitToHalf);

// Moves rect so that at least a reachable piece of the caption stays on
// workArea. bw and bh are the caption button size less 4.
void KeepCaptionRect(QRect& rect, const QRect& workArea, BorderStyle style, int bw, int bh);

// Frameless: none; Qt::Tool: tool window (sizeable unless its size is fixed);
// Qt::Dialog: dialog; fixed size: single; everything else: sizeable.
BorderStyle BorderStyleOf(const QWidget* form);

} // namespace desktop_detail
