/*
 * VLumAppInfo keeps the placement of every application form between runs through
 * TFormPlacementStore, ordering the forms by the stored z-order, by the activation tracker and
 * then by collection order. Restoring a form first applies the one-time scale correction, then
 * sets its state and bounds and queues its show or hide. When a splash class is named, loaded()
 * creates the splash, and the 1 ms start-up timer removes it after SplashMinTime, while
 * IsApplRunning stays false until that timer is gone. Every instance shares the showMainForm flag,
 * the scaling trace sink and the activation tracker. VLumImprovedForm answers close and
 * session-end queries and adjusts its anchored children on its first show.
 */
#include "appinfo/lum_app_info.h"

#include "appinfo/file_version_info.h"
#include "appinfo/form_bounds.h"
#include "appinfo/form_placement_store.h"
#include "appinfo/form_scaling.h"
#include "toolkit/class_registry.h"
#include "toolkit/errors.h"
#include "toolkit/tick_clock.h"
#include "utils/desktop/desktop.h"
#include "utils/desktop/desktop_geometry.h"
#include "utils/lum_utils.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFontMetrics>
#include <QLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QWindow>
#ifndef QT_NO_SESSIONMANAGER
#include <QSessionManager>
#endif

namespace {

// Registers both classes by name during static initialization, so CreateByClassName can build
// them; the result is kept only so the calls run.
[[maybe_unused]] const bool registered =
    toolkit::RegisterClassOf<VLumAppInfo>() && toolkit::RegisterClassOf<VLumImprovedForm>();

// Shared by every VLumAppInfo: loaded() clears it when it creates a splash form, and startupTick
// sets it again once that splash is deleted.
bool showMainForm = true;

// A function-local static exists on first use whatever the order of static initialization across
// files; it stays empty until SetScalingTrace fills it.
std::function<void(const QString&)>& scalingTrace() {
    static std::function<void(const QString&)> sink;
    return sink;
}

// Without a sink, which is the default, the line is dropped.
void ScalingTrace(const QString& line) {
    if (scalingTrace())
        scalingTrace()(line);
}

// Qt keeps no stacking order of its own across windows: the application's
// forms are ordered by activation, most recent first, and restoring a form
// counts as bringing it up.
class ActivationOrderTracker : public QObject {
public:
    // The QPointer turns null once the application object deletes its child tracker, so a later
    // call builds a fresh one parented to the current qApp.
    static ActivationOrderTracker& instance() {
        // One per application object, going with it.
        static QPointer<ActivationOrderTracker> tracker;
        if (!tracker)
            tracker = new ActivationOrderTracker;
        return *tracker;
    }

    // Removing the old entry first keeps each form listed once; e.g. order [A,B,C] and
    // bringToFront(C) gives [C,A,B].
    void bringToFront(QWidget* form) {
        prune();
        m_order.removeAll(form);
        m_order.prepend(form);
    }

    // Returns a copy, without entries whose widgets were deleted.
    VLumCustomFormsList order() {
        prune();
        return m_order;
    }

private:
    ActivationOrderTracker() : QObject(qApp) {
        // Maps the newly focused QWindow back to its top-level widget; focus going to no window,
        // or to one with no matching widget, leaves the order unchanged.
        connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
            if (!window)
                return;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->windowHandle() == window) {
                    bringToFront(w);
                    return;
                }
        });
    }

    // A deleted widget leaves a null QPointer behind, and removing every entry equal to a null
    // pointer drops them all.
    void prune() { m_order.removeAll(QPointer<QWidget>()); }

    VLumCustomFormsList m_order;
};

// Only top-level windows of plain, dialog or tool type count, so popups, tooltips and other window
// types are skipped.
bool isForm(const QWidget* w) {
    if (!w->isWindow())
        return false;
    switch (w->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Tool:
        return true;
    default:
        return false;
    }
}

// Children are visited before the object itself is appended, which puts owned forms before their
// owner; e.g. main M owning dialog D gives [D, M]. Exception names are matched against objectName
// without regard to case.
void collect(QObject* o, const TCustomFormList& exceptions, VLumCustomFormsList& out) {
    for (QObject* child : o->children())
        collect(child, exceptions, out);
    auto* w = qobject_cast<QWidget*>(o);
    if (w && isForm(w) && !exceptions.Contains(w->objectName()))
        out.append(w);
}

