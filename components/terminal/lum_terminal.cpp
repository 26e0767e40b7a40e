/*
 * Runs a terminal window that shows stations' traffic as coloured lines, lets the operator type
 * and send bytes, and keeps several outputs of the same messages. addMessage is the hub. It
 * renders each message with TermRenderMessage and keeps a PaneRecord per line for filtering and
 * CSV export. It then appends the message to the pane (or to held text while paused), to m_log and
 * to the continuous m_rotatingLog. The form floats or sits as a tab of a page control, and
 * relayoutControls keeps its controls in place through the anchor table. Trimming the pane and the
 * held text keeps m_paneBase and the records' absolute line numbers in step.
 */
#include "terminal/lum_terminal.h"

#include "toolkit/error_handler.h"
#include "toolkit/tick_clock.h"
#include "utils/desktop/desktop.h"
#include "utils/lum_utils.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <limits>

Q_LOGGING_CATEGORY(lcTerminal, "brantle.terminal")

namespace {

// Edge sets for placeControl. A control anchored to both opposite edges stretches between them;
// one anchored to only the right or bottom edge keeps its distance from it.
constexpr Qt::Edges kAllEdges = Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge;
constexpr Qt::Edges kLeftRightBottom = Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge;
constexpr Qt::Edges kLeftBottom = Qt::LeftEdge | Qt::BottomEdge;
constexpr Qt::Edges kLeftRightTop = Qt::LeftEdge | Qt::RightEdge | Qt::TopEdge;
// Bits 0 to 16. The six masks of kKindGroups together cover each of these bits exactly once, so
// checking every menu item gives the full mask.
constexpr qint32 kAllKinds = 0x1FFFF;

// The kind groups of the filter menu, as masks of kind bits.
struct KindGroup {
    const char* text;
    qint32 mask;
};
constexpr KindGroup kKindGroups[] = {
   {QT_TRANSLATE_NOOP("VLumTerminal", "Received data"), (1 << 0) | (1 << 2) | (1 << 4) | (1 << 12) | (1 << 14)},
   {QT_TRANSLATE_NOOP("VLumTerminal", "Sent data"), (1 << 1) | (1 << 3) | (1 << 5) | (1 << 13) | (1 << 15)},
   {QT_TRANSLATE_NOOP("VLumTerminal", "Information"), 1 << 6},
   {QT_TRANSLATE_NOOP("VLumTerminal", "Errors"), 1 << 7},
   {QT_TRANSLATE_NOOP("VLumTerminal", "Command progress"), 1 << 8},
   {QT_TRANSLATE_NOOP("VLumTerminal", "Other messages"), (1 << 9) | (1 << 10) | (1 << 11) | (1 << 16)},
};

// Line breaks the pane makes of a text: CR LF, a lone CR and a lone LF each
// end one line.
qint64 countBreaks(const char* t, qsizetype n) {
    // For "a\r\nb\rc\n" the result is three. The CR before an LF is not counted, while the lone CR
    // and the final LF are.
    qint64 breaks = 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (t[i] == '\n' || (t[i] == '\r' && (i + 1 >= n || t[i + 1] != '\n')))
            ++breaks;
    }
    return breaks;
}

// "10.0.0.5" of "10.0.0.5:4001".
QString stationAddress(const QString& station) {
    // The last colon separates the port, and a station without a colon is returned whole.
    const qsizetype colon = station.lastIndexOf(u':');
    return colon < 0 ? station : station.left(colon);
}

// Hex pairs separated by blanks ("02 30 31"); a token of more than two
// digits is read pair by pair. Empty when anything else is in the text.
QByteArray parseHexPattern(const QString& text) {
    QByteArray out;
    // "0230 31" gives 02 30 31. "023" is refused for its odd length, and a one-digit token such as
    // "2" becomes the byte 02. An empty text gives an empty result, which refreshFind treats as
    // invalid.
    const QStringList tokens = text.split(u' ', Qt::SkipEmptyParts);
    for (const QString& token : tokens) {
        if (token.size() > 2 && token.size() % 2 != 0)
            return {};
        for (qsizetype i = 0; i < token.size(); i += 2) {
            bool ok = false;
            const uint b = token.mid(i, 2).toUInt(&ok, 16);
            if (!ok)
                return {};
            out.append(char(b));
        }
    }
    return out;
}

// The bytes as the text rendering shows them (<#02>01) and as the hex
// rendering does (02 30 31).
std::pair<QString, QString> hexNeedles(const QByteArray& bytes) {
    // Bytes 02 41 give the text form "<#02>A" and the hex form "02 41". The digits are upper case,
    // and 0x7F counts as a printable character here.
    static constexpr char digits[] = "0123456789ABCDEF";
    QString text;
    QString hex;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x20 && b <= 0x7F) {
            text += QChar(char16_t(b));
        } else {
            text += QStringLiteral("<#");
            text += QChar(char16_t(digits[b >> 4]));
            text += QChar(char16_t(digits[b & 15]));
            text += u'>';
        }
        if (i > 0)
            hex += u' ';
        hex += QChar(char16_t(digits[b >> 4]));
        hex += QChar(char16_t(digits[b & 15]));
    }
    return {text, hex};
}

// Runs f when the scope ends, also when an event handler throws.
template <class F> struct ScopeExit {
    F f;
    // Used by the mirror and send handlers to undo a counter or reset the lines. The deduction
    // guide below lets `ScopeExit done{lambda}` compile without naming a type.
    ~ScopeExit() { f(); }
};
template <class F> ScopeExit(F) -> ScopeExit<F>;

// The local time of day in milliseconds. The zone offset is looked up at
// most once a second: reading the zone costs more than a whole line of text.
int localMsecsOfDay() {
    // The cached offset is shared by every caller. It is also refreshed when the clock goes
    // backwards (now < refreshedAt).
    static bool known = false;
    static qint64 refreshedAt = 0;
    static qint64 offsetMs = 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!known || now < refreshedAt || now - refreshedAt >= 1000) {
        offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(now).offsetFromUtc()) * 1000;
        refreshedAt = now;
        known = true;
    }
    constexpr qint64 day = 86400000;
    // A local value of -1000 ms gives (-1000 % day + day) % day = 86399000, the last second of the
    // previous day; the double modulo keeps negatives in range.
    return int(((now + offsetMs) % day + day) % day);
}

} // namespace

VLumTerminal::VLumTerminal(QObject* owner)
    : QObject(owner), m_rotatingLog([this](const QString& message) {
          // Called on the log's writer thread; the window hears of it on its own.
          QMetaObject::invokeMethod(
              this, [this, message] { rotatingLogFailed(message); }, Qt::QueuedConnection);
      }) {
    // Stored before the window exists: a terminal made in code keeps the
    // window's own title until Caption is assigned.
    m_caption = QStringLiteral("Terminal");
    // Coalesces find refreshes. addMessage starts the timer only when it is idle, so a burst of
    // lines refreshes the matches once, 150 ms after the first.
    m_findRefresh.setSingleShot(true);
    m_findRefresh.setInterval(150);
    connect(&m_findRefresh, &QTimer::timeout, this, [this] { refreshFind(); });
    // The pause label is updated at most once per 200 ms while lines are being held.
    m_pauseLabelTimer.setSingleShot(true);
    m_pauseLabelTimer.setInterval(200);
    connect(&m_pauseLabelTimer, &QTimer::timeout, this, [this] { updatePauseLabel(); });
    buildWindow();
    // Renaming the component renames every control with it, using the suffixes in renameControls.
    connect(this, &QObject::objectNameChanged, this, [this] { renameControls(); });
}

VLumTerminal::~VLumTerminal() {
    // m_destroying makes floatingParent return null and makes restartRotatingLog,
    // ApplyTaskbarStyle and rememberFloatingBounds do nothing during teardown.
    m_destroying = true;
    // Everything queued reaches the disk, and the writer thread is gone
    // before this object stops taking its messages.
    m_rotatingLog.Stop();
    m_log.Close();
    // Detaching from the page control runs ApplyDocking, which floats the form out of its tab
    // (loading is disregarded while destroying) before the form and sheet are deleted.
    setParentPageControl(nullptr);
    // Both are QPointers, so a form or sheet already deleted gives null here.
    delete m_form.data();
    delete m_sheet.data();
}

// --- Window construction --------------------------------------------------------

void VLumTerminal::buildWindow() {
    // Created floating, under the owner's form unless it should have its own taskbar entry.
    // ApplyDocking moves it into a tab later when docked.
    auto* form = new QWidget(floatingParent(), floatingFlags());
    m_form = form;
    // The main window's closing ends the program whatever this window does.
    form->setAttribute(Qt::WA_QuitOnClose, false);
    form->setWindowTitle(tr("Terminál"));
    form->move(m_formLeft, m_formTop);
    form->resize(m_formWidth, m_formHeight);
    // The size that the design rectangles below refer to. relayoutControls does nothing until the
    // form really changes size from it.
    m_layoutSize = form->size();
    form->installEventFilter(this);
    // Whether the form is closed with trmcaFree or deleted by a parent, forgetWindow clears every
    // control pointer so later calls see no window.
    connect(form, &QObject::destroyed, this, [this] { forgetWindow(); });

    auto* pane = new toolkit::RichPane(form);
    m_pane = pane;
    // Rectangles are in design coordinates on a 398-pixel-wide form, and the anchors stretch or
    // move them as the form is resized.
    placeControl(pane, {0, 0, 398, 357}, kAllEdges);

    auto* manual = new QLineEdit(form);
    m_manualLine = manual;
    manual->setToolTip(tr("Text to send to the stations"));
    placeControl(manual, {2, 358, 396, 21}, kLeftRightBottom);

    auto* hex = new QLineEdit(form);
    m_hexManualLine = hex;
    // Every byte of the text line takes three characters here, and sending
    // reads this line: shorter, it would silently cut a long text.
    hex->setMaxLength(3 * manual->maxLength());
    // The hex line takes the text line's place. LayoutManualLines moves the text line above it
    // when both are shown.
    placeControl(hex, {2, 358, 396, 21}, kLeftRightBottom);
    hex->hide();
    hex->setToolTip(tr("Bytes to send, written in hex, e.g. 02 30 31"));

    auto* group = new QGroupBox(tr("Režim"), form);
    m_groupMode = group;
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(4, 2, 4, 2);
    groupLayout->setSpacing(0);
    m_modeButtons = new QButtonGroup(group);
    placeControl(group, {8, 381, 81, 61}, kLeftBottom);
    group->hide();

    auto makeButton = [&](const QString& text, const QString& hint, const QRect& rect) {
        auto* b = new QPushButton(text, form);
        b->setToolTip(hint);
        b->setAutoDefault(false);
        placeControl(b, rect, kLeftBottom);
        return b;
    };
    m_btnSendLine = makeButton(tr("Odeslat"), tr("Odeslat s odřádkováním"),
                               {96, 388, 75, 25});
    m_btnDirect = makeButton(tr("Přímo"), tr("Odeslat bez odřádkování"),
                             {176, 388, 75, 25});
    m_btnClear = makeButton(tr("Vymazat"), tr("Vymazat historii"),
                            {96, 420, 75, 25});
    m_btnUndock = makeButton(tr("Uvolnit okno"),
                             tr("Uvolnit okno terminálu"), {176, 420, 75, 25});
    // Enabled only while docked, by ApplyDocking.
    m_btnUndock->setEnabled(false);

    auto makeTimeBox = [&](const QString& text, const QRect& rect) {
        auto* e = new QLineEdit(text, form);
        e->setEnabled(false);
        e->hide();
        placeControl(e, rect, kLeftRightBottom);
        return e;
    };
    m_debugInTime = makeTimeBox(QStringLiteral("DebugInTime"), {258, 389, 140, 21});
    m_debugInTime->setToolTip(tr("Milliseconds between the last two receptions"));
    m_debugOutTime = makeTimeBox(QStringLiteral("DebugOutTime"), {258, 421, 140, 21});
    m_debugOutTime->setToolTip(tr("Milliseconds between the last two transmissions"));

    pane->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pane, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { showPaneMenu(pos); });
    buildBars();

    connect(manual, &QLineEdit::textChanged, this, [this] { mirrorManualLine(); });
    connect(hex, &QLineEdit::textChanged, this, [this] { mirrorHexLine(); });
    connect(m_btnSendLine, &QPushButton::clicked, this,
            [this] { toolkit::RunGuarded([this] { SendLine(); }); });
    connect(m_btnDirect, &QPushButton::clicked, this,
            [this] { toolkit::RunGuarded([this] { SendDirect(); }); });
    connect(m_btnClear, &QPushButton::clicked, this,
            [this] { toolkit::RunGuarded([this] { Clear(); }); });
    connect(m_btnUndock, &QPushButton::clicked, this,
            [this] { toolkit::RunGuarded([this] { undockClicked(); }); });

    renameControls();
}

