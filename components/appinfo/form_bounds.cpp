/*
 * Sets a top-level widget's outer bounds, frame included. If the window manager has not framed the
 * widget yet, SetFormBounds sizes the client area as if there were no frame. It then leaves a
 * named FrameWatcher child that corrects the size once nonzero margins appear. WhenFrameKnown uses
 * the same watcher with no name, so its actions are neither cancelled by SetFormBounds nor
 * reported by FormBoundsPending. A watcher runs its action at most once, queued on the form.
 */
#include "appinfo/form_bounds.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace {

const char* const WatcherName = "_FrameWatcher";

void apply(QWidget* form, const QRect& bounds, const QMargins& m) {
    // The client size is the outer size minus the frame, clamped at 0. For example, bounds of
    // 800x600 with margins 8,31,8,8 give a client area of 784x561.
    form->move(bounds.topLeft());
    form->resize(std::max(0, bounds.width() - m.left() - m.right()),
                 std::max(0, bounds.height() - m.top() - m.bottom()));
}

// Lives as a child of the form until the frame is known, then runs its
// action once, outside the event in hand (resizing from inside a resize is
// unsafe), and goes.
class FrameWatcher : public QObject {
public:
    // Being a child of the form, the watcher is destroyed along with the form. Its name is how
    // watcherOf finds it.
    FrameWatcher(QWidget* form, std::function<void()> action,
                 std::function<QMargins(const QWidget*)> margins, const char* name)
        : QObject(form), m_form(form), m_action(std::move(action)), m_margins(std::move(margins)) {
        setObjectName(QLatin1String(name));
        form->installEventFilter(this);
    }

    void cancel() {
        m_done = true;
        // Clearing the name right away makes watcherOf and FormBoundsPending stop seeing this
        // watcher before deleteLater takes effect.
        setObjectName(QString());
        m_form->removeEventFilter(this);
        deleteLater();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_form || m_done)
            return false;
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowActivate:
        case QEvent::UpdateRequest:
        case QEvent::Paint:
            break;
        default:
            return false;
        }
        // These events can arrive before the window manager has framed the window. While the
        // margins are still zero, the watcher keeps waiting.
        if (m_margins(m_form).isNull())
            return false;
        cancel();
        // Queued so the resize happens after the current event has been handled. Returning false
        // still lets the form receive the event.
        QMetaObject::invokeMethod(m_form, m_action, Qt::QueuedConnection);
        return false;
    }

private:
    QWidget* m_form;
    std::function<void()> m_action;
    std::function<QMargins(const QWidget*)> m_margins;
    bool m_done = false;
};

FrameWatcher* watcherOf(const QWidget* form) {
    // Only direct children named WatcherName count, so watchers from WhenFrameKnown, which have an
    // empty name, are ignored here.
    auto* w = form->findChild<QObject*>(QLatin1String(WatcherName), Qt::FindDirectChildrenOnly);
    return static_cast<FrameWatcher*>(w);
}

bool mayGetFrame(const QWidget* form) {
    // Child widgets and frameless windows never get a frame, so waiting for one would never end.
    return form->isWindow() && !form->windowFlags().testFlag(Qt::FramelessWindowHint);
}

} // namespace

QMargins FrameMarginsOf(const QWidget* form) {
    const QRect frame = form->frameGeometry();
    const QRect client = form->geometry();
    return QMargins(client.left() - frame.left(), client.top() - frame.top(),
                    frame.right() - client.right(), frame.bottom() - client.bottom());
}

QRect FormBounds(const QWidget* form) {
    return form->frameGeometry();
}

void SetFormBounds(QWidget* form, const QRect& bounds,
                   std::function<QMargins(const QWidget*)> margins) {
    if (!form)
        return;
    // Both the watcher and the later correction use this same margins function.
    if (!margins)
        margins = FrameMarginsOf;
    if (FrameWatcher* old = watcherOf(form))
        old->cancel();
    const QMargins m = margins(form);
    apply(form, bounds, m);
    // Nothing to correct when the frame is already known or can never exist.
    if (!m.isNull() || !mayGetFrame(form))
        return;
    // The QPointer lets the correction skip a form that was deleted before it runs.
    QPointer<QWidget> target = form;
    auto correct = [target, bounds, margins] {
        // A maximized or minimized window keeps the size it has.
        if (target && !(target->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)))
            apply(target, bounds, margins(target));
    };
    new FrameWatcher(form, correct, margins, WatcherName);
}

void WhenFrameKnown(QWidget* form, std::function<void()> action,
                    std::function<QMargins(const QWidget*)> margins) {
    if (!form)
        return;
    if (!margins)
        margins = FrameMarginsOf;
    // The action runs synchronously in these cases, otherwise later from the event loop.
    if (!margins(form).isNull() || !mayGetFrame(form)) {
        action();
        return;
    }
    new FrameWatcher(form, std::move(action), std::move(margins), "");
}

bool FormBoundsPending(const QWidget* form) {
    return form && watcherOf(form) != nullptr;
}