QMargins marginsOf(const QWidget* form) {
    return FrameMarginsOf(form);
}

// Where a form goes when minimized and when maximized belongs to its
// placement as the window manager keeps it: a restore sets both, and they
// are reported until the form is seen in that state somewhere else. Qt has
// no place for them, so the form carries them.
const char* const minPositionProperty = "brantlePlacementMinPosition";
const char* const maxPositionProperty = "brantlePlacementMaxPosition";

// Returns (-1,-1) when no restore has set the property on this form.
QPoint keptPosition(const QWidget* form, const char* property) {
    const QVariant kept = form->property(property);
    return kept.isValid() ? kept.toPoint() : QPoint(-1, -1);
}

void keepPositions(QWidget* form, QPoint minPosition, QPoint maxPosition) {
    form->setProperty(minPositionProperty, minPosition);
    form->setProperty(maxPositionProperty, maxPosition);
}

// The placement as a window manager would report it.
TWindowPlacement readPlacement(const QWidget* form) {
    TWindowPlacement p;
    const Qt::WindowStates states = form->windowState();
    const QPoint framePos = form->frameGeometry().topLeft();
    // Starts from the kept positions; the one matching the current state is then replaced by the
    // live frame position.
    p.MinPosition = keptPosition(form, minPositionProperty);
    p.MaxPosition = keptPosition(form, maxPositionProperty);
    // 2 marks minimized and 3 maximized, the values StoreForm and RestoreForm use; in any other
    // state ShowState keeps the value TWindowPlacement starts with.
    if (states.testFlag(Qt::WindowMinimized)) {
        p.ShowState = 2;
        p.MinPosition = framePos;
    } else if (states.testFlag(Qt::WindowMaximized)) {
        p.ShowState = 3;
        p.MaxPosition = framePos;
    }
    // While the form is minimized or maximized its geometry is not the normal one, so the normal
    // geometry is widened by the frame margins to outer bounds; e.g. (100,100,800,600) with
    // margins 8,31,8,8 gives (92,69,816,639).
    if (p.ShowState != 1 && form->normalGeometry().isValid()) {
        const QMargins m = marginsOf(form);
        p.Normal = form->normalGeometry().marginsAdded(m);
    } else {
        p.Normal = FormBounds(form);
    }
    return p;
}

// Uses the form's screen, else the primary screen; only when neither exists does it return false
// and leave area untouched. availableGeometry leaves out space the desktop reserves, such as
// taskbars.
bool workArea(const QWidget* form, QRect& area) {
    const QScreen* screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    area = screen->availableGeometry();
    return true;
}

// Value names written under each form's name; StoreForm and RestoreForm must use the same ones.
const QString sVisible = QStringLiteral("Visible");
const QString sWindowState = QStringLiteral("WindowState");
const QString sMinLeft = QStringLiteral("MinLeft");
const QString sMinTop = QStringLiteral("MinTop");
const QString sMaxLeft = QStringLiteral("MaxLeft");
const QString sMaxTop = QStringLiteral("MaxTop");
const QString sLeft = QStringLiteral("Left");
const QString sTop = QStringLiteral("Top");
const QString sWidth = QStringLiteral("Width");
const QString sHeight = QStringLiteral("Height");

// Counts days from 30 Dec 1899 in local time, with the time of day as a fraction; e.g. 31 Dec 1899
// at 12:00 gives 1.5.
double nowAsDateTime() {
    const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0));
    const QDateTime now = QDateTime::currentDateTime();
    return static_cast<double>(epoch.msecsTo(now)) / 86400000.0;
}

} // namespace

// --- VLumAppInfo ------------------------------------------------------------------

VLumAppInfo::VLumAppInfo(QObject* owner) : QObject(owner) {
    // Outside design mode a 1 ms timer drives startupTick, and start-up lasts as long as this
    // timer exists, which is what IsApplRunning reports.
    if (!designMode()) {
        m_startupTimer = new QTimer(this);
        m_startupTimer->setInterval(1);
        connect(m_startupTimer, &QTimer::timeout, this, [this] { startupTick(); });
        m_startupTimer->start();
    }
    m_versionInfo = new TFileVersionInfo(this);
    // Only an owner that is a top-level widget gets its first show hooked in loaded().
    auto* form = qobject_cast<QWidget*>(owner);
    if (form && form->isWindow())
        m_ownerForm = form;
    // Creating the tracker now records focus changes from start-up on; it needs an application
    // object as its parent.
    if (qApp)
        ActivationOrderTracker::instance();
}