void VLumTerminal::placeControl(QWidget* control, const QRect& rect, Qt::Edges anchors) {
    // The window sees every key before its controls do.
    control->installEventFilter(this);
    // Each entry holds the control's rectangle at the time it was placed and its right and bottom
    // gaps, which moveControl fills in.
    m_anchored.push_back({control, anchors, {}, 0, 0});
    moveControl(control, rect);
}

void VLumTerminal::moveControl(QWidget* control, const QRect& rect) {
    // A hidden window gets its resize event only when shown: bring the other
    // controls up to date first so that all distances refer to one size.
    relayoutControls();
    control->setGeometry(rect);
    const QSize client = m_form ? m_form->size() : QSize();
    for (Anchored& a : m_anchored) {
        if (a.widget == control) {
            a.rect = rect;
            // With the form 398 wide, a rect at x 2 of width 396 gets rightGap 0. If the form is
            // widened to 500, relayoutControls gives that control width 498.
            a.rightGap = client.width() - (rect.x() + rect.width());
            a.bottomGap = client.height() - (rect.y() + rect.height());
        }
    }
}

void VLumTerminal::relayoutControls() {
    // Compared with m_layoutSize, so repeated calls at one size do nothing and moveControl can
    // call it freely.
    if (!m_form || m_form->size() == m_layoutSize)
        return;
    const QSize client = m_form->size();
    m_layoutSize = client;
    for (const Anchored& a : m_anchored) {
        if (!a.widget)
            continue;
        // Starts from the stored rectangle each time, so sizes do not drift over many resizes.
        QRect r = a.rect;
        if (a.anchors & Qt::RightEdge) {
            if (a.anchors & Qt::LeftEdge)
                r.setWidth(client.width() - a.rightGap - r.x());
            else
                r.moveLeft(client.width() - a.rightGap - r.width());
        }
        if (a.anchors & Qt::BottomEdge) {
            if (a.anchors & Qt::TopEdge)
                r.setHeight(client.height() - a.bottomGap - r.y());
            else
                r.moveTop(client.height() - a.bottomGap - r.height());
        }
        a.widget->setGeometry(r);
    }
}

void VLumTerminal::renameControls() {
    // Control names are the component's name plus a fixed suffix, so lookups by name follow a
    // rename. Controls already gone after forgetWindow are skipped.
    const QString name = objectName();
    auto rename = [&name](QObject* o, const char* suffix) {
        if (o)
            o->setObjectName(name + QLatin1String(suffix));
    };
    rename(m_form, "_Form");
    rename(m_pane, "_RichEdit");
    rename(m_manualLine, "_ManualLine");
    rename(m_hexManualLine, "_HexManualLine");
    rename(m_groupMode, "_RGroupMode");
    rename(m_btnSendLine, "_SendLinebutton");
    rename(m_btnDirect, "_BtnDirect");
    rename(m_btnClear, "_Clear");
    rename(m_btnUndock, "_BtnUndock");
    rename(m_debugInTime, "_DebugInTime");
    rename(m_debugOutTime, "_DebugOutTime");
    rename(m_findBar, "_FindBar");
    rename(m_findText, "_FindText");
    rename(m_findHex, "_FindHex");
    rename(m_findCase, "_FindCase");
    rename(m_findCount, "_FindCount");
    rename(m_filterBar, "_FilterBar");
    rename(m_filterStationBox, "_FilterStation");
    rename(m_filterTextEdit, "_FilterText");
    rename(m_pauseBar, "_PauseBar");
    rename(m_pauseLabel, "_PauseLabel");
}

void VLumTerminal::forgetWindow() {
    // Only clears pointers and the anchor table; the widgets themselves go with their form.
    m_form = nullptr;
    m_pane = nullptr;
    m_manualLine = nullptr;
    m_hexManualLine = nullptr;
    m_groupMode = nullptr;
    m_modeButtons = nullptr;
    m_btnSendLine = nullptr;
    m_btnDirect = nullptr;
    m_btnClear = nullptr;
    m_btnUndock = nullptr;
    m_debugInTime = nullptr;
    m_debugOutTime = nullptr;
    m_findBar = nullptr;
    m_findText = nullptr;
    m_findHex = nullptr;
    m_findCase = nullptr;
    m_findCount = nullptr;
    m_filterBar = nullptr;
    m_filterKindMenu = nullptr;
    m_filterStationBox = nullptr;
    m_filterTextEdit = nullptr;
    m_pauseBar = nullptr;
    m_pauseLabel = nullptr;
    m_anchored.clear();
}

QWidget* VLumTerminal::Form() const {
    return m_form;
}

toolkit::RichPane* VLumTerminal::RichEdit() const {
    return m_pane;
}

// --- Showing, placing and docking --------------------------------------------------

QWidget* VLumTerminal::floatingParent() const {
    // A window with a parent is the owner's secondary window and has no
    // taskbar entry of its own; a parentless one gets one.
    if (m_showOnTaskbar || m_destroying)
        return nullptr;
    return OwnerForm(parent());
}

