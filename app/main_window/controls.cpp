/*
 * Two small painted widgets: a filled rectangle with an outline, whose colour is set from outside,
 * and a bar of fixed-width framed panels laid out left to right. Owner-drawn panels get no text.
 * Each resize hands their rectangles to OnDrawPanel so that a child widget can be placed over
 * them.
 */
#include "controls.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

TShape::TShape(QWidget* parent) : QWidget(parent), m_brush(palette().color(QPalette::Button)) {}

void TShape::SetBrushColor(const QColor& c) {
    if (c == m_brush)
        return;
    m_brush = c;
    update();
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(Qt::black);
    p.setBrush(m_brush);
    // The rectangle shrinks by one pixel at the right and bottom so that the pen's outline falls
    // inside the widget.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {}

QRect TStatusBar::PanelRect(int index) const {
    int left = 0;
    for (int i = 0; i < index; ++i)
        left += Panels[static_cast<std::size_t>(i)].Width + 2;
    return QRect(left, 2, Panels[static_cast<std::size_t>(index)].Width, height() - 2);
}

void TStatusBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    for (std::size_t i = 0; i < Panels.size(); ++i) {
        const QRect r = PanelRect(static_cast<int>(i));
        QStyleOptionFrame frame;
        frame.initFrom(this);
        frame.rect = r;
        frame.lineWidth = 1;
        frame.state |= QStyle::State_Sunken;
        style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &frame, &p, this);
        if (!Panels[i].OwnerDrawn)
            p.drawText(r.adjusted(2, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft, Panels[i].Text);
    }
}

void TStatusBar::resizeEvent(QResizeEvent*) { placeOwnerDrawn(); }

void TStatusBar::placeOwnerDrawn() {
    if (!OnDrawPanel)
        return;
    for (std::size_t i = 0; i < Panels.size(); ++i)
        if (Panels[i].OwnerDrawn)
            OnDrawPanel(static_cast<int>(i), PanelRect(static_cast<int>(i)));
}