VLumAppInfo::~VLumAppInfo() {
    // eventFilter removes the filter itself on the first show, so it is removed here only if it is
    // still installed.
    if (m_ownerForm && m_firstShowHooked)
        m_ownerForm->removeEventFilter(this);
    // Deleting a null pointer does nothing, so a splash that is already gone is skipped.
    delete m_splashForm.data();
    delete m_startupTimer;
    m_startupTimer = nullptr;
}

void VLumAppInfo::setRegistryPath(const QString& path) {
    // e.g. "Software\App" becomes "Software\App\", and an empty path becomes a single backslash.
    m_registryPath = path.endsWith(u'\\') ? path : path + u'\\';
}

double VLumAppInfo::SourceLastModified() const {
    // The mutable member lets this const getter refresh the value in design mode.
    if (designMode())
        m_sourceLastModified = nowAsDateTime();
    return m_sourceLastModified;
}

void VLumAppInfo::setSourceLastModified(double value) {
    m_sourceLastModified = designMode() ? nowAsDateTime() : value;
}

QString VLumAppInfo::GetFileVersion() const {
    return m_versionInfo->FileVersion();
}

bool VLumAppInfo::ShowMainForm() {
    return showMainForm;
}

void VLumAppInfo::SetScalingTrace(std::function<void(const QString&)> sink) {
    scalingTrace() = std::move(sink);
}

VLumCustomFormsList VLumAppInfo::ActivationOrder() {
    return ActivationOrderTracker::instance().order();
}

void VLumAppInfo::loaded() {
    // The owner's first show is hooked at most once, and only outside design mode.
    if (m_ownerForm && !designMode() && !m_firstShowHooked) {
        m_ownerForm->installEventFilter(this);
        m_firstShowHooked = true;
    }
    if (designMode() || m_splashFormClass.isEmpty())
        return;
    const QString message =
        QStringLiteral("Please add the following statement:\r\n"
                       "RegisterClass(__classid(%1)); or RegisterClass(%1) {unit Classes}\r\n"
                       "after Application->Initialize")
            .arg(m_splashFormClass);
    // An unregistered class raises EError with the registration hint, and so does a class whose
    // instance is not a widget; such an object is deleted before throwing.
    if (!toolkit::IsClassRegistered(m_splashFormClass))
        throw toolkit::EError(message);
    // The start tick is taken before the splash is created, so its creation time counts toward
    // SplashMinTime.
    m_splashStart = toolkit::TickCount();
    QObject* created = toolkit::CreateByClassName(m_splashFormClass, nullptr);
    auto* splash = qobject_cast<QWidget*>(created);
    if (!splash) {
        delete created;
        throw toolkit::EError(message);
    }
    m_splashForm = splash;
    splash->setVisible(m_splashVisible);
    showMainForm = false;
    // repaint draws the splash at once rather than waiting for a queued paint event.
    if (m_splashVisible)
        splash->repaint();
}

void VLumAppInfo::notification(QObject* component, toolkit::Operation operation) {
    toolkit::Component::notification(component, operation);
    // Drops a removed form from the fixed list, so that a new widget at the same address is not
    // taken as already corrected.
    if (operation == toolkit::Operation::Remove)
        m_fixedForms.removeAll(static_cast<QWidget*>(component));
}

bool VLumAppInfo::eventFilter(QObject* watched, QEvent* event) {
    // Only the owner's first Show is handled; returning the base result lets the event go on.
    if (watched == m_ownerForm && m_firstShowHooked && event->type() == QEvent::Show) {
        // Later shows go straight to the form; its own show handling runs
        // after this one, as the event goes on to it.
        m_ownerForm->removeEventFilter(this);
        m_firstShowHooked = false;
        if (OnOwnerFirstShow)
            OnOwnerFirstShow(this);
    }
    return QObject::eventFilter(watched, event);
}