Qt::WindowFlags VLumTerminal::floatingFlags() const {
    Qt::WindowFlags flags = Qt::Window;
    if (m_formOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    return flags;
}

bool VLumTerminal::isFloating() const {
    // A docked form is a child of its sheet, so isWindow is false for it.
    return m_form && m_form->isWindow();
}

void VLumTerminal::showWindow(bool visible) {
    if (!m_form)
        return;
    m_form->setVisible(visible);
    // A docked form hides or shows its tab with it, so no empty tab is left behind.
    if (m_sheet && m_pageControl) {
        const int index = m_pageControl->indexOf(m_sheet);
        if (index >= 0)
            m_pageControl->setTabVisible(index, visible);
    }
}

void VLumTerminal::reparentFloating(QWidget* parent, Qt::WindowFlags flags) {
    // setParent hides the widget and may move it, so its place, size and visibility are saved and
    // put back.
    const bool wasVisible = !m_form->isHidden();
    const QPoint pos = m_form->pos();
    const QSize size = m_form->size();
    m_form->setParent(parent, flags);
    m_form->move(pos);
    m_form->resize(size);
    m_form->setVisible(wasVisible);
}

void VLumTerminal::dockInto(QTabWidget* pageControl) {
    // A new sheet is made for each docking, and the old one is deleted only after the form has
    // left it, so deleting a sheet never takes the form with it.
    const bool wasVisible = !m_form->isHidden();
    QPointer<QWidget> oldSheet = m_sheet;
    auto* sheet = new QWidget;
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    m_form->setParent(sheet, Qt::Widget);
    layout->addWidget(m_form);
    m_sheet = sheet;
    const int index = pageControl->addTab(sheet, m_caption);
    m_form->setVisible(wasVisible);
    pageControl->setTabVisible(index, wasVisible);
    // The new tab becomes current only when the form was visible.
    if (wasVisible)
        pageControl->setCurrentIndex(index);
    delete oldSheet.data();
}

void VLumTerminal::floatWindow() {
    const bool wasVisible = !m_form->isHidden();
    QPointer<QWidget> oldSheet = m_sheet;
    // Goes back to the remembered floating position and to m_undockSize, the size saved when the
    // form was docked, not the tab's size.
    m_form->setParent(floatingParent(), floatingFlags());
    m_form->move(m_formLeft, m_formTop);
    m_form->resize(m_undockSize);
    m_sheet = nullptr;
    delete oldSheet.data();
    m_form->setVisible(wasVisible);
}

void VLumTerminal::ApplyDocking() {
    // Skipped while loading, so the stored properties all take effect together in loaded(). During
    // destruction it runs even while loading.
    if (!m_form || designMode() || (isLoading() && !m_destroying))
        return;
    if (m_pageControl && m_docked) {
        // The form may still sit on a sheet of another page control. Only a sheet inside this
        // control counts as docked here.
        const bool onThisControl = m_sheet && m_pageControl->indexOf(m_sheet) >= 0;
        if (!onThisControl) {
            if (isFloating()) {
                // The bounds are saved only when leaving the floating state, for floatWindow to
                // restore later.
                m_formLeft = m_form->x();
                m_formTop = m_form->y();
                m_undockSize = m_form->size();
            }
            // Minimised and maximised states would carry over into the tab, so both are cleared
            // before docking.
            m_form->setWindowState(m_form->windowState() &
                                   ~(Qt::WindowMinimized | Qt::WindowMaximized));
            dockInto(m_pageControl);
        }
    } else if (!isFloating()) {
        floatWindow();
    }
    if (m_btnUndock)
        m_btnUndock->setEnabled(!isFloating());
}

void VLumTerminal::ApplyTaskbarStyle(bool twice) {
    // Qt sets the window's taskbar entry once; twice only mattered for the
    // focus nudges of other platforms.
    Q_UNUSED(twice);
    if (isLoading() || m_destroying || designMode() || !m_form || !isFloating())
        return;
    QWidget* wanted = floatingParent();
    // floatingParent gives null when the window should have a taskbar entry of its own. The form
    // is reparented only when its parent differs from that.
    if (m_form->parentWidget() != wanted)
        reparentFloating(wanted, floatingFlags());
}

void VLumTerminal::undockClicked() {
    setDocked(false);
    if (isFloating() && m_showOnTaskbar)
        ApplyTaskbarStyle(true);
}

void VLumTerminal::rememberFloatingBounds() {
    // Docked bounds are never stored, so the floating size survives docking and undocking.
    if (isLoading() || m_destroying || designMode() || !isFloating())
        return;
    m_formLeft = m_form->x();
    m_formTop = m_form->y();
    m_formWidth = m_form->width();
    m_formHeight = m_form->height();
}

bool VLumTerminal::handleClose(QEvent* event) {
    // The close action answers the operator's close button. A close the
    // program asks for itself (the application quitting closes every window)
    // must go through: refusing it would cancel the quit and leave the
    // process running without its main window.
    if (!event->spontaneous()) {
        event->accept();
        return false;
    }
    switch (m_closeAction) {
    case trmcaHide:
        event->accept();
        return false;
    // The pointers are cleared before deleteLater, so no later call reaches the dying widgets; the
    // destroyed signal then finds nothing left to clear.
    case trmcaFree: {
        event->accept();
        QWidget* form = m_form;
        forgetWindow();
        form->deleteLater();
        return false;
    }
    case trmcaMinimize:
        // Ignored closes return true, so eventFilter consumes the event.
        event->ignore();
        m_form->showMinimized();
        return true;
    case trmcaDock:
        event->ignore();
        setDocked(true);
        return true;
    }
    // An unknown close action lets the close go through.
    return false;
}

void VLumTerminal::setCaption(const QString& caption) {
    m_caption = caption;
    if (!m_form)
        return;
    m_form->setWindowTitle(caption);
    if (m_sheet && m_pageControl) {
        const int index = m_pageControl->indexOf(m_sheet);
        if (index >= 0)
            m_pageControl->setTabText(index, caption);
    }
}

void VLumTerminal::setDebugWindowsVisible(bool on) {
    m_debugWindowsVisible = on;
    if (isLoading())
        return;
    if (m_debugInTime)
        m_debugInTime->setVisible(on);
    if (m_debugOutTime)
        m_debugOutTime->setVisible(on);
}

bool VLumTerminal::Docked() const {
    // Outside design mode the real state is read from the form and stored, so m_docked follows
    // docking done by other paths, such as a close that docks.
    if (!designMode() && m_form)
        m_docked = !m_form->isWindow();
    return m_docked;
}

void VLumTerminal::setDocked(bool docked) {
    // Compared with the stored flag, and ApplyDocking runs only on a change.
    if (docked == m_docked)
        return;
    m_docked = docked;
    ApplyDocking();
}

bool VLumTerminal::Visible() const {
    // While loading the stored wish is what counts; the window is shown when
    // loading ends.
    if (m_form && !isLoading())
        m_visible = !m_form->isHidden();
    return m_visible;
}

void VLumTerminal::setVisible(bool visible) {
    // Visible() first refreshes m_visible from the form, so the comparison is against what is
    // actually shown.
    if (visible == Visible())
        return;
    m_visible = visible;
    if (!isLoading())
        showWindow(visible);
}

qint32 VLumTerminal::FormLeft() const {
    if (!designMode() && isFloating())
        m_formLeft = m_form->x();
    return m_formLeft;
}

void VLumTerminal::setFormLeft(qint32 left) {
    m_formLeft = left;
    // While loading, the form is moved whatever its state. Afterwards only a floating form moves;
    // for a docked one the value waits for floatWindow.
    if (m_form && (isLoading() || isFloating()))
        m_form->move(left, m_form->y());
}

qint32 VLumTerminal::FormTop() const {
    if (!designMode() && isFloating())
        m_formTop = m_form->y();
    return m_formTop;
}

void VLumTerminal::setFormTop(qint32 top) {
    m_formTop = top;
    if (m_form && (isLoading() || isFloating()))
        m_form->move(m_form->x(), top);
}

qint32 VLumTerminal::FormWidth() const {
    if (m_form) {
        // When docked, the width reported is the one the form will get on undocking, not the tab's
        // width.
        if (!isFloating())
            return m_undockSize.width();
        m_formWidth = m_form->width();
    }
    return m_formWidth;
}

void VLumTerminal::setFormWidth(qint32 width) {
    m_formWidth = width;
    if (!m_form)
        return;
    // When docked, only the undock size changes.
    if (isFloating())
        m_form->resize(width, m_form->height());
    else
        m_undockSize.setWidth(width);
}

qint32 VLumTerminal::FormHeight() const {
    if (m_form) {
        if (!isFloating())
            return m_undockSize.height();
        m_formHeight = m_form->height();
    }
    return m_formHeight;
}

void VLumTerminal::setFormHeight(qint32 height) {
    m_formHeight = height;
    if (!m_form)
        return;
    if (isFloating())
        m_form->resize(m_form->width(), height);
    else
        m_undockSize.setHeight(height);
}

void VLumTerminal::setParentPageControl(QTabWidget* pageControl) {
    if (pageControl == m_pageControl)
        return;
    m_pageControl = pageControl;
    ApplyDocking();
}

void VLumTerminal::setShowOnTaskbar(bool on) {
    if (on == m_showOnTaskbar)
        return;
    m_showOnTaskbar = on;
    ApplyTaskbarStyle(false);
}

void VLumTerminal::setFormOnTop(bool on) {
    if (on == m_formOnTop)
        return;
    m_formOnTop = on;
    // Window flags take effect through setParent, so the floating form is reparented to its own
    // parent with the new flags.
    if (isFloating())
        reparentFloating(m_form->parentWidget(), floatingFlags());
}

bool VLumTerminal::readLegacyProperty(const QString& name, const QVariant& value) {
    // Reads property names of an older stored format. Any other name returns false so the caller
    // handles it.
    if (name == u"ShowTimes") {
        if (value.toBool())
            m_showOptions |= vltsoShowTimes;
        else
            m_showOptions &= ~VLumTerminal_ShowOptions(vltsoShowTimes);
        return true;
    }
    if (name == u"ParentPageControl") {
        // Stored as the page control's name: look it up in the owner's tree.
        QWidget* owner = OwnerForm(parent());
        // Quotes are stripped from the stored name. With an empty name or no owner, the page
        // control is left as it is.
        const QString target = value.toString().remove(u'\'');
        if (owner && !target.isEmpty())
            setParentPageControl(owner->findChild<QTabWidget*>(target));
        return true;
    }
    return false;
}

void VLumTerminal::loaded() {
    // Applies what was deferred while loading, in order: place and docking, visibility, taskbar
    // style, control layout, the continuous log and the filter.
    if (!designMode() && m_form) {
        if (isFloating())
            m_form->move(m_formLeft, m_formTop);
        ApplyDocking();
    }
    showWindow(m_visible);
    if (designMode())
        return;
    // Starts the between-messages clock as if data had come 2000 ms before loading ended.
    m_lastDataTick = toolkit::TickCount() - 2000;
    if (m_showOnTaskbar)
        ApplyTaskbarStyle(false);
    setDebugWindowsVisible(m_debugWindowsVisible);
    LayoutManualLines();
    applyModeIndexToGroup();
    if (isFloating())
        FitFormToDesktop(m_form);
    if (QWidget* owner = OwnerForm(parent()); owner && m_form && owner != m_form)
        m_form->setFont(owner->font());
    // restartRotatingLog ignores calls while loading, so the continuous log first starts here with
    // all three settings in place.
    restartRotatingLog();
    if (FilterActive() && m_filterBar) {
        m_filterBar->show();
        layoutBars();
        applyFilter();
    }
    if (OnFormCreate)
        OnFormCreate(m_form);
}

// --- Window events --------------------------------------------------------------

bool VLumTerminal::eventFilter(QObject* watched, QEvent* event) {
    if (!m_form)
        return false;
    // Every control placed or built here has this filter installed. Keys from any of them go to
    // handleKey; the other events matter only for the form itself.
    switch (event->type()) {
    case QEvent::KeyPress:
        return handleKey(watched, static_cast<QKeyEvent*>(event));
    case QEvent::Close:
        if (watched == m_form)
            return handleClose(event);
        break;
    case QEvent::Resize:
        if (watched == m_form) {
            // Controls are laid out for the new size first, then the bounds are remembered while
            // floating.
            relayoutControls();
            rememberFloatingBounds();
        }
        break;
    case QEvent::Move:
        if (watched == m_form)
            rememberFloatingBounds();
        break;
    case QEvent::WindowActivate:
        if (watched == m_form && isFloating() && !designMode())
            KeepCaptionOnScreen(m_form);
        break;
    default:
        break;
    }
    return false;
}

// --- Output ------------------------------------------------------------------------

std::uint32_t VLumTerminal::LineCounter(int kind) const {
    // Kinds out of range give 0 instead of indexing the counters.
    if (kind < 0 || kind >= TermKindCount)
        return 0;
    return m_lineCounters.Get(kind);
}

void VLumTerminal::setTimeOfDaySource(std::function<QTime()> source) {
    m_timeOfDay = std::move(source);
}

void VLumTerminal::setMaxLines(qint32 lines) {
    // Zero and negative values are ignored and the previous limit stays.
    if (lines > 0)
        m_maxLines = lines;
}

void VLumTerminal::setMaxChars(qint32 chars) {
    // No cap of the old 16-bit rich-text controls applies on this platform.
    if (chars > 0 && chars != m_effectiveMaxChars) {
        // Both fields stay equal; trimming reads m_effectiveMaxChars.
        m_maxChars = chars;
        m_effectiveMaxChars = chars;
    }
}

void VLumTerminal::setLogFileName(const QString& fileName) {
    if (fileName == m_logFileName)
        return;
    // The old file is closed even in design mode, but a new one is opened only outside it.
    m_log.Close();
    m_logFileName = fileName;
    if (!designMode())
        m_log.Open(fileName);
}

void VLumTerminal::AddData(const void* buffer, std::int32_t count, std::uint8_t kind,
                           const QString& station) {
    addMessage(buffer, count, kind, false, station);
}

void VLumTerminal::addMessage(const void* buffer, std::int32_t count, std::uint8_t kind,
                              bool endLine, const QString& station) {
    // An empty message, ignored input or a missing pane still ends the open line when asked, so an
    // empty AddText closes a line.
    if (count <= 0 || m_ignoreAddChars || !m_pane) {
        if (endLine)
            EndLine();
        return;
    }
    // Kinds above TermNoLine are treated as TermNoLine, so each of them makes a line of its own.
    const int k = std::min<int>(kind, TermNoLine);
    // A line holds the traffic of one station: another station's bytes start
    // a line of their own.
    if (k == m_openLineKind && !station.isEmpty() && station != m_openStation)
        EndLine();
    const TTermKindStyle& style = TermKindStyle(k);
    const std::uint32_t now = toolkit::TickCount();
    const auto* bytes = static_cast<const char*>(buffer);
    const bool logging = m_rotatingLog.IsRunning();

    TTermLineState line;
    line.openLineKind = m_openLineKind;
    QByteArray header;
    // A kind different from the open line, or TermNoLine itself, starts a new line. The same kind
    // continues the open line.
    const bool newLine = k != m_openLineKind || k == TermNoLine;
    qint64 wallTime = 0;
    // The wall clock is read only when a new record or the continuous log needs it.
    if (newLine || logging)
        wallTime = QDateTime::currentMSecsSinceEpoch();
    if (newLine) {
        // The counter advances per line, not per message, so bytes continuing a line keep its
        // number.
        const std::uint32_t counter = m_lineCounters.Next(k);
        const bool counts = m_showOptions.testFlag(vltsoShowLineCounts);
        const bool times = m_showOptions.testFlag(vltsoShowTimes);
        if (counts || times) {
            // m_timeOfDay, when set, replaces the local clock. The header receives the time as a
            // fraction of a day.
            const int msecs =
                m_timeOfDay ? m_timeOfDay().msecsSinceStartOfDay() : localMsecsOfDay();
            // 12:00:00.000 is 43200000 ms, passed on as 0.5.
            header = TermLineHeader(counter, counts, times, msecs / 86400000.0);
        }
        if (m_showStations && !station.isEmpty()) {
            const auto tag = m_stationTags.constFind(station);
            // A tag from SetStationName is used when one exists. Otherwise the station is written
            // in brackets with a blank after it.
            header += tag != m_stationTags.cend() ? *tag : '[' + StringToCp1250(station) + "] ";
        }
        PaneRecord record;
        record.line.time = wallTime;
        record.line.kind = std::uint8_t(k);
        record.line.station = station;
        record.line.bytes = QByteArray(bytes, count);
        // A message that ends another line starts on the next one; otherwise
        // it fills the empty line after the last line break.
        record.firstLine = lastLineNumber() + (m_openLineKind != TermNoLine ? 1 : 0);
        m_records.push_back(std::move(record));
        m_openStation = station;
        if (!station.isEmpty())
            noteStation(stationAddress(station));
        if (m_paused) {
            ++m_pausedLines;
            if (!m_pauseLabelTimer.isActive())
                m_pauseLabelTimer.start();
        }
    } else {
        if (!m_records.empty())
            m_records.back().line.bytes.append(bytes, count);
        if (m_paused) {
            // While paused, the open line ends in the held text. Its length counts from the last
            // held break, or, with no break held, from the pane's last line plus all held text.
            // For held "ab\r\ncd" that gives 2.
            const qsizetype lastBreak =
                std::max(m_pendingText.lastIndexOf('\n'), m_pendingText.lastIndexOf('\r'));
            line.lastLineLength = lastBreak >= 0
                                      ? int(m_pendingText.size() - lastBreak - 1)
                                      : m_pane->lastLineLength() + int(m_pendingText.size());
        } else {
            line.lastLineLength = m_pane->lastLineLength();
        }
    }
    TermRenderMessage(bytes, count, k, line, header, m_maxCharsPerLine, m_rendered);
    // A line that is ended at once goes into the pane in one insertion with
    // its line end, when neither step could trim the pane; near the limits
    // the two steps stay apart so that each trims as it would on its own.
    // Kind 16 and above make a complete line of their own anyway. Held text
    // is trimmed only when the pause ends, so there the two always go together.
    const qsizetype renderedLength = m_rendered.text.size();
    bool closeHere = false;
    if (endLine && k != TermNoLine) {
        // CR and LF are counted separately, so a CR LF counts twice. The estimate can only run
        // high, which keeps the two steps apart near the limits.
        const qsizetype breaks = m_rendered.text.count('\n') + m_rendered.text.count('\r');
        closeHere =
            m_paused || (qint64(m_pane->lineCount()) + breaks + 1 <= m_maxLines &&
                         qint64(m_pane->textLength()) + renderedLength + 2 <= m_effectiveMaxChars);
    }
    if (closeHere)
        m_rendered.text.append("\r\n", 2);

    if (m_paused) {
        appendPending(m_rendered.text, style.textColour, m_rendered.marks);
    } else {
        PaneViewState state;
        // Makes room before the append and saves the reader's view for RestoreView.
        TrimPane(m_rendered.text.size(), state);
        m_runs.clear();
        for (const TTermColourRun& mark : m_rendered.marks)
            m_runs.push_back({mark.offset, mark.length, mark.colour});
        // The rendered code-page bytes are converted to Unicode, and the colour runs keep their
        // offsets into the rendered text.
        m_pane->appendText(Cp1250ToString(m_rendered.text), style.textColour, m_runs);
        if (m_debugWindowsVisible)
            m_pane->repaintNow();
        // Only the newest record is filtered here; applyFilter redoes all lines when the filter
        // changes.
        if (FilterActive())
            applyFilterToLast();
        RestoreView(state);
    }
    if (m_log.IsOpen()) {
        // The older file log gets the same rendered text as the pane, headers included.
        // renderedLength leaves out a line end added by closeHere, which is written after
        // LimitSize.
        m_log.Append(m_rendered.text.constData(), renderedLength);
        m_log.LimitSize(m_logFileMaxLen);
        if (closeHere)
            m_log.Append("\r\n", 2);
    }
    if (logging) {
        // One entry per message, without the pane's header and line breaks:
        // each entry carries its own date and time.
        TermRenderMessage(bytes, count, k, TTermLineState{}, QByteArray(),
                          std::numeric_limits<int>::max(), m_logRendered);
        m_rotatingLog.Append(wallTime, station, m_logRendered.text.constData(),
                             m_logRendered.text.size());
    }
    if (m_findBar && m_findBar->isVisible() && !m_findRefresh.isActive())
        m_findRefresh.start();
    // After closeHere no line is open. Otherwise this kind's line stays open for further bytes.
    m_openLineKind = closeHere ? TermNoLine : k;

    // For kinds 0 to 5, even kinds fill the receive box and odd kinds the send box. The value
    // shown is the ticks since the last message of kind 0 to 5 in either direction.
    if (k <= 5) {
        QLineEdit* box = k % 2 == 0 ? m_debugInTime.data() : m_debugOutTime.data();
        if (box)
            box->setText(QString::number(now - m_lastDataTick));
        m_lastDataTick = now;
    }
    // When the line end did not go in with the text, EndLine adds it as a separate, separately
    // trimmed step.
    if (endLine && !closeHere)
        EndLine();
}

void VLumTerminal::SetStationName(const QString& station, const QString& name) {
    if (name.isEmpty())
        m_stationTags.remove(station);
    else
        m_stationTags.insert(station, '[' + StringToCp1250(station + u' ' + name) + "] ");
}

void VLumTerminal::AddText(const QByteArray& text, std::uint8_t kind, const QString& station) {
    addMessage(text.constData(), std::int32_t(text.size()), kind, true, station);
}

void VLumTerminal::AddText(const QString& text, std::uint8_t kind, const QString& station) {
    AddText(StringToCp1250(text), kind, station);
}

void VLumTerminal::EndLine() {
    // Does nothing when no line is open, so repeated calls add at most one line end.
    if (m_openLineKind == TermNoLine || !m_pane)
        return;
    const QRgb colour = TermKindStyle(m_openLineKind).textColour;
    if (m_paused) {
        // While paused, the line end is held in the open kind's colour.
        appendPending(QByteArrayLiteral("\r\n"), colour, {});
    } else {
        PaneViewState state;
        TrimPane(2, state);
        m_pane->appendText(QStringLiteral("\r\n"), colour);
        if (FilterActive())
            applyFilterToLast();
        RestoreView(state);
    }
    m_openLineKind = TermNoLine;
    if (m_log.IsOpen())
        m_log.Append("\r\n", 2);
}

void VLumTerminal::Clear() {
    // Pane, counters, records and held text are reset together, so line numbers restart at zero
    // and no record points past the pane. Neither log file is touched.
    if (m_pane)
        m_pane->clear();
    m_openLineKind = TermNoLine;
    m_lineCounters.Reset();
    m_records.clear();
    m_paneBase = 0;
    m_pendingText.clear();
    m_pendingRuns.clear();
    m_pendingFirstLine = 0;
    m_pendingBreaks = 0;
    m_pendingOverflow = false;
    m_pausedLines = 0;
    updatePauseLabel();
    refreshFind();
}

// --- Line records ---------------------------------------------------------------------

qint64 VLumTerminal::lastLineNumber() const {
    // The pane is frozen while paused. The last line is where the held text began plus the breaks
    // it holds.
    if (m_paused)
        return m_pendingFirstLine + m_pendingBreaks;
    return m_paneBase + (m_pane ? m_pane->blockCount() - 1 : 0);
}

void VLumTerminal::dropTrimmedRecords() {
    while (m_records.size() >= 2 && m_records[1].firstLine <= m_paneBase)
        m_records.pop_front();
}

std::vector<TTermLineRecord> VLumTerminal::LineRecords() const {
    std::vector<TTermLineRecord> out;
    out.reserve(m_records.size());
    for (const PaneRecord& r : m_records)
        out.push_back(r.line);
    return out;
}

void VLumTerminal::noteStation(const QString& station) {
    // insert reports a known station, so each address enters the box once.
    if (!m_stations.insert(station).second || !m_filterStationBox)
        return;
    // Kept in order after the "all stations" entry.
    int index = 1;
    // Index 0 is "All stations"; the loop finds the first entry that sorts after the new station.
    while (index < m_filterStationBox->count() && m_filterStationBox->itemText(index) < station)
        ++index;
    m_filterStationBox->insertItem(index, station);
}

// --- Pause ----------------------------------------------------------------------------

void VLumTerminal::appendPending(const QByteArray& text, QRgb colour,
                                 const std::vector<TTermColourRun>& marks) {
    // Turns the marks into colour runs over the whole text. Gaps between marks take the kind
    // colour and marks keep their own, all shifted by the held text already present. Ten bytes
    // with one mark at 4 of length 2 give runs 0–4, 4–6 and 6–10.
    const int base = int(m_pendingText.size());
    int pos = 0;
    for (const TTermColourRun& mark : marks) {
        if (mark.offset > pos)
            m_pendingRuns.push_back({base + pos, mark.offset - pos, colour});
        m_pendingRuns.push_back({base + mark.offset, mark.length, mark.colour});
        pos = mark.offset + mark.length;
    }
    if (pos < text.size())
        m_pendingRuns.push_back({base + pos, int(text.size()) - pos, colour});
    m_pendingText.append(text);
    m_pendingBreaks += countBreaks(text.constData(), text.size());
    trimPending();
}

void VLumTerminal::trimPending() {
    // Held text beyond twice the pane's limits could never be shown: keep
    // what a full pane would keep, and the pane itself goes when the pause
    // ends.
    const qint64 maxLines = m_maxLines;
    // With maxLines 1000, trimming starts only beyond 2000 held breaks. It then keeps the last 900
    // lines (1000 − 100), or fewer if those exceed m_effectiveMaxChars.
    if (m_pendingBreaks <= 2 * maxLines && m_pendingText.size() <= 2 * qint64(m_effectiveMaxChars))
        return;
    const qint64 keepLines = std::max<qint64>(1, maxLines - maxLines / 10);
    const char* t = m_pendingText.constData();
    const qsizetype n = m_pendingText.size();
    qsizetype cut = n;
    qint64 breaksAfter = 0;
    // Scans backwards for line ends by the rule of countBreaks. Each accepted end moves the cut to
    // just after it, and the scan stops at the first end that would exceed the lines or characters
    // kept.
    for (qsizetype i = n - 1; i >= 0; --i) {
        if (!(t[i] == '\n' || (t[i] == '\r' && (i + 1 >= n || t[i + 1] != '\n'))))
            continue;
        if (breaksAfter + 1 > keepLines || n - (i + 1) > m_effectiveMaxChars)
            break;
        cut = i + 1;
        ++breaksAfter;
    }
    // The lines before the cut are gone, so the held first line moves forward by the breaks
    // removed.
    m_pendingFirstLine += m_pendingBreaks - breaksAfter;
    m_pendingBreaks = breaksAfter;
    m_pendingText.remove(0, cut);
    std::vector<toolkit::PaneColourRun> runs;
    for (const toolkit::PaneColourRun& r : m_pendingRuns) {
        if (r.offset + r.length <= cut)
            continue;
        // Runs ending before the cut are dropped, and a run straddling it is shortened to start at
        // zero.
        const int start = std::max(r.offset - int(cut), 0);
        runs.push_back({start, r.offset + r.length - int(cut) - start, r.colour});
    }
    m_pendingRuns.swap(runs);
    // The held text no longer follows on from the pane, so the whole pane must be replaced when
    // the pause ends.
    m_pendingOverflow = true;
    // Records of lines that are gone for good.
    while (m_records.size() >= 2 && m_records[1].firstLine <= m_pendingFirstLine)
        m_records.pop_front();
}

void VLumTerminal::flushPending() {
    if (!m_pane || m_pendingText.isEmpty())
        return;
    PaneViewState state;
    if (m_pendingOverflow) {
        // Called only for the view state it records. The deletion is added to that state, so
        // RestoreView shifts the selection back by it.
        TrimPane(0, state);
        const int length = m_pane->textLength();
        m_pane->deleteFront(length);
        state.DeletedChars += length;
        state.FirstVisibleLine = 0;
        // The lines between the pane and the held text were lost, so the base jumps to the held
        // text's first line.
        m_paneBase = m_pendingFirstLine;
        dropTrimmedRecords();
    } else {
        TrimPane(m_pendingText.size(), state);
    }
    // The held text goes in one append under its own runs, with kind 0's colour as the base.
    m_pane->appendText(Cp1250ToString(m_pendingText), TermKindStyle(0).textColour, m_pendingRuns);
    if (m_pane->lineCount() > m_maxLines || m_pane->textLength() > m_effectiveMaxChars) {
        // The held text by itself is more than the pane keeps.
        PaneViewState again;
        TrimPane(0, again);
        state.DeletedChars += again.DeletedChars;
        state.FirstVisibleLine -= again.DeletedLines;
    }
    m_pendingText.clear();
    m_pendingRuns.clear();
    m_pendingBreaks = 0;
    m_pendingOverflow = false;
    // The whole pane is refiltered, because held lines were never filtered one by one.
    applyFilter();
    RestoreView(state);
}

void VLumTerminal::setPaused(bool paused) {
    if (paused == m_paused)
        return;
    if (paused) {
        m_pausedLines = 0;
        // Read before m_paused is set, so lastLineNumber still reads the pane.
        m_pendingFirstLine = lastLineNumber();
        m_pendingBreaks = 0;
        m_pendingOverflow = false;
        m_paused = true;
    } else {
        // Cleared before flushPending, so lastLineNumber and trimming see the live pane again.
        m_paused = false;
        flushPending();
        m_pausedLines = 0;
    }
    if (m_pauseBar)
        m_pauseBar->setVisible(paused);
    updatePauseLabel();
    layoutBars();
    refreshFind();
}

void VLumTerminal::updatePauseLabel() {
    if (m_pauseLabel)
        m_pauseLabel->setText(tr("Paused, new lines: %1").arg(m_pausedLines));
}

// TermPlanTrim gives the lines and characters to delete from the front so that adding `adding`
// characters stays within m_maxLines and m_effectiveMaxChars. The deleted lines advance
// m_paneBase, so records keep their absolute numbers.
void VLumTerminal::TrimPane(qint64 adding, PaneViewState& state) {
    toolkit::RichPane* pane = m_pane;
    // A found line stays in view like one the reader selected.
    state.HadFocus =
        pane->hasFocus() || (m_findBar && m_findBar->isVisible() && m_currentMatch >= 0);
    if (state.HadFocus) {
        // Only a reader's view is put back afterwards; otherwise the pane
        // jumps to the end anyway.
        const toolkit::PaneSelection sel = pane->selection();
        state.SelectionAnchor = sel.anchor;
        state.SelectionPosition = sel.position;
        state.FirstVisibleLine = pane->firstVisibleLine();
        state.HorizontalScroll = pane->horizontalScrollBar()->value();
    }
    state.DeletedLines = 0;
    state.DeletedChars = 0;
    const TTermTrimPlan plan =
        TermPlanTrim(pane->lineCount(), pane->textLength(), adding, m_maxLines, m_effectiveMaxChars,
                     [pane](int n) { return pane->lineIndex(n); });
    if (!plan.trim)
        return;
    if (plan.deleteChars > 0) {
        const int blocks = pane->blockCount();
        const bool all = plan.deleteChars >= pane->textLength();
        pane->deleteFront(plan.deleteChars);
        // Deleting everything leaves the last line's place as the one empty line.
        m_paneBase += all ? blocks - 1 : plan.deleteLines;
        dropTrimmedRecords();
    }
    state.DeletedLines = plan.deleteLines;
    state.DeletedChars = plan.deleteChars;
    // The first visible line moves up by the lines deleted; RestoreView clamps it at zero.
    state.FirstVisibleLine -= plan.deleteLines;
}

void VLumTerminal::RestoreView(const PaneViewState& state) {
    toolkit::RichPane* pane = m_pane;
    if (!state.HadFocus) {
        // Without a reader's view the caret goes to the end, so the pane follows new output.
        pane->moveCaretToEnd();
        if (m_debugWindowsVisible)
            pane->showCaretNow();
    } else {
        int anchor = state.SelectionAnchor;
        int position = state.SelectionPosition;
        if (state.DeletedChars != 0) {
            // A selection 500..520 after 300 characters were deleted becomes 200..220. A selection
            // inside the deleted text becomes 0.
            anchor = std::max(0, anchor - state.DeletedChars);
            position = std::max(0, position - state.DeletedChars);
        }
        pane->setSelection(toolkit::PaneSelection{anchor, position});
        // Setting the selection leaves the view alone; put the lines the
        // reader was looking at back at the top (they moved up by the trim).
        const int diff = std::max(0, state.FirstVisibleLine) - pane->firstVisibleLine();
        if (diff != 0)
            pane->scrollLines(diff);
        pane->horizontalScrollBar()->setValue(state.HorizontalScroll);
    }
    if (m_debugWindowsVisible)
        pane->repaintNow();
}

// --- Manual sending --------------------------------------------------------------

QByteArray VLumTerminal::hexLineBytes() const {
    // Sending reads this line, which mirrors the text line, as code-page bytes for HexTextToBytes.
    return m_hexManualLine ? StringToCp1250(m_hexManualLine->text()) : QByteArray();
}

void VLumTerminal::clearHexLine() {
    if (m_hexManualLine)
        m_hexManualLine->clear();
}

void VLumTerminal::mirrorManualLine() {
    if (m_mirrorDepth > 0 || !m_hexManualLine || !m_manualLine)
        return;
    // m_mirrorDepth stops the two lines from updating each other in a loop: setting one fires the
    // other's textChanged, which then returns at once.
    ++m_mirrorDepth;
    ScopeExit done{[this] { --m_mirrorDepth; }};
    m_hexManualLine->setText(
        QString::fromLatin1(BytesToHexText(StringToCp1250(m_manualLine->text()))));
}

void VLumTerminal::mirrorHexLine() {
    if (m_mirrorDepth > 0 || !m_hexManualLine || !m_manualLine)
        return;
    ++m_mirrorDepth;
    ScopeExit done{[this] { --m_mirrorDepth; }};
    QByteArray bytes = HexTextToBytes(hexLineBytes());
    // The text line cannot hold a zero byte: it ends there.
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    m_manualLine->setText(Cp1250ToString(bytes));
}

void VLumTerminal::raiseSendData(const QByteArray& bytes) {
    if (OnTermSendData)
        OnTermSendData(bytes.constData(), std::int32_t(bytes.size()));
}

void VLumTerminal::SendLine() {
    // A line end set by RouteKey (26 or 27) is kept; otherwise CR is used. Escape typed in the
    // text line therefore sends the bytes followed by 27 instead of 13.
    if (m_lineEndChar == 0)
        m_lineEndChar = 13;
    // Both lines end up empty and the line end reset, also when the handler throws.
    ScopeExit reset{[this] {
        m_lineEndChar = 0;
        clearHexLine();
    }};
    if (OnTermSendData) {
        // The bytes come from the hex line; clearing it afterwards empties the text line too
        // through mirrorHexLine.
        QByteArray bytes = HexTextToBytes(hexLineBytes());
        bytes.append(char(m_lineEndChar));
        raiseSendData(bytes);
    }
}

void VLumTerminal::SendDirect() {
    // No line end is appended, but a line end left by RouteKey is still reset.
    ScopeExit reset{[this] {
        m_lineEndChar = 0;
        clearHexLine();
    }};
    if (OnTermSendData)
        raiseSendData(HexTextToBytes(hexLineBytes()));
}

void VLumTerminal::LayoutManualLines() {
    if (!m_form || !m_manualLine || !m_hexManualLine || !m_pane)
        return;
    const QRect hex = m_hexManualLine->geometry();
    QRect manual = m_manualLine->geometry();
    QRect pane = m_pane->geometry();
    if (m_showHexEdit) {
        // With the hex line at top 358, the text line moves to 358 − 21 − 2 = 335 when its height
        // is 21, and the pane ends 2 pixels above that.
        manual.moveTop(hex.top() - manual.height() - 2);
        pane.setHeight(manual.top() - pane.top() - 2);
        m_hexManualLine->show();
    } else {
        m_hexManualLine->hide();
        manual.moveTop(hex.top());
        pane.setHeight(manual.top() - pane.top() - 2);
    }
    moveControl(m_manualLine, manual);
    moveControl(m_pane, pane);
}

void VLumTerminal::setShowHexEdit(bool on) {
    if (on == m_showHexEdit)
        return;
    m_showHexEdit = on;
    if (!isLoading())
        LayoutManualLines();
}

int VLumTerminal::typedChar(const QKeyEvent* event) {
    // Returns the byte a terminal would type for the key, or -1. Ctrl+C gives 3, Ctrl+[ gives 27,
    // Ctrl+Enter gives LF (10) and a plain Enter gives CR (13).
    const Qt::KeyboardModifiers mods = event->modifiers();
    // Alt and Meta combinations are commands, not characters.
    if (mods & (Qt::AltModifier | Qt::MetaModifier))
        return -1;
    const int key = event->key();
    if (mods & Qt::ControlModifier) {
        if (key >= Qt::Key_A && key <= Qt::Key_Z)
            return key - Qt::Key_A + 1;
        switch (key) {
        case Qt::Key_BracketLeft:
            return 27;
        case Qt::Key_Backslash:
            return 28;
        case Qt::Key_BracketRight:
            return 29;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return 10;
        default:
            break;
        }
    }
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Backspace:
        return 8;
    default:
        break;
    }
    // Navigation, function and editing keys (Delete included) type nothing,
    // and Tab stays with focus navigation.
    if (key >= Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab)
        return -1;
    const QString text = event->text();
    if (text.isEmpty() || (mods & Qt::ControlModifier))
        return -1;
    // Only the first UTF-16 unit of the key's text is taken.
    return text.at(0).unicode();
}

