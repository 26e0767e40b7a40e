#include "appinfo/form_bounds.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace {

const char* const WatcherName = "_FrameWatcher";

void apply(QWidget* form, const QRect& bounds, const QMargins& m) {
    form->move(bounds.topLeft());
    form->resize(std::max(0, bounds.width() - m.left() - m.right()),
                 std::max(0, bounds.height() - m.top() - m.bottom()));
}

// Lives as a child of the form until the frame is known, then puts the
// wanted outer bounds right and goes.
class FrameWatcher : public QObject {
public:
    FrameWatcher(QWidget* form, const QRect& bounds,
                 std::function<QMargins(const QWidget*)> margins)
        : QObject(form), m_form(form), m_bounds(bounds), m_margins(std::move(margins)) {
        setObjectName(QLatin1String(WatcherName));
        form->installEventFilter(this);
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
        const QMargins m = m_margins(m_form);
        if (m.isNull())
            return false;
        m_done = true;
        setObjectName(QString());
        m_form->removeEventFilter(this);
        // Outside the event in hand: resizing from inside a resize is unsafe.
        QPointer<QWidget> form = m_form;
        const QRect bounds = m_bounds;
        auto margins = m_margins;
        QMetaObject::invokeMethod(
            form,
            [form, bounds, margins] {
                // A maximized or minimized window keeps the size it has.
                if (form && !(form->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)))
                    apply(form, bounds, margins(form));
            },
            Qt::QueuedConnection);
        deleteLater();
        return false;
    }

private:
    QWidget* m_form;
    QRect m_bounds;
    std::function<QMargins(const QWidget*)> m_margins;
    bool m_done = false;
};

FrameWatcher* watcherOf(const QWidget* form) {
    auto* w = form->findChild<QObject*>(QLatin1String(WatcherName), Qt::FindDirectChildrenOnly);
    return static_cast<FrameWatcher*>(w);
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
    if (!margins)
        margins = FrameMarginsOf;
    if (FrameWatcher* old = watcherOf(form)) {
        form->removeEventFilter(old);
        old->setObjectName(QString());
        old->deleteLater();
    }
    const QMargins m = margins(form);
    apply(form, bounds, m);
    if (m.isNull() && form->isWindow() && !form->windowFlags().testFlag(Qt::FramelessWindowHint))
        new FrameWatcher(form, bounds, std::move(margins));
}

bool FormBoundsPending(const QWidget* form) {
    return form && watcherOf(form) != nullptr;
}
