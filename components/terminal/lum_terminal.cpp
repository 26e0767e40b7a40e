#include "terminal/lum_terminal.h"

#include "toolkit/error_handler.h"
#include "toolkit/tick_clock.h"
#include "utils/desktop/desktop.h"
#include "utils/lum_utils.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace {

constexpr Qt::Edges kAllEdges = Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge;
constexpr Qt::Edges kLeftRightBottom = Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge;
constexpr Qt::Edges kLeftBottom = Qt::LeftEdge | Qt::BottomEdge;

// Runs f when the scope ends, also when an event handler throws.
template <class F> struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <class F> ScopeExit(F) -> ScopeExit<F>;

// The local time of day in milliseconds. The zone offset is looked up at
// most once a second: reading the zone costs more than a whole line of text.
int localMsecsOfDay() {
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
    return int(((now + offsetMs) % day + day) % day);
}

} // namespace

VLumTerminal::VLumTerminal(QObject* owner) : QObject(owner) {
    // Stored before the window exists: a terminal made in code keeps the
    // window's own title until Caption is assigned.
    m_caption = QStringLiteral("Terminal");
    buildWindow();
    connect(this, &QObject::objectNameChanged, this, [this] { renameControls(); });
}

VLumTerminal::~VLumTerminal() {
    m_destroying = true;
    m_log.Close();
    setParentPageControl(nullptr);
    delete m_form.data();
    delete m_sheet.data();
}

// --- Window construction --------------------------------------------------------

void VLumTerminal::buildWindow() {
    auto* form = new QWidget(floatingParent(), floatingFlags());
    m_form = form;
    // The main window's closing ends the program whatever this window does.
    form->setAttribute(Qt::WA_QuitOnClose, false);
    form->setWindowTitle(QStringLiteral("Terminál"));
    form->move(m_formLeft, m_formTop);
    form->resize(m_formWidth, m_formHeight);
    m_layoutSize = form->size();
    form->installEventFilter(this);
    connect(form, &QObject::destroyed, this, [this] { forgetWindow(); });

    auto* pane = new toolkit::RichPane(form);
    m_pane = pane;
    placeControl(pane, {0, 0, 398, 357}, kAllEdges);

    auto* manual = new QLineEdit(form);
    m_manualLine = manual;
    placeControl(manual, {2, 358, 396, 21}, kLeftRightBottom);

    auto* hex = new QLineEdit(form);
    m_hexManualLine = hex;
    // Every byte of the text line takes three characters here, and sending
    // reads this line: shorter, it would silently cut a long text.
    hex->setMaxLength(3 * manual->maxLength());
    placeControl(hex, {2, 358, 396, 21}, kLeftRightBottom);
    hex->hide();

    auto* group = new QGroupBox(QStringLiteral("Režim"), form);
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
    m_btnSendLine = makeButton(QStringLiteral("Odeslat"), QStringLiteral("Odeslat s odřádkováním"),
                               {96, 388, 75, 25});
    m_btnDirect = makeButton(QStringLiteral("Přímo"), QStringLiteral("Odeslat bez odřádkování"),
                             {176, 388, 75, 25});
    m_btnClear = makeButton(QStringLiteral("Vymazat"), QStringLiteral("Vymazat historii"),
                            {96, 420, 75, 25});
    m_btnUndock = makeButton(QStringLiteral("Uvolnit okno"),
                             QStringLiteral("Uvolnit okno terminálu"), {176, 420, 75, 25});
    m_btnUndock->setEnabled(false);

    auto makeTimeBox = [&](const QString& text, const QRect& rect) {
        auto* e = new QLineEdit(text, form);
        e->setEnabled(false);
        e->hide();
        placeControl(e, rect, kLeftRightBottom);
        return e;
    };
    m_debugInTime = makeTimeBox(QStringLiteral("DebugInTime"), {258, 389, 140, 21});
    m_debugOutTime = makeTimeBox(QStringLiteral("DebugOutTime"), {258, 421, 140, 21});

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
            a.rightGap = client.width() - (rect.x() + rect.width());
            a.bottomGap = client.height() - (rect.y() + rect.height());
        }
    }
}