bool VLumTerminal::RouteKey(QChar c) {
    // CR sends with CR, and 26 or 27 send with themselves as the line end. Backspace is left to
    // the focused control, and any other character is inserted into the text line. Returns whether
    // the key was consumed.
    switch (c.unicode()) {
    case 13:
        m_btnSendLine->click();
        return true;
    case 26:
    case 27:
        m_lineEndChar = std::uint8_t(c.unicode());
        m_btnSendLine->click();
        return true;
    case 8:
        return false;
    default:
        m_manualLine->insert(QString(c));
        return true;
    }
}

bool VLumTerminal::ScrollKeys(const QKeyEvent* event) {
    // Plain paging and arrow keys scroll the pane from whichever non-bar control has the focus.
    // Any Shift, Ctrl or Alt leaves them to the control.
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))
        return false;
    if (!m_pane)
        return false;
    switch (event->key()) {
    case Qt::Key_PageUp:
        m_pane->scrollPages(-1);
        return true;
    case Qt::Key_PageDown:
        m_pane->scrollPages(1);
        return true;
    case Qt::Key_Up:
        m_pane->scrollLines(-1);
        return true;
    case Qt::Key_Down:
        m_pane->scrollLines(1);
        return true;
    default:
        return false;
    }
}

bool VLumTerminal::isBarControl(QObject* object) const {
    auto* w = qobject_cast<QWidget*>(object);
    if (!w)
        return false;
    // Controls on the bars keep their own keys, apart from the window-wide commands checked first
    // in handleKey.
    for (QWidget* bar : {m_findBar.data(), m_filterBar.data(), m_pauseBar.data()}) {
        if (bar && (bar == w || bar->isAncestorOf(w)))
            return true;
    }
    return false;
}

