/*
 * Paints the window's four small pictures with QPainter at run time. Each function takes a fresh
 * transparent 16 by 16 canvas from the helper, draws antialiased lines, ellipses and arcs in pixel
 * coordinates on it, and returns the pixmap.
 */
#include "images.h"

#include <QPainter>
#include <QPainterPath>

namespace images {
namespace {

QPixmap canvas() {
    // The fill makes every pixel that is not painted later transparent, so only the drawn shapes
    // show.
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    return pm;
}

} // namespace

QPixmap Connection() {
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 1.5));
    p.drawLine(QPointF(8, 7), QPointF(8, 15));
    p.drawLine(QPointF(5, 15), QPointF(11, 15));
    p.setBrush(QColor(0, 120, 215));
    p.drawEllipse(QPointF(8, 6), 1.8, 1.8);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 120, 215), 1.3));
    // Qt counts arc angles in sixteenths of a degree. This arc starts at 30 degrees and spans 120,
    // so it runs to 150 degrees over the top of the circle centred on the dot at (8, 6).
    p.drawArc(QRectF(3.5, 1.5, 9, 9), 30 * 16, 120 * 16);
    // This wider arc has the same centre at (8, 6). Its box starts at y = -1.2, so its top is
    // clipped at the canvas edge.
    p.drawArc(QRectF(0.8, -1.2, 14.4, 14.4), 35 * 16, 110 * 16);
    return pm;
}

QPixmap Inputs() {
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(QColor(0, 170, 0));
    p.drawEllipse(QRectF(1.5, 4.5, 7, 7));
    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.drawLine(QPointF(8.5, 8), QPointF(15, 8));
    p.drawLine(QPointF(12, 5), QPointF(15, 8));
    p.drawLine(QPointF(12, 11), QPointF(15, 8));
    return pm;
}

QPixmap Outputs() {
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 1.5));
    p.drawLine(QPointF(1, 12), QPointF(5, 12));
    p.drawLine(QPointF(5, 12), QPointF(11, 6));
    p.drawLine(QPointF(11, 12), QPointF(15, 12));
    p.setBrush(QColor(220, 160, 0));
    p.drawEllipse(QPointF(5, 12), 1.5, 1.5);
    p.drawEllipse(QPointF(11, 12), 1.5, 1.5);
    return pm;
}

QPixmap Clock() {
    QPixmap pm = canvas();
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 1.2));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.setPen(QPen(QColor(0, 0, 0), 1.4));
    // Both hands start at the centre (8, 8): one runs 4 pixels straight up, the other runs to the
    // lower right.
    p.drawLine(QPointF(8, 8), QPointF(8, 4));
    p.drawLine(QPointF(8, 8), QPointF(11, 9.5));
    return pm;
}

} // namespace images