void VLumTerminal::relayoutControls() {
    if (!m_form || m_form->size() == m_layoutSize)
        return;
    const QSize client = m_form->size();
    m_layoutSize = client;
    for (const Anchored& a : m_anchored) {
        if (!a.widget)
            continue;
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
}

void VLumTerminal::forgetWindow() {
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
    return m_form && m_form->isWindow();
}

void VLumTerminal::showWindow(bool visible) {
    if (!m_form)
        return;
    m_form->setVisible(visible);
    if (m_sheet && m_pageControl) {
        const int index = m_pageControl->indexOf(m_sheet);
        if (index >= 0)
            m_pageControl->setTabVisible(index, visible);
    }
}

void VLumTerminal::reparentFloating(QWidget* parent, Qt::WindowFlags flags) {
    const bool wasVisible = !m_form->isHidden();
    const QPoint pos = m_form->pos();
    const QSize size = m_form->size();
    m_form->setParent(parent, flags);
    m_form->move(pos);
    m_form->resize(size);
    m_form->setVisible(wasVisible);
}

void VLumTerminal::dockInto(QTabWidget* pageControl) {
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
    if (wasVisible)
        pageControl->setCurrentIndex(index);
    delete oldSheet.data();
}

void VLumTerminal::floatWindow() {
    const bool wasVisible = !m_form->isHidden();
    QPointer<QWidget> oldSheet = m_sheet;
    m_form->setParent(floatingParent(), floatingFlags());
    m_form->move(m_formLeft, m_formTop);
    m_form->resize(m_undockSize);
    m_sheet = nullptr;
    delete oldSheet.data();
    m_form->setVisible(wasVisible);
}

void VLumTerminal::ApplyDocking() {
    if (!m_form || designMode() || (isLoading() && !m_destroying))
        return;
    if (m_pageControl && m_docked) {
        const bool onThisControl = m_sheet && m_pageControl->indexOf(m_sheet) >= 0;
        if (!onThisControl) {
            if (isFloating()) {
                m_formLeft = m_form->x();
                m_formTop = m_form->y();
                m_undockSize = m_form->size();
            }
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
    if (m_form->parentWidget() != wanted)
        reparentFloating(wanted, floatingFlags());
}

void VLumTerminal::undockClicked() {
    setDocked(false);
    if (isFloating() && m_showOnTaskbar)
        ApplyTaskbarStyle(true);
}

void VLumTerminal::rememberFloatingBounds() {
    if (isLoading() || m_destroying || designMode() || !isFloating())
        return;
    m_formLeft = m_form->x();
    m_formTop = m_form->y();
    m_formWidth = m_form->width();
    m_formHeight = m_form->height();
}

bool VLumTerminal::handleClose(QEvent* event) {
    switch (m_closeAction) {
    case trmcaHide:
        event->accept();
        return false;
    case trmcaFree: {
        event->accept();
        QWidget* form = m_form;
        forgetWindow();
        form->deleteLater();
        return false;
    }
    case trmcaMinimize:
        event->ignore();
        m_form->showMinimized();
        return true;
    case trmcaDock:
        event->ignore();
        setDocked(true);
        return true;
    }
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
    if (!designMode() && m_form)
        m_docked = !m_form->isWindow();
    return m_docked;
}

void VLumTerminal::setDocked(bool docked) {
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
    if (isFloating())
        reparentFloating(m_form->parentWidget(), floatingFlags());
}

bool VLumTerminal::readLegacyProperty(const QString& name, const QVariant& value) {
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
        const QString target = value.toString().remove(u'\'');
        if (owner && !target.isEmpty())
            setParentPageControl(owner->findChild<QTabWidget*>(target));
        return true;
    }
    return false;
}

void VLumTerminal::loaded() {
    if (!designMode() && m_form) {
        if (isFloating())
            m_form->move(m_formLeft, m_formTop);
        ApplyDocking();
    }
    showWindow(m_visible);
    if (designMode())
        return;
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
    if (OnFormCreate)
        OnFormCreate(m_form);
}

// --- Window events --------------------------------------------------------------

bool VLumTerminal::eventFilter(QObject* watched, QEvent* event) {
    if (!m_form)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress:
        return handleKey(watched, static_cast<QKeyEvent*>(event));
    case QEvent::Close:
        if (watched == m_form)
            return handleClose(event);
        break;
    case QEvent::Resize:
        if (watched == m_form) {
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
    if (kind < 0 || kind >= TermKindCount)
        return 0;
    return m_lineCounters.Get(kind);
}

void VLumTerminal::setTimeOfDaySource(std::function<QTime()> source) {
    m_timeOfDay = std::move(source);
}

void VLumTerminal::setMaxLines(qint32 lines) {
    if (lines > 0)
        m_maxLines = lines;
}

void VLumTerminal::setMaxChars(qint32 chars) {
    // No cap of the old 16-bit rich-text controls applies on this platform.
    if (chars > 0 && chars != m_effectiveMaxChars) {
        m_maxChars = chars;
        m_effectiveMaxChars = chars;
    }
}

void VLumTerminal::setLogFileName(const QString& fileName) {
    if (fileName == m_logFileName)
        return;
    m_log.Close();
    m_logFileName = fileName;
    if (!designMode())
        m_log.Open(fileName);
}

void VLumTerminal::AddData(const void* buffer, std::int32_t count, std::uint8_t kind) {
    addMessage(buffer, count, kind, false);
}

void VLumTerminal::addMessage(const void* buffer, std::int32_t count, std::uint8_t kind,
                              bool endLine) {
    if (count <= 0 || m_ignoreAddChars || !m_pane) {
        if (endLine)
            EndLine();
        return;
    }
    const int k = std::min<int>(kind, TermNoLine);
    const TTermKindStyle& style = TermKindStyle(k);
    const std::uint32_t now = toolkit::TickCount();

    TTermLineState line;
    line.openLineKind = m_openLineKind;
    QByteArray header;
    if (k != m_openLineKind || k == TermNoLine) {
        const std::uint32_t counter = m_lineCounters.Next(k);
        const bool counts = m_showOptions.testFlag(vltsoShowLineCounts);
        const bool times = m_showOptions.testFlag(vltsoShowTimes);
        if (counts || times) {
            const int msecs =
                m_timeOfDay ? m_timeOfDay().msecsSinceStartOfDay() : localMsecsOfDay();
            header = TermLineHeader(counter, counts, times, msecs / 86400000.0);
        }
    } else {
        line.lastLineLength = m_pane->lastLineLength();
    }
    TermRenderMessage(static_cast<const char*>(buffer), count, k, line, header, m_maxCharsPerLine,
                      m_rendered);
    // A line that is ended at once goes into the pane in one insertion with
    // its line end, when neither step could trim the pane; near the limits
    // the two steps stay apart so that each trims as it would on its own.
    // Kind 16 and above make a complete line of their own anyway.
    const qsizetype renderedLength = m_rendered.text.size();
    bool closeHere = false;
    if (endLine && k != TermNoLine) {
        const qsizetype breaks = m_rendered.text.count('\n') + m_rendered.text.count('\r');
        closeHere = qint64(m_pane->lineCount()) + breaks + 1 <= m_maxLines &&
                    qint64(m_pane->textLength()) + renderedLength + 2 <= m_effectiveMaxChars;
    }
    if (closeHere)
        m_rendered.text.append("\r\n", 2);

    PaneViewState state;
    TrimPane(m_rendered.text.size(), state);
    m_runs.clear();
    for (const TTermColourRun& mark : m_rendered.marks)
        m_runs.push_back({mark.offset, mark.length, mark.colour});
    m_pane->appendText(Cp1250ToString(m_rendered.text), style.textColour, m_runs);
    if (m_debugWindowsVisible)
        m_pane->repaintNow();
    if (m_log.IsOpen()) {
        m_log.Append(m_rendered.text.constData(), renderedLength);
        m_log.LimitSize(m_logFileMaxLen);
        if (closeHere)
            m_log.Append("\r\n", 2);
    }
    RestoreView(state);
    m_openLineKind = closeHere ? TermNoLine : k;

    if (k <= 5) {
        QLineEdit* box = k % 2 == 0 ? m_debugInTime.data() : m_debugOutTime.data();
        if (box)
            box->setText(QString::number(now - m_lastDataTick));
        m_lastDataTick = now;
    }
    if (endLine && !closeHere)
        EndLine();
}

void VLumTerminal::AddText(const QByteArray& text, std::uint8_t kind) {
    addMessage(text.constData(), std::int32_t(text.size()), kind, true);
}

void VLumTerminal::AddText(const QString& text, std::uint8_t kind) {
    AddText(StringToCp1250(text), kind);
}

void VLumTerminal::EndLine() {
    if (m_openLineKind == TermNoLine || !m_pane)
        return;
    PaneViewState state;
    TrimPane(2, state);
    m_pane->appendText(QStringLiteral("\r\n"), TermKindStyle(m_openLineKind).textColour);
    RestoreView(state);
    m_openLineKind = TermNoLine;
    if (m_log.IsOpen())
        m_log.Append("\r\n", 2);
}

void VLumTerminal::Clear() {
    if (m_pane)
        m_pane->clear();
    m_openLineKind = TermNoLine;
    m_lineCounters.Reset();
}

void VLumTerminal::TrimPane(qint64 adding, PaneViewState& state) {
    toolkit::RichPane* pane = m_pane;
    state.HadFocus = pane->hasFocus();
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
    if (plan.deleteChars > 0)
        pane->deleteFront(plan.deleteChars);
    state.DeletedLines = plan.deleteLines;
    state.DeletedChars = plan.deleteChars;
    state.FirstVisibleLine -= plan.deleteLines;
}

void VLumTerminal::RestoreView(const PaneViewState& state) {
    toolkit::RichPane* pane = m_pane;
    if (!state.HadFocus) {
        pane->moveCaretToEnd();
        if (m_debugWindowsVisible)
            pane->showCaretNow();
    } else {
        int anchor = state.SelectionAnchor;
        int position = state.SelectionPosition;
        if (state.DeletedChars != 0) {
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
    return m_hexManualLine ? StringToCp1250(m_hexManualLine->text()) : QByteArray();
}

void VLumTerminal::clearHexLine() {
    if (m_hexManualLine)
        m_hexManualLine->clear();
}

void VLumTerminal::mirrorManualLine() {
    if (m_mirrorDepth > 0 || !m_hexManualLine || !m_manualLine)
        return;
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
    if (m_lineEndChar == 0)
        m_lineEndChar = 13;
    // Both lines end up empty and the line end reset, also when the handler throws.
    ScopeExit reset{[this] {
        m_lineEndChar = 0;
        clearHexLine();
    }};
    if (OnTermSendData) {
        QByteArray bytes = HexTextToBytes(hexLineBytes());
        bytes.append(char(m_lineEndChar));
        raiseSendData(bytes);
    }
}

void VLumTerminal::SendDirect() {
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
    return text.at(0).unicode();
}

bool VLumTerminal::RouteKey(QChar c) {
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

bool VLumTerminal::handleKey(QObject* receiver, QKeyEvent* event) {
    if (!m_manualLine || !m_btnSendLine)
        return false;
    if (ScrollKeys(event))
        return true;
    const int c = typedChar(event);
    if (c < 0)
        return false;
    if (receiver == m_hexManualLine) {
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
    int index = m_modeButtons->checkedId();
    const auto old = m_modeButtons->buttons();
    for (QAbstractButton* b : old) {
        m_modeButtons->removeButton(b);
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
    if (m_modeButtons)
        return m_modeButtons->checkedId();
    return m_modeIndex;
}

void VLumTerminal::setModeIndex(qint32 index) {
    m_modeIndex = std::max(index, -1);
    applyModeIndexToGroup();
}

void VLumTerminal::applyModeIndexToGroup() {
    if (!m_modeButtons)
        return;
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