bool VLumTerminal::handleKey(QObject* receiver, QKeyEvent* event) {
    if (!m_manualLine || !m_btnSendLine)
        return false;
    // Commands of the whole window. Ctrl+F and Ctrl+Shift+F no longer type
    // the byte 0x06; the hex line still sends it.
    const Qt::KeyboardModifiers mods =
        event->modifiers() &
        (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Window commands are checked before bar controls and typing, so they work from any control.
    if (event->matches(QKeySequence::Find)) {
        OpenFind();
        return true;
    }
    if (event->key() == Qt::Key_F && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
        OpenFilter();
        return true;
    }
    // F3 with or without Shift opens a hidden find bar instead of searching.
    if (event->key() == Qt::Key_F3 && (mods & ~Qt::ShiftModifier) == 0) {
        if (m_findBar && m_findBar->isHidden())
            OpenFind();
        else if (mods & Qt::ShiftModifier)
            FindPrevious();
        else
            FindNext();
        return true;
    }
    if (event->key() == Qt::Key_Pause && mods == 0) {
        setPaused(!m_paused);
        return true;
    }
    if (isBarControl(receiver)) {
        if (receiver == m_findText) {
            if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
                if (mods & Qt::ShiftModifier)
                    FindPrevious();
                else
                    FindNext();
                return true;
            }
            if (event->key() == Qt::Key_Escape) {
                CloseFind();
                return true;
            }
        }
        return false;
    }
    if (ScrollKeys(event))
        return true;
    const int c = typedChar(event);
    if (c < 0)
        return false;
    if (receiver == m_hexManualLine) {
        // In the hex line, Escape clears it (the text line follows by mirroring) and returns the
        // focus to the text line. Enter sends without a line end.
        if (c == 27) {
            clearHexLine();
            if (m_form->isVisible() && m_manualLine->isVisible() && m_manualLine->isEnabled())
                m_manualLine->setFocus();
            return true;
        }
        if (c == 13) {
            toolkit::RunGuarded([this] { SendDirect(); });
            return true;
        }
        return false;
    }
    // A key event reaches a control only while it has the focus, so the
    // receiver tells which of the window's rules applies.
    if (receiver == m_manualLine)
        return RouteKey(QChar(c));
    if (receiver == m_pane) {
        // Copying traffic out of the pane beats typing ^C or ^A.
        if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::SelectAll))
            return false;
        return RouteKey(QChar(c));
    }
    if (receiver == m_btnSendLine || receiver == m_btnDirect)
        return c != ' ' && RouteKey(QChar(c));
    return false;
}

