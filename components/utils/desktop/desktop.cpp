#include "utils/desktop/desktop.h"

#include "utils/desktop/desktop_geometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace desktop_detail {

namespace {

QRect fromEdges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

} // namespace

QRect DesktopArea(const QRect& workArea, const QRect* firstMonitor, QSize screen,
                  bool limitToHalf) {
    int left = workArea.x();
    int top = workArea.y();
    int right = Right(workArea);
    int bottom = Bottom(workArea);
    if (firstMonitor) {
        left = std::min(left, firstMonitor->x());
        top = std::min(top, firstMonitor->y());
        right = std::min(right, Right(*firstMonitor));
        bottom = std::min(bottom, Bottom(*firstMonitor));
    }
    if (limitToHalf) {
        const long long w = screen.width();
        const long long h = screen.height();
        if (9 * w > 16 * h)
            right = std::min(right, screen.width() / 2);
        else if (18 * w < 16 * h)
            bottom = std::min(bottom, screen.height() / 2);
    }
    return fromEdges(left, top, right, bottom);
}

void KeepCaptionRect(QRect& rect, const QRect& workArea, BorderStyle style, int bw, int bh) {
    if (rect.x() + bw + 10 > Right(workArea))
        rect.moveLeft(Right(workArea) - bw - 10);
    if (rect.y() + 10 > Bottom(workArea))
        rect.moveTop(Bottom(workArea) - 10);
    // What of the caption's right end the buttons cover: the right edge must
    // stay that far inside so that a piece of the caption can still be grabbed.
    int c;
    switch (style) {
    case BorderStyle::None:
        c = 0;
        break;
    case BorderStyle::Single:
    case BorderStyle::Sizeable:
        c = 3 * bw + 2;
        break;
    default:
        c = bw + 1;
        break;
    }
    if (Right(rect) - c - 10 < workArea.x())
        rect.moveLeft(workArea.x() + c + 10 - rect.width());
    if (rect.y() + bh < workArea.y())
        rect.moveTop(workArea.y() - bh);
}

BorderStyle BorderStyleOf(const QWidget* form) {
    const Qt::WindowFlags flags = form->windowFlags();
    const bool fixedSize = form->minimumSize() == form->maximumSize();
    if (flags.testFlag(Qt::FramelessWindowHint))
        return BorderStyle::None;
    switch (form->windowType()) {
    case Qt::Tool:
        return fixedSize ? BorderStyle::ToolWindow : BorderStyle::SizeToolWindow;
    case Qt::Dialog:
        return BorderStyle::Dialog;
    default:
        break;
    }
    return fixedSize ? BorderStyle::Single : BorderStyle::Sizeable;
}

} // namespace desktop_detail

using desktop_detail::BorderStyle;

namespace {

// The work area of the primary screen; false when there is no screen (no
// application object yet, or a platform without screens).
bool workArea(QRect& area) {
    if (!qGuiApp)
        return false;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    area = screen->availableGeometry();
    return true;
}

// A form's bounds are its outer rectangle, frame included, as the window
// manager places it; setting them keeps the frame's thickness.
QRect boundsOf(const QWidget* form) {
    return form->frameGeometry();
}

void setBounds(QWidget* form, const QRect& bounds) {
    const QRect frame = form->frameGeometry();
    if (bounds.size() != frame.size()) {
        const QSize margins = frame.size() - form->size();
        form->resize(bounds.size() - margins);
    }
    if (bounds.topLeft() != frame.topLeft())
        form->move(bounds.topLeft());
}

} // namespace

bool GetDesktopArea(QRect& rect, bool limitToHalf) {
    QRect work;
    if (!workArea(work))
        return false;
    // The first monitor is the primary screen: QGuiApplication lists it first.
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QRect monitor = primary->geometry();
    rect = desktop_detail::DesktopArea(work, &monitor, monitor.size(), limitToHalf);
    return true;
}

void FitFormToDesktop(QWidget* form, bool limitToHalf) {
    if (!form)
        return;
    QRect area;
    if (!GetDesktopArea(area, limitToHalf))
        return;
    QRect b = boundsOf(form);
    int width = b.width();
    int height = b.height();
    int left = b.x();
    int top = b.y();
    if (area.width() < width)
        width = area.width();
    if (area.height() < height)
        height = area.height();
    if (Right(area) - width < left)
        left = Right(area) - width;
    if (Bottom(area) - height < top)
        top = Bottom(area) - height;
    if (left < area.x())
        left = area.x();
    if (top < area.y())
        top = area.y();
    setBounds(form, QRect(left, top, width, height));
}

void KeepCaptionOnScreen(QWidget* form, QRect& rect) {
    if (!form)
        return;
    QRect area;
    if (!workArea(area))
        return;
    const BorderStyle style = desktop_detail::BorderStyleOf(form);
    const bool toolWindow =
        style == BorderStyle::ToolWindow || style == BorderStyle::SizeToolWindow;
    // Caption button sizes from the widget's style: a normal caption's buttons
    // are square and as high as the title bar; a tool window's small caption
    // buttons are taken as large as the style's small icons.
    const QStyle* widgetStyle = form->style();
    int size;
    if (toolWindow && !form->isMinimized())
        size = widgetStyle->pixelMetric(QStyle::PM_SmallIconSize, nullptr, form);
    else
        size = widgetStyle->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, form);
    desktop_detail::KeepCaptionRect(rect, area, style, size - 4, size - 4);
}

void KeepCaptionOnScreen(QWidget* form) {
    if (!form)
        return;
    QRect bounds = boundsOf(form);
    KeepCaptionOnScreen(form, bounds);
    setBounds(form, bounds);
}

QWidget* OwnerForm(QObject* component) {
    for (QObject* o = component; o; o = o->parent()) {
        auto* widget = qobject_cast<QWidget*>(o);
        if (widget && widget->isWindow())
            return widget;
    }
    return nullptr;
}