// With no visible splash, start-up ends at the first tick; otherwise it ends once SplashMinTime
// has passed since m_splashStart, when the splash is deleted and the owner gets MainVisible.
// OnApplRunning fires once, at the first tick that passes the checks, possibly while the splash is
// still shown.
void VLumAppInfo::startupTick() {
    if (!m_startupTimer)
        return;
    if (designMode()) {
        delete m_startupTimer;
        m_startupTimer = nullptr;
        return;
    }
    const std::uint32_t now = toolkit::TickCount();
    if (QCoreApplication::closingDown())
        return;
    // While InhibitApplRunning is set, the timer keeps firing and nothing else happens, so
    // start-up neither ends nor is reported.
    if (m_inhibitApplRunning)
        return;
    if (!m_splashForm || !m_splashVisible) {
        delete m_startupTimer;
        m_startupTimer = nullptr;
    } else if (TicksElapsed(m_splashStart, m_splashMinTime, now)) {
        delete m_startupTimer;
        m_startupTimer = nullptr;
        delete m_splashForm.data();
        showMainForm = true;
        if (QWidget* owner = OwnerForm(this))
            owner->setVisible(m_mainVisible);
    }
    if (OnApplRunning && !m_applRunningFired) {
        m_applRunningFired = true;
        OnApplRunning(this);
    }
}

// --- Collecting and ordering forms ---------------------------------------------------

VLumCustomFormsList VLumAppInfo::CollectForms() const {
    // Starting only from parentless top-level widgets means each owned form is reached once,
    // through its owner's tree.
    VLumCustomFormsList forms;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!w->parent())
            collect(w, m_exceptionList, forms);
    return forms;
}

// Moves the forms found in remaining out of it, in activation order, most recent first; forms
// never activated stay in remaining for the caller. e.g. activation [B,A] and remaining [A,B,C]
// give [B,A] and leave [C].
VLumCustomFormsList VLumAppInfo::stackingWalk(VLumCustomFormsList& remaining) const {
    VLumCustomFormsList ordered;
    for (const QPointer<QWidget>& window : ActivationOrder()) {
        const auto at = remaining.indexOf(window);
        if (at >= 0)
            ordered.append(remaining.takeAt(at));
    }
    return ordered;
}

// --- Storing -------------------------------------------------------------------------

void VLumAppInfo::StoreFormsExcept(const QString& names) {
    // Wrapping the list in bars lets each name match only whole; e.g. "a|b" becomes "|a|b|", and a
    // form "ab" is looked for as "|ab|", so it is not skipped. The match is case-sensitive.
    QString skip = names;
    if (!skip.isEmpty()) {
        if (!skip.startsWith(u'|'))
            skip.prepend(u'|');
        if (!skip.endsWith(u'|'))
            skip.append(u'|');
    }
    // The stored order is most recently activated first, then the rest in collection order.
    VLumCustomFormsList remaining = CollectForms();
    VLumCustomFormsList ordered = stackingWalk(remaining);
    ordered += remaining;

    TFormPlacementStore store(m_registryPath, m_appName);
    QStringList order;
    for (const QPointer<QWidget>& form : ordered) {
        if (!form)
            continue;
        const QString name = form->objectName();
        if (!skip.contains(u'|' + name + u'|'))
            StoreForm(store, form);
        // Skipped forms are still listed in the z-order, so a restore keeps their place.
        if (!name.isEmpty())
            order.append(name);
    }
    store.SetZOrder(order.join(u'|'));
    store.Flush();
}