// --- Modes --------------------------------------------------------------------------

void VLumTerminal::setModeItems(const QStringList& items) {
    m_modeItems = items;
    applyModeItems();
}

void VLumTerminal::applyModeItems() {
    if (!m_groupMode || !m_modeButtons)
        return;
    // The checked index survives a new item list, clamped to the last item. With nothing checked
    // before, the first item is chosen, and index 3 with two new items gives 1.
    int index = m_modeButtons->checkedId();
    const auto old = m_modeButtons->buttons();
    for (QAbstractButton* b : old) {
        m_modeButtons->removeButton(b);
        // The old buttons are deleted as well as removed, so none stay behind in the group box.
        delete b;
    }
    auto* layout = static_cast<QVBoxLayout*>(m_groupMode->layout());
    for (int i = 0; i < m_modeItems.size(); ++i) {
        auto* b = new QRadioButton(m_modeItems.at(i), m_groupMode);
        b->installEventFilter(this);
        layout->addWidget(b);
        m_modeButtons->addButton(b, i);
    }
    m_groupMode->setVisible(!m_modeItems.isEmpty());
    index = std::min(index, int(m_modeItems.size()) - 1);
    if (index < 0 && !m_modeItems.isEmpty())
        index = 0;
    if (QAbstractButton* b = m_modeButtons->button(index))
        b->setChecked(true);
}

qint32 VLumTerminal::ModeIndex() const {
    // The button group is what counts while it exists; -1 means none is checked. m_modeIndex is
    // used only when the window is gone.
    if (m_modeButtons)
        return m_modeButtons->checkedId();
    return m_modeIndex;
}

void VLumTerminal::setModeIndex(qint32 index) {
    // Values below -1 become -1.
    m_modeIndex = std::max(index, -1);
    applyModeIndexToGroup();
}

void VLumTerminal::applyModeIndexToGroup() {
    if (!m_modeButtons)
        return;
    // The index is clamped to the last button. -1, or an empty group, unchecks them all.
    const int index = std::min(m_modeIndex, int(m_modeButtons->buttons().size()) - 1);
    if (QAbstractButton* b = m_modeButtons->button(index)) {
        b->setChecked(true);
        return;
    }
    // An exclusive group cannot uncheck its last button by itself.
    m_modeButtons->setExclusive(false);
    const auto buttons = m_modeButtons->buttons();
    for (QAbstractButton* b : buttons)
        b->setChecked(false);
    m_modeButtons->setExclusive(true);
}

// --- Bars over the pane -----------------------------------------------------------------

