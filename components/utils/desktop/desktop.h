#pragma once

// Keeping windows on the desktop. QRect here follows the classic rectangle
// convention used by the callers: right = left + width, bottom = top + height
// are read with Right()/Bottom() below rather than QRect::right().

#include <QRect>

class QObject;
class QWidget;

inline int Right(const QRect& r) { return r.x() + r.width(); }
inline int Bottom(const QRect& r) { return r.y() + r.height(); }

bool GetDesktopArea(QRect& rect, bool limitToHalf);
void FitFormToDesktop(QWidget* form, bool limitToHalf = false);
void KeepCaptionOnScreen(QWidget* form);
void KeepCaptionOnScreen(QWidget* form, QRect& rect);
// The nearest top-level window in the owner chain of component, itself included.
QWidget* OwnerForm(QObject* component);