void VLumAppInfo::StoreForm(TFormPlacementStore& store, QWidget* form) {
    const QString name = form->objectName();
    // Unnamed forms have no key in the store and are left out.
    if (name.isEmpty())
        return;
    // Visible is written as -1 for true and 0 for false.
    store.WriteInteger(name, sVisible, form->isVisible() ? -1 : 0);
    if (form->testAttribute(Qt::WA_WState_Created)) {
        const TWindowPlacement p = readPlacement(form);
        store.WriteInteger(name, sWindowState, p.ShowState);
        store.WriteInteger(name, sMinLeft, p.MinPosition.x());
        store.WriteInteger(name, sMinTop, p.MinPosition.y());
        store.WriteInteger(name, sMaxLeft, p.MaxPosition.x());
        store.WriteInteger(name, sMaxTop, p.MaxPosition.y());
        store.WriteInteger(name, sLeft, p.Normal.x());
        store.WriteInteger(name, sTop, p.Normal.y());
        store.WriteInteger(name, sWidth, p.Normal.width());
        store.WriteInteger(name, sHeight, p.Normal.height());
        return;
    }
    // Without a native window only the values of the current state are written, and the others
    // keep what the store already had.
    const QRect bounds = FormBounds(form);
    if (form->isMinimized()) {
        store.WriteInteger(name, sWindowState, 2);
        store.WriteInteger(name, sMinLeft, bounds.x());
        store.WriteInteger(name, sMinTop, bounds.y());
    } else if (form->isMaximized()) {
        store.WriteInteger(name, sWindowState, 3);
        store.WriteInteger(name, sMaxLeft, bounds.x());
        store.WriteInteger(name, sMaxTop, bounds.y());
    } else {
        store.WriteInteger(name, sWindowState, 1);
        store.WriteInteger(name, sLeft, bounds.x());
        store.WriteInteger(name, sTop, bounds.y());
        store.WriteInteger(name, sWidth, bounds.width());
        store.WriteInteger(name, sHeight, bounds.height());
    }
}

// --- Restoring -----------------------------------------------------------------------

void VLumAppInfo::RestoreForms(bool readVisible, bool forceBounds) {
    // Order: the stored z-order first, then activation order, then the rest. Restoring from the
    // back brings the first listed form up last, so it ends on top; e.g. ZOrder "A|B" with forms
    // A, B, C restores C, B, A.
    VLumCustomFormsList remaining = CollectForms();
    TFormPlacementStore store(m_registryPath, m_appName);
    VLumCustomFormsList ordered;
    const QStringList names = store.ZOrder().split(u'|', Qt::SkipEmptyParts);
    for (const QString& name : names) {
        // Each stored name takes the first remaining form with that objectName; names that match
        // no form are ignored.
        for (qsizetype i = 0; i < remaining.size(); ++i) {
            if (remaining[i] && remaining[i]->objectName() == name) {
                ordered.append(remaining.takeAt(i));
                break;
            }
        }
    }
    ordered += stackingWalk(remaining);
    ordered += remaining;
    for (qsizetype i = ordered.size() - 1; i >= 0; --i)
        if (QWidget* form = ordered[i])
            RestoreForm(store, form, readVisible, forceBounds);
}

