#pragma once

#include <QMargins>
#include <QRect>
#include <functional>

class QWidget;

// Outer bounds of top-level windows, frame included, as the window manager
// places them. A window's frame is known only once the window manager has
// framed it; until then Qt reports no frame, so a size set from outer bounds
// would come out larger by the frame. SetFormBounds therefore corrects the
// window once its frame becomes known.

// The frame the window manager put around form (zero while unknown).
QMargins FrameMarginsOf(const QWidget* form);

// The outer bounds of form, frame included.
QRect FormBounds(const QWidget* form);

// Places form so that its outer bounds are bounds. When the frame is not
// known yet, the client area is sized as if there were none and the window
// is corrected when its frame appears (once; a later SetFormBounds replaces
// the pending correction). margins replaces FrameMarginsOf for tests.
void SetFormBounds(QWidget* form, const QRect& bounds,
                   std::function<QMargins(const QWidget*)> margins = {});

// Runs action now when form's frame is known (or it will never have one),
// else once the frame becomes known.
void WhenFrameKnown(QWidget* form, std::function<void()> action,
                    std::function<QMargins(const QWidget*)> margins = {});

// True while a correction for form waits for its frame.
bool FormBoundsPending(const QWidget* form);