void VLumTerminal::buildBars() {
    QWidget* form = m_form;
    auto closeButton = [&](QWidget* bar) {
        auto* b = new QToolButton(bar);
        b->setText(QStringLiteral("×"));
        b->setAutoRaise(true);
        b->setToolTip(tr("Close"));
        b->installEventFilter(this);
        return b;
    };
    auto makeBar = [&]() {
        auto* bar = new QWidget(form);
        auto* layout = new QHBoxLayout(bar);
        layout->setContentsMargins(2, 1, 2, 1);
        layout->setSpacing(3);
        bar->installEventFilter(this);
        return bar;
    };

    // Find: text or hex, case, previous / next, count.
    m_findBar = makeBar();
    auto* findLayout = static_cast<QHBoxLayout*>(m_findBar->layout());
    m_findText = new QLineEdit(m_findBar);
    m_findText->setPlaceholderText(tr("Find"));
    m_findText->setClearButtonEnabled(true);
    m_findText->setToolTip(tr("Text to find; Enter finds the next match"));
    m_findHex = new QCheckBox(QStringLiteral("Hex"), m_findBar);
    m_findHex->setToolTip(tr("Find bytes written in hex, e.g. 02 30 31"));
    m_findCase = new QCheckBox(QStringLiteral("Aa"), m_findBar);
    m_findCase->setToolTip(tr("Match case"));
    auto* prev = new QToolButton(m_findBar);
    prev->setArrowType(Qt::UpArrow);
    prev->setToolTip(tr("Previous (Shift+F3)"));
    auto* next = new QToolButton(m_findBar);
    next->setArrowType(Qt::DownArrow);
    next->setToolTip(tr("Next (F3)"));
    m_findCount = new QLabel(m_findBar);
    m_findCount->setMinimumWidth(48);
    m_findCount->setToolTip(tr("The current match and the number of all matches"));
    auto* findClose = closeButton(m_findBar);
    for (QWidget* w :
         {static_cast<QWidget*>(m_findText.data()), static_cast<QWidget*>(m_findHex.data()),
          static_cast<QWidget*>(m_findCase.data()), static_cast<QWidget*>(prev),
          static_cast<QWidget*>(next)}) {
        w->installEventFilter(this);
        findLayout->addWidget(w);
    }
    findLayout->setStretchFactor(m_findText, 1);
    findLayout->addWidget(m_findCount);
    findLayout->addWidget(findClose);
    connect(m_findText, &QLineEdit::textChanged, this, [this] {
        // Any change of the text or the hex box drops the current match, so Find also accepts a
        // match starting exactly at the selection.
        m_currentMatch = -1;
        Find(m_findText->text(), m_findHex->isChecked(), true);
    });
    connect(m_findHex, &QCheckBox::toggled, this, [this] {
        m_currentMatch = -1;
        Find(m_findText->text(), m_findHex->isChecked(), true);
    });
    connect(m_findCase, &QCheckBox::toggled, this, [this](bool on) { setFindMatchCase(on); });
    connect(prev, &QToolButton::clicked, this, [this] { FindPrevious(); });
    connect(next, &QToolButton::clicked, this, [this] { FindNext(); });
    connect(findClose, &QToolButton::clicked, this, [this] { CloseFind(); });

    // Filter: kinds, station, text.
    m_filterBar = makeBar();
    auto* filterLayout = static_cast<QHBoxLayout*>(m_filterBar->layout());
    auto* kinds = new QToolButton(m_filterBar);
    kinds->setText(tr("Kinds"));
    kinds->setToolTip(tr("Kinds of lines shown"));
    kinds->setPopupMode(QToolButton::InstantPopup);
    m_filterKindMenu = new QMenu(kinds);
    for (const KindGroup& g : kKindGroups) {
        QAction* a = m_filterKindMenu->addAction(tr(g.text));
        a->setCheckable(true);
        a->setChecked(true);
        const qint32 mask = g.mask;
        connect(a, &QAction::toggled, this, [this, mask](bool on) {
            // Each action switches its own group's bits in the filter on or off.
            setFilterKinds(on ? (m_filterKinds | mask) : (m_filterKinds & ~mask));
        });
    }
    kinds->setMenu(m_filterKindMenu);
    m_filterStationBox = new QComboBox(m_filterBar);
    m_filterStationBox->addItem(tr("All stations"));
    m_filterStationBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_filterStationBox->setToolTip(
        tr("Show only this station's lines (an address without a port: on any port)"));
    m_filterTextEdit = new QLineEdit(m_filterBar);
    m_filterTextEdit->setPlaceholderText(tr("Contains text"));
    m_filterTextEdit->setClearButtonEnabled(true);
    m_filterTextEdit->setToolTip(tr("Show only lines that contain this text"));
    auto* filterClose = closeButton(m_filterBar);
    filterClose->setToolTip(tr("Clear the filter"));
    for (QWidget* w :
         {static_cast<QWidget*>(kinds), static_cast<QWidget*>(m_filterStationBox.data()),
          static_cast<QWidget*>(m_filterTextEdit.data())}) {
        w->installEventFilter(this);
        filterLayout->addWidget(w);
    }
    filterLayout->setStretchFactor(m_filterTextEdit, 1);
    filterLayout->addWidget(filterClose);
    connect(m_filterStationBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index 0, "All stations", clears the station filter.
        setFilterStation(index <= 0 ? QString() : m_filterStationBox->itemText(index));
    });
    connect(m_filterTextEdit, &QLineEdit::textChanged, this,
            [this](const QString& text) { setFilterText(text); });
    connect(filterClose, &QToolButton::clicked, this, [this] {
        // Closing clears kinds, station and text, then hides the bar.
        setFilterKinds(kAllKinds);
        setFilterStation({});
        setFilterText({});
        if (m_filterBar)
            m_filterBar->hide();
        layoutBars();
    });

    // Pause: what arrived meanwhile, and the way back.
    m_pauseBar = makeBar();
    auto* pauseLayout = static_cast<QHBoxLayout*>(m_pauseBar->layout());
    m_pauseLabel = new QLabel(m_pauseBar);
    auto* resume = new QPushButton(tr("Resume"), m_pauseBar);
    resume->setToolTip(tr("Show the held lines and go on"));
    resume->setAutoDefault(false);
    resume->installEventFilter(this);
    pauseLayout->addWidget(m_pauseLabel, 1);
    pauseLayout->addWidget(resume);
    connect(resume, &QPushButton::clicked, this, [this] { setPaused(false); });

    for (QWidget* bar : {m_findBar.data(), m_filterBar.data(), m_pauseBar.data()}) {
        bar->hide();
        // Bars are anchored to the top, left and right, so they stretch with the form; layoutBars
        // stacks the visible ones.
        m_anchored.push_back({bar, kLeftRightTop, {}, 0, 0});
        moveControl(bar, {0, 0, 398, bar->sizeHint().height()});
    }
}

void VLumTerminal::layoutBars() {
    if (!m_form || !m_pane)
        return;
    relayoutControls();
    // Stacks the visible bars from m_paneTop downwards and moves the pane's top below them,
    // keeping its bottom. With no bar shown, the pane starts at m_paneTop again.
    int top = m_paneTop;
    const int width = m_form->width();
    for (QWidget* bar : {m_findBar.data(), m_filterBar.data(), m_pauseBar.data()}) {
        if (!bar || bar->isHidden())
            continue;
        const int h = bar->sizeHint().height();
        moveControl(bar, {0, top, width, h});
        top += h;
    }
    QRect pane = m_pane->geometry();
    if (pane.top() != top) {
        pane.setTop(top);
        moveControl(m_pane, pane);
    }
}

void VLumTerminal::showPaneMenu(const QPoint& pos) {
    if (!m_pane)
        return;
    // The pane's standard menu plus find, filter, pause and export actions. The menu deletes
    // itself when closed.
    QMenu* menu = m_pane->createStandardContextMenu();
    menu->addSeparator();
    menu->addAction(tr("Find…\tCtrl+F"), this, [this] { OpenFind(); });
    menu->addAction(tr("Filter…\tCtrl+Shift+F"), this, [this] { OpenFilter(); });
    QAction* pause = menu->addAction(tr("Pause\tPause"), this,
                                     [this] { setPaused(!m_paused); });
    pause->setCheckable(true);
    pause->setChecked(m_paused);
    menu->addSeparator();
    // Selection-only exports are enabled only with a selection; exportRange also refuses an empty
    // one.
    const bool selection = m_pane->textCursor().hasSelection();
    menu->addAction(tr("Export as text…"), this,
                    [this] { exportDialog(false, false); });
    menu->addAction(tr("Export as CSV…"), this,
                    [this] { exportDialog(true, false); });
    menu->addAction(tr("Export the selection as text…"), this,
                    [this] { exportDialog(false, true); })
        ->setEnabled(selection);
    menu->addAction(tr("Export the selection as CSV…"), this,
                    [this] { exportDialog(true, true); })
        ->setEnabled(selection);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(m_pane->mapToGlobal(pos));
}

void VLumTerminal::exportDialog(bool csv, bool selectionOnly) {
    const QString fileName = QFileDialog::getSaveFileName(
        m_form, tr("Export"), QString(),
        csv ? tr("CSV (*.csv)") : tr("Text (*.txt *.log)"));
    if (fileName.isEmpty())
        return;
    const bool ok = csv ? ExportCsv(fileName, selectionOnly) : ExportText(fileName, selectionOnly);
    if (!ok)
        QMessageBox::warning(m_form, tr("Export"),
                             tr("The file %1 cannot be written.").arg(fileName));
}

// --- Find ---------------------------------------------------------------------------------

void VLumTerminal::OpenFind() {
    if (!m_findBar)
        return;
    m_findBar->show();
    layoutBars();
    // Focus moves only while the form is visible; the text is selected so typing replaces it.
    if (m_form->isVisible())
        m_findText->setFocus();
    m_findText->selectAll();
    refreshFind();
}

void VLumTerminal::CloseFind() {
    if (!m_findBar)
        return;
    m_findBar->hide();
    m_matches.clear();
    m_currentMatch = -1;
    m_findRefresh.stop();
    if (m_pane)
        m_pane->setHighlights({}, -1);
    layoutBars();
}

int VLumTerminal::Find(const QString& text, bool hex, bool forward) {
    if (!m_pane)
        return 0;
    // Signals are blocked while the controls are set, so their handlers do not call Find again.
    if (m_findText && m_findText->text() != text) {
        const QSignalBlocker block(m_findText);
        m_findText->setText(text);
    }
    if (m_findHex && m_findHex->isChecked() != hex) {
        const QSignalBlocker block(m_findHex);
        m_findHex->setChecked(hex);
    }
    refreshFind();
    if (m_matches.empty())
        return 0;
    const toolkit::PaneSelection sel = m_pane->selection();
    const int from = std::min(sel.anchor, sel.position);
    int index = -1;
    // Searching forward takes the first match after the selection start; with no current match,
    // one starting right at it counts. Past the last match it wraps to the first.
    if (forward) {
        for (std::size_t i = 0; i < m_matches.size(); ++i) {
            const int start = m_matches[i].first;
            if (m_currentMatch >= 0 ? start > from : start >= from) {
                index = int(i);
                break;
            }
        }
        if (index < 0)
            index = 0;
    } else {
        // Searching backward takes the last match before the selection start, wrapping to the last
        // match.
        for (std::size_t i = m_matches.size(); i-- > 0;) {
            if (m_matches[i].first < from) {
                index = int(i);
                break;
            }
        }
        if (index < 0)
            index = int(m_matches.size()) - 1;
    }
    selectMatch(index);
    return int(m_matches.size());
}

void VLumTerminal::FindNext() {
    if (m_findText)
        Find(m_findText->text(), m_findHex->isChecked(), true);
}

void VLumTerminal::FindPrevious() {
    if (m_findText)
        Find(m_findText->text(), m_findHex->isChecked(), false);
}

void VLumTerminal::refreshFind() {
    // Rebuilds all matches from the pane text. The current match is the one that equals the
    // selection exactly.
    m_findRefresh.stop();
    m_matches.clear();
    if (!m_pane || !m_findBar || m_findBar->isHidden() || m_findText->text().isEmpty()) {
        m_currentMatch = -1;
        if (m_pane)
            m_pane->setHighlights({}, -1);
        if (m_findCount)
            m_findCount->clear();
        return;
    }
    const QString text = m_findText->text();
    const QString hay = m_pane->paneText();
    std::vector<std::pair<QString, Qt::CaseSensitivity>> needles;
    // Hex search looks for the bytes both as the text rendering shows them, matched exactly, and
    // as the hex rendering, matched in either case.
    if (m_findHex->isChecked()) {
        const QByteArray bytes = parseHexPattern(text);
        if (bytes.isEmpty()) {
            m_currentMatch = -1;
            m_pane->setHighlights({}, -1);
            m_findCount->setText(tr("Invalid hex"));
            return;
        }
        const auto [asText, asHex] = hexNeedles(bytes);
        needles.push_back({asText, Qt::CaseSensitive});
        needles.push_back({asHex, Qt::CaseInsensitive});
    } else {
        needles.push_back({text, m_findMatchCase ? Qt::CaseSensitive : Qt::CaseInsensitive});
    }
    const bool filtered = FilterActive();
    for (const auto& [needle, cs] : needles) {
        for (qsizetype at = hay.indexOf(needle, 0, cs); at >= 0;
             at = hay.indexOf(needle, at + needle.size(), cs)) {
            // With a filter active, matches on hidden lines are left out.
            if (filtered && !m_pane->lineVisible(m_pane->lineFromPosition(int(at))))
                continue;
            m_matches.push_back({int(at), int(needle.size())});
        }
    }
    std::sort(m_matches.begin(), m_matches.end());
    // A match found by both needles is kept once.
    m_matches.erase(std::unique(m_matches.begin(), m_matches.end()), m_matches.end());
    // The current match is the one still selected in the pane.
    const toolkit::PaneSelection sel = m_pane->selection();
    const int selStart = std::min(sel.anchor, sel.position);
    const int selLength = std::abs(sel.position - sel.anchor);
    m_currentMatch = -1;
    for (std::size_t i = 0; i < m_matches.size(); ++i) {
        if (m_matches[i].first == selStart && m_matches[i].second == selLength)
            m_currentMatch = int(i);
    }
    m_pane->setHighlights(m_matches, m_currentMatch);
    if (m_matches.empty())
        m_findCount->setText(tr("Not found"));
    else if (m_currentMatch < 0)
        m_findCount->setText(QString::number(m_matches.size()));
    else
        m_findCount->setText(
            QStringLiteral("%1 / %2").arg(m_currentMatch + 1).arg(m_matches.size()));
}