void VLumAppInfo::RestoreForm(TFormPlacementStore& store, QWidget* form, bool readVisible,
                              bool forceBounds) {
    using desktop_detail::BorderStyle;
    const QString name = form->objectName();
    if (name.isEmpty())
        return;
    // Correcting first means that the current placement read below already has the corrected size,
    // which is used wherever nothing is stored.
    FixFormScaling(form);
    // With its window the form learns its frame where the platform tells it
    // at creation, so outer bounds can be set right away.
    if (!form->testAttribute(Qt::WA_WState_Created))
        form->winId();
    const TWindowPlacement current = readPlacement(form);

    bool visible = form->isVisible();
    // Reading the stored flag cannot show a hidden form during start-up; e.g. a stored -1 leaves a
    // form that is hidden during start-up hidden.
    if (readVisible)
        visible = store.ReadInteger(name, sVisible, visible ? -1 : 0) != 0 &&
                  (IsApplRunning() || form->isVisible());
    if (!visible && form->isVisible())
        QMetaObject::invokeMethod(form, &QWidget::hide, Qt::QueuedConnection);

    // -1 means no state is stored; stored then chooses between keeping the caption on screen and
    // fitting into the work area.
    int state = store.ReadInteger(name, sWindowState, -1);
    const bool stored = state != -1;
    if (!stored)
        state = current.ShowState;
    const QPoint minPosition(store.ReadInteger(name, sMinLeft, current.MinPosition.x()),
                             store.ReadInteger(name, sMinTop, current.MinPosition.y()));
    const QPoint maxPosition(store.ReadInteger(name, sMaxLeft, current.MaxPosition.x()),
                             store.ReadInteger(name, sMaxTop, current.MaxPosition.y()));

    int left = current.Normal.x();
    int top = current.Normal.y();
    int width = current.Normal.width();
    int height = current.Normal.height();
    const BorderStyle style = desktop_detail::BorderStyleOf(form);
    // Unless forceBounds is set, a stored position is read only for forms with a border and a
    // stored size only for sizeable ones, so the others keep their current values.
    if (forceBounds || style != BorderStyle::None) {
        left = store.ReadInteger(name, sLeft, left);
        top = store.ReadInteger(name, sTop, top);
    }
    if (forceBounds || style == BorderStyle::Sizeable || style == BorderStyle::SizeToolWindow) {
        width = store.ReadInteger(name, sWidth, width);
        height = store.ReadInteger(name, sHeight, height);
    }
    QRect rect(left, top, width, height);
    QRect area;
    if (stored)
        KeepCaptionOnScreen(form, rect);
    else if (workArea(form, area))
        rect = FitRectToArea(rect, area);

    // Bounds that are still the form's own were read before its frame may be
    // known; setting them as outer bounds would shrink the form by its frame.
    auto setBounds = [&] {
        if (rect != current.Normal)
            SetFormBounds(form, rect);
    };
    // The stored minimized and maximized positions are the form's from here
    // on, also while it is hidden.
    keepPositions(form, minPosition, maxPosition);
    // Flags other than minimized and maximized, such as full screen, are kept.
    const Qt::WindowStates others =
        form->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
    // 1 restores the normal state, 2 and 6 minimize, 3 maximizes, and any other value only sets
    // the bounds.
    switch (state) {
    case 1:
        form->setWindowState(others);
        setBounds();
        if (form->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized))
            DebugCheckpoint(QStringLiteral("tak nebo naopak?"));
        break;
    case 2:
    case 6:
        // The bounds go first, so leaving the minimized state returns to them.
        setBounds();
        form->setWindowState(others | Qt::WindowMinimized);
        if (state == 6 && !form->isMinimized())
            DebugCheckpoint(QStringLiteral("tak nebo naopak?"));
        break;
    case 3:
        // The normal bounds first, so leaving the maximized state returns there.
        if (!form->isMaximized())
            setBounds();
        form->setWindowState(others | Qt::WindowMaximized);
        break;
    default:
        setBounds();
        DebugCheckpoint(QStringLiteral("coto kdeto?"));
        break;
    }

    if (visible) {
        // Showing is queued like hiding, and an already visible form is raised instead. Either way
        // the tracker puts the form at the front at once, so activation order follows the restore
        // order before any focus change arrives.
        if (!form->isVisible())
            QMetaObject::invokeMethod(form, &QWidget::show, Qt::QueuedConnection);
        else
            form->raise();
        ActivationOrderTracker::instance().bringToFront(form);
    }
}

// --- Scale correction ------------------------------------------------------------------

void VLumAppInfo::FixFormScaling(QWidget* form) {
    if (!form)
        return;
    const QString name = form->objectName();
    // The form joins the list before any check, so each form is corrected at most once, even one
    // left unchanged; freeNotification pairs it with notification(), which drops it on removal.
    if (m_fixedForms.contains(form)) {
        ScalingTrace(name + QStringLiteral(": already in fixed list"));
        return;
    }
    m_fixedForms.append(form);
    freeNotification(form);

    const int ppi = form->logicalDpiY();
    // e.g. a form at the design 96 ppi is left alone; at 144 ppi it is resized only if it has
    // AutoScroll set.
    if (ppi == m_designMetrics.PixelsPerInch) {
        ScalingTrace(name + QStringLiteral(": already at %1 ppi").arg(ppi));
        form->updateGeometry();
        return;
    }
    // Qt lays out and scales its forms itself; only forms that ask for the
    // correction (the AutoScroll property) get it.
    if (!form->property("AutoScroll").toBool()) {
        ScalingTrace(name + QStringLiteral(": scaled by the class library"));
        return;
    }
    const QFontMetrics fm(form->font());
    // The height of "0" in the form's font is passed with the ppi to DesignTextHeight.
    const int h = fm.boundingRect(QStringLiteral("0")).height();
    ScalingTrace(QStringLiteral("Font: form=%1(%2), canvas=%1(%2/%3)")
                     .arg(form->font().family())
                     .arg(form->font().pixelSize())
                     .arg(h));
    const TDesignTextHeight text =
        DesignTextHeight(ppi, form->font().family(), h, m_designMetrics.PixelsPerInch);

    TScaleInput in;
    in.client = form->size();
    in.sizeable = desktop_detail::BorderStyleOf(form) == desktop_detail::BorderStyle::Sizeable;
    in.captionButtonHeight = form->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, form);
    // The menu height is taken out of the client height and passed on its own, next to the design
    // MenuHeight.
    if (auto* main = qobject_cast<QMainWindow*>(form); main && main->menuWidget()) {
        in.hasMenu = true;
        in.menuHeight = main->menuWidget()->sizeHint().height();
        in.client.rheight() -= in.menuHeight;
    }
    const QSize old = form->size();
    const QSize scaled =
        ScaledClientSize(in, text, m_designMetrics.MenuHeight, m_designMetrics.CaptionButtonHeight);
    form->resize(scaled);
    ScalingTrace(name +
                 FormatPositional(QStringLiteral(": (%1,%2)->(%3,%4)"),
                                  {old.width(), old.height(), scaled.width(), scaled.height()}));
    // resize is held within the form's minimum and maximum size, so the result can differ from the
    // size asked for; such a case is traced.
    if (form->size() != scaled)
        ScalingTrace(name + FormatPositional(QStringLiteral(": !!!!!!!!! chyba, ted je (%1,%2)"),
                                             {form->width(), form->height()}));
}

void VLumAppInfo::AdjustAnchoredControls(QWidget* form, std::int32_t width, std::int32_t height) {
    if (!form || (form->width() == width && form->height() == height))
        return;
    // dw and dh are how far the form grew beyond width x height; e.g. built at 400x300 and shown
    // at 500x300 gives dw 100, so a child anchored left and right widens by 100, and one anchored
    // right only moves right by 100.
    const int dw = form->width() - width;
    const int dh = form->height() - height;
    for (QObject* o : form->children()) {
        auto* child = qobject_cast<QWidget*>(o);
        // Owned windows are skipped, since they are not placed inside this form.
        if (!child || child->isWindow())
            continue;
        // Children in a layout are aligned by it.
        if (form->layout() && form->layout()->indexOf(child) >= 0)
            continue;
        // A child without the property counts as anchored left and top, which leaves it where it
        // is.
        const QVariant a = child->property("Anchors");
        const Qt::Edges anchors =
            a.isValid() ? Qt::Edges(a.toInt()) : Qt::Edges(Qt::LeftEdge | Qt::TopEdge);
        QRect g = child->geometry();
        if (anchors.testFlag(Qt::RightEdge)) {
            if (anchors.testFlag(Qt::LeftEdge))
                g.setWidth(g.width() + dw);
            else
                g.moveLeft(g.left() + dw);
        }
        if (anchors.testFlag(Qt::BottomEdge)) {
            if (anchors.testFlag(Qt::TopEdge))
                g.setHeight(g.height() + dh);
            else
                g.moveTop(g.top() + dh);
        }
        child->setGeometry(g);
    }
}

// --- VLumImprovedForm ---------------------------------------------------------------

VLumImprovedForm::VLumImprovedForm(QWidget* parent) : QWidget(parent, Qt::Window) {
#ifndef QT_NO_SESSIONMANAGER
    // The session manager emits commitDataRequest at the end of the session, and each form answers
    // through EndSessionQuery.
    if (qApp)
        connect(qApp, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { EndSessionQuery(); });
#endif
}

bool VLumImprovedForm::CloseQuery() {
    bool canClose = true;
    if (OnCloseQuery)
        OnCloseQuery(this, canClose);
    return canClose;
}

void VLumImprovedForm::EndSessionQuery() {
    // The session may end in any case; the form only holds the answer back
    // until it agrees to close, so that work in progress can finish.
    while (!CloseQuery())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void VLumImprovedForm::closeEvent(QCloseEvent* event) {
    if (CloseQuery())
        event->accept();
    else
        event->ignore();
}

bool VLumImprovedForm::event(QEvent* event) {
    // Polish arrives before the first Show, so this is the size the form was built at.
    if (event->type() == QEvent::Polish && !m_created)
        m_createSize = size();
    const bool result = QWidget::event(event);
    // The adjustment runs after the base handling of the first Show, once the window has its shown
    // size; later shows are skipped.
    if (event->type() == QEvent::Show && !m_created) {
        m_created = true;
        VLumAppInfo::AdjustAnchoredControls(this, m_createSize.width(), m_createSize.height());
    }
    return result;
}