void VLumTerminal::selectMatch(int index) {
    m_currentMatch = index;
    // Needs an index within m_matches; callers pass one only after checking that matches exist.
    const auto [start, length] = m_matches[std::size_t(index)];
    m_pane->setSelection(start, length);
    m_pane->ensureCursorVisible();
    m_pane->setHighlights(m_matches, index);
    if (m_findCount)
        m_findCount->setText(QStringLiteral("%1 / %2").arg(index + 1).arg(m_matches.size()));
}

void VLumTerminal::setFindMatchCase(bool on) {
    m_findMatchCase = on;
    if (m_findCase && m_findCase->isChecked() != on) {
        const QSignalBlocker block(m_findCase);
        m_findCase->setChecked(on);
    }
    refreshFind();
}

// --- Filter -------------------------------------------------------------------------------

void VLumTerminal::OpenFilter() {
    if (!m_filterBar)
        return;
    m_filterBar->show();
    layoutBars();
    if (m_form->isVisible())
        m_filterTextEdit->setFocus();
}

bool VLumTerminal::FilterActive() const {
    // Active unless all kind bits are on and both station and text are empty.
    return (m_filterKinds & kAllKinds) != kAllKinds || !m_filterStation.isEmpty() ||
           !m_filterText.isEmpty();
}

bool VLumTerminal::recordShown(const PaneRecord& record) const {
    const int kind = record.line.kind;
    // A kind switched off in the menu hides the record whatever its station.
    if (!(m_filterKinds & (1 << kind)))
        return false;
    // A filter without a port matches the station at any port: a modem that
    // connects again comes from another port.
    const bool stationMatches = m_filterStation.contains(u':')
                                    ? record.line.station == m_filterStation
                                    : stationAddress(record.line.station) == m_filterStation;
    if (!m_filterStation.isEmpty() && !stationMatches) {
        // What went out without a station went to every station.
        if (!(record.line.station.isEmpty() && std::strcmp(TermDirection(kind), "out") == 0))
            return false;
    }
    return true;
}

void VLumTerminal::applyFilter() {
    // Also while paused: the held view can be filtered too.
    if (!m_pane)
        return;
    const int blocks = m_pane->blockCount();
    std::vector<char> shown(std::size_t(blocks), 1);
    const bool active = FilterActive();
    for (std::size_t i = 0; active && i < m_records.size(); ++i) {
        const int from = int(std::max<qint64>(m_records[i].firstLine - m_paneBase, 0));
        const qint64 end =
            i + 1 < m_records.size() ? m_records[i + 1].firstLine - m_paneBase : blocks;
        const int to = int(std::min<qint64>(end, blocks)) - 1;
        if (from > to)
            continue;
        bool show = recordShown(m_records[i]);
        // With a text filter, a record is shown when any one of its lines contains the text,
        // ignoring case.
        if (show && !m_filterText.isEmpty()) {
            show = false;
            for (int b = from; b <= to && !show; ++b)
                show = m_pane->lineText(b).contains(m_filterText, Qt::CaseInsensitive);
        }
        std::fill(shown.begin() + from, shown.begin() + to + 1, char(show));
    }
    m_pane->setLinesVisible(0, blocks - 1,
                            [&shown](int line) { return shown[std::size_t(line)] != 0; });
    // The caret goes to the end unless paused or the reader holds a place in the pane, the same
    // rule TrimPane uses.
    if (!m_paused && !m_pane->hasFocus() &&
        !(m_findBar && m_findBar->isVisible() && m_currentMatch >= 0))
        m_pane->moveCaretToEnd();
    // Filtering changes which matches count, so the find results are rebuilt.
    refreshFind();
}

void VLumTerminal::applyFilterToLast() {
    // Sets only the last record's lines, from its first line to the end of the pane; earlier lines
    // keep their visibility.
    if (m_records.empty())
        return;
    const PaneRecord& last = m_records.back();
    const int blocks = m_pane->blockCount();
    const int from = int(std::max<qint64>(last.firstLine - m_paneBase, 0));
    bool show = recordShown(last);
    if (show && !m_filterText.isEmpty()) {
        show = false;
        for (int b = from; b < blocks && !show; ++b)
            show = m_pane->lineText(b).contains(m_filterText, Qt::CaseInsensitive);
    }
    m_pane->setLinesVisible(from, blocks - 1, [show](int) { return show; });
}

void VLumTerminal::setFilterKinds(qint32 kinds) {
    // Bits outside kAllKinds are dropped. A menu item shows checked only when all its group's bits
    // are on.
    m_filterKinds = kinds & kAllKinds;
    if (m_filterKindMenu) {
        const auto actions = m_filterKindMenu->actions();
        for (qsizetype i = 0; i < actions.size() && i < qsizetype(std::size(kKindGroups)); ++i) {
            const QSignalBlocker block(actions[i]);
            actions[i]->setChecked((m_filterKinds & kKindGroups[i].mask) == kKindGroups[i].mask);
        }
    }
    if (!isLoading())
        applyFilter();
}

void VLumTerminal::setFilterStation(const QString& station) {
    m_filterStation = station;
    // A station not seen yet is added to the box first so that it can be selected.
    if (!station.isEmpty())
        noteStation(station);
    if (m_filterStationBox) {
        const int index = station.isEmpty() ? 0 : m_filterStationBox->findText(station);
        const QSignalBlocker block(m_filterStationBox);
        m_filterStationBox->setCurrentIndex(std::max(index, 0));
    }
    if (!isLoading())
        applyFilter();
}

void VLumTerminal::setFilterText(const QString& text) {
    m_filterText = text;
    if (m_filterTextEdit && m_filterTextEdit->text() != text) {
        const QSignalBlocker block(m_filterTextEdit);
        m_filterTextEdit->setText(text);
    }
    if (!isLoading())
        applyFilter();
}

// --- Export -------------------------------------------------------------------------------

bool VLumTerminal::exportRange(bool selectionOnly, int& firstBlock, int& lastBlock, int& from,
                               int& to) const {
    // Turns the selection, or the whole text, into character positions and the pane lines holding
    // them. An empty selection gives false, and nothing is written.
    if (!m_pane)
        return false;
    if (selectionOnly) {
        const toolkit::PaneSelection sel = m_pane->selection();
        from = std::min(sel.anchor, sel.position);
        to = std::max(sel.anchor, sel.position);
        if (from == to)
            return false;
    } else {
        from = 0;
        to = m_pane->textLength();
    }
    firstBlock = m_pane->lineFromPosition(from);
    lastBlock = m_pane->lineFromPosition(to);
    return true;
}

bool VLumTerminal::ExportText(const QString& fileName, bool selectionOnly) const {
    int firstBlock = 0, lastBlock = 0, from = 0, to = 0;
    if (!exportRange(selectionOnly, firstBlock, lastBlock, from, to))
        return false;
    QString out;
    bool first = true;
    for (int b = firstBlock; b <= lastBlock; ++b) {
        // Lines hidden by the filter are left out.
        if (!m_pane->lineVisible(b))
            continue;
        const int start = m_pane->lineIndex(b);
        QString text = m_pane->lineText(b);
        // Line start 100, 30 characters and selection 110..200 give cutEnd 30 and cutStart 10, so
        // characters 10 to 29 are kept. Inner lines keep their whole text.
        const int cutEnd = std::clamp(to - start, 0, int(text.size()));
        const int cutStart = std::clamp(from - start, 0, cutEnd);
        text = text.mid(cutStart, cutEnd - cutStart);
        // Lines are joined with CR LF and written as UTF-8, with no line end after the last.
        if (!first)
            out += QStringLiteral("\r\n");
        out += text;
        first = false;
    }
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = out.toUtf8();
    return file.write(bytes) == bytes.size() && file.flush();
}

bool VLumTerminal::ExportCsv(const QString& fileName, bool selectionOnly) const {
    int firstBlock = 0, lastBlock = 0, from = 0, to = 0;
    if (!exportRange(selectionOnly, firstBlock, lastBlock, from, to))
        return false;
    QByteArray out = TermCsvHeader();
    TTermTimestamper clock;
    for (const PaneRecord& r : m_records) {
        // A record whose first line has been trimmed away is no longer shown.
        const qint64 line = r.firstLine - m_paneBase;
        if (line < firstBlock || line > lastBlock || !m_pane->lineVisible(int(line)))
            continue;
        // Rows come from the records' stored bytes, not from the pane's rendering.
        TermAppendCsvRow(out, r.line, clock);
    }
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(out) == out.size() && file.flush();
}

// --- Continuous log -----------------------------------------------------------------------

void VLumTerminal::setRotatingLogFolder(const QString& folder) {
    if (folder == m_rotatingLogFolder)
        return;
    m_rotatingLogFolder = folder;
    restartRotatingLog();
}

void VLumTerminal::setRotatingLogFileSize(qint32 size) {
    // Sizes and counts of zero or below are ignored.
    if (size <= 0 || size == m_rotatingLogFileSize)
        return;
    m_rotatingLogFileSize = size;
    restartRotatingLog();
}

void VLumTerminal::setRotatingLogFileCount(qint32 count) {
    if (count <= 0 || count == m_rotatingLogFileCount)
        return;
    m_rotatingLogFileCount = count;
    restartRotatingLog();
}

void VLumTerminal::restartRotatingLog() {
    // Loading applies all three settings first; the log starts when it ends.
    if (isLoading() || designMode() || m_destroying)
        return;
    // A new start clears the previous error message.
    m_rotatingLogError.clear();
    TTermRotatingLog::Settings settings;
    settings.folder = m_rotatingLogFolder;
    // The terminal's name becomes the files' base name, so terminals sharing a folder keep
    // separate sets. Without a name, the default from Settings is used.
    if (!objectName().isEmpty())
        settings.baseName = objectName();
    settings.fileSize = m_rotatingLogFileSize;
    settings.fileCount = m_rotatingLogFileCount;
    // Start stops a running log first, and an empty folder leaves the log stopped.
    m_rotatingLog.Start(settings);
}

void VLumTerminal::rotatingLogFailed(const QString& message) {
    m_rotatingLogError = message;
    qCWarning(lcTerminal).noquote() << message;
    // Also shown in the terminal as a line of kind 7, the kind the CSV names "error".
    AddText(message, 7);
    emit rotatingLogError(message);
}
