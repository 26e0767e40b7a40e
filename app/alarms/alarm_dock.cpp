/*
 * Shows the alarm model in a dockable tree and lets the operator acknowledge alarms from it.
 * TAlarmListProxy sits between the model and the view and adds priority colours, blinking, bold
 * text and date formatting, using the model's custom roles. The engine's summaryChanged drives the
 * count label, the blink timer, the main window's title and showing the dock when alarms appear.
 * Every model reset is bracketed by rememberSelection and restoreSelection, which keep the
 * selection and open groups by key and element or by cause name. All acknowledgements go through
 * acknowledge, which sends Panel-origin requests under the login name.
 */
#include "alarm_dock.h"

#include "alarms/alarm_engine.h"
#include "alarms/alarm_model.h"

#include <QAction>
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <pwd.h>
#include <unistd.h>

using alarms::AlarmModel;
using alarms::AlarmState;

namespace {

// These two states make rows blink and bold, count as unacknowledged, and are the only ones
// acknowledge sends requests for.
bool waitsForAcknowledgement(AlarmState state) {
    return state == AlarmState::Unacknowledged || state == AlarmState::ReturnedUnacknowledged;
}

// Who sits at the window: USER, or where a session sets none (started from
// a service manager, su), the account the program runs as.
QString loginName() {
    QString name = QString::fromLocal8Bit(qgetenv("USER"));
    // When getpwuid finds no account, the name stays empty.
    if (name.isEmpty())
        if (const passwd* account = ::getpwuid(::getuid()))
            name = QString::fromLocal8Bit(account->pw_name);
    return name;
}

} // namespace

// --- The list's looks ----------------------------------------------------------------

QColor TAlarmListProxy::PriorityColour(int priority) {
    // Priorities 1 to 3 get their own colour. Any other value, including the default 4, is blue.
    switch (priority) {
    case 1:
        return QColor(255, 105, 105); // red
    case 2:
        return QColor(255, 170, 70); // orange
    case 3:
        return QColor(255, 232, 100); // yellow
    default:
        return QColor(150, 190, 255); // blue
    }
}

QVariant TAlarmListProxy::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    // These are read for every role. A group row has no StateRole, so its state is whatever an
    // empty variant converts to, and every state test below is paired with !group for that reason.
    const bool group = QIdentityProxyModel::data(index, AlarmModel::GroupRole).toBool();
    const int priority = QIdentityProxyModel::data(index, AlarmModel::PriorityRole).toInt();
    const auto state = AlarmState(QIdentityProxyModel::data(index, AlarmModel::StateRole).toInt());
    switch (role) {
    case Qt::DisplayRole: {
        const QVariant value = QIdentityProxyModel::data(index, role);
        if (group)
            return value;
        switch (index.column()) {
        case AlarmModel::StateColumn:
            return AlarmModel::StateText(state);
        case AlarmModel::RaisedColumn:
        case AlarmModel::AcknowledgedColumn:
            // The model gives a QDateTime. It is shown in one fixed format regardless of locale,
            // and an empty timestamp stays an empty cell.
            return value.isValid()
                       ? value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                       : QVariant();
        default:
            return value;
        }
    }
    case Qt::BackgroundRole:
        // The priority cell always shows its colour; the rest of a row only
        // while it waits for acknowledgement, blinking.
        if (index.column() == AlarmModel::PriorityColumn)
            return PriorityColour(priority);
        // m_blinkOn is flipped by the dock's blink timer, so waiting rows alternate between
        // coloured and plain.
        if (!group && waitsForAcknowledgement(state) && m_blinkOn)
            return PriorityColour(priority);
        return {};
    case Qt::ForegroundRole:
        // Black text wherever the priority colour is behind it, so the text stays readable on the
        // light colours.
        if (index.column() == AlarmModel::PriorityColumn ||
            (!group && waitsForAcknowledgement(state) && m_blinkOn))
            return QColor(Qt::black);
        if (!group && state == AlarmState::Shelved)
            return QColor(Qt::gray);
        return {};
    case Qt::FontRole:
        // Group rows and waiting alarms are bold, and this is why the dock measures column widths
        // with a bold font.
        if (group || waitsForAcknowledgement(state)) {
            QFont font;
            font.setBold(true);
            return font;
        }
        return {};
    case Qt::TextAlignmentRole:
        return index.column() == AlarmModel::PriorityColumn ? QVariant(Qt::AlignCenter)
                                                            : QVariant();
    default:
        // Every other role, such as the custom roles used by the dock, passes through unchanged.
        return QIdentityProxyModel::data(index, role);
    }
}

// --- The dock ------------------------------------------------------------------------

TAlarmDock::TAlarmDock(alarms::AlarmEngine* engine, QMainWindow* parent)
    : QDockWidget(tr("Alarms"), parent), m_engine(engine),
      m_model(new AlarmModel(engine, this)), m_proxy(new TAlarmListProxy(this)),
      m_blink(new QTimer(this)), m_user(loginName()),
      m_baseTitle(parent ? parent->windowTitle() : QString()) {
    setObjectName(QStringLiteral("AlarmDock"));
    // The view only ever sees proxy indexes; code that reads the model must map them first, as
    // idsUnder and rememberSelection do.
    m_proxy->setSourceModel(m_model);

    auto* client = new QWidget(this);
    m_tree = new QTreeView(client);
    m_tree->setObjectName(QStringLiteral("tvAlarms"));
    m_tree->setModel(m_proxy);
    m_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Extended selection allows several rows, including group rows, to be acknowledged at once.
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Uniform heights let the view skip measuring each of thousands of rows.
    m_tree->setUniformRowHeights(true);
    // Set here once and again on every reset, because grouping can change at any rebuild.
    m_tree->setRootIsDecorated(m_model->Grouped());
    m_tree->setAllColumnsShowFocus(true);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    // Widths set once from sample texts: with thousands of rows nothing may
    // be measured per rebuild.
    QHeaderView* header = m_tree->header();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // Waiting alarms are bold: the widths are a bold text's.
    QFont bold = m_tree->font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    const auto width = [&metrics](const QString& sample) {
        // The 24 pixels leave room for cell padding and the branch indicator.
        return metrics.horizontalAdvance(sample) + 24;
    };
    header->resizeSection(AlarmModel::PriorityColumn, width(tr("Priority")));
    header->resizeSection(AlarmModel::StationColumn, width(QStringLiteral("Pump station North 12")));
    // Sized for the widest group label the list is expected to show.
    header->resizeSection(AlarmModel::AlarmColumn, width(QStringLiteral("Offline: 10,000 stations")));
    header->resizeSection(AlarmModel::StateColumn, width(tr("returned, unacknowledged")));
    header->resizeSection(AlarmModel::RaisedColumn, width(QStringLiteral("2026-12-17 09:05:03")));
    header->resizeSection(AlarmModel::AcknowledgedColumn,
                          width(QStringLiteral("2026-12-17 09:05:03")));

    m_count = new QLabel(client);
    m_count->setObjectName(QStringLiteral("lblAlarmCount"));
    m_ackSelected = new QPushButton(tr("&Acknowledge"), client);
    m_ackSelected->setObjectName(QStringLiteral("btnAckSelected"));
    m_ackSelected->setToolTip(tr("Acknowledge the selected alarms"));
    m_ackStation = new QPushButton(tr("Acknowledge s&tation"), client);
    m_ackStation->setObjectName(QStringLiteral("btnAckStation"));
    m_ackStation->setToolTip(tr("Acknowledge every alarm of the selected alarm's station"));
    m_ackAll = new QPushButton(tr("Acknowledge a&ll"), client);
    m_ackAll->setObjectName(QStringLiteral("btnAckAll"));
    m_ackAll->setToolTip(tr("Acknowledge every alarm in the list"));

    auto* buttons = new QHBoxLayout;
    // The label takes the stretch and pushes the buttons to the right.
    buttons->addWidget(m_count, 1);
    buttons->addWidget(m_ackSelected);
    buttons->addWidget(m_ackStation);
    buttons->addWidget(m_ackAll);
    auto* layout = new QVBoxLayout(client);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_tree, 1);
    layout->addLayout(buttons);
    setWidget(client);

    connect(m_ackSelected, &QPushButton::clicked, this, [this] { acknowledgeSelected(); });
    connect(m_ackStation, &QPushButton::clicked, this, [this] { acknowledgeStation(); });
    connect(m_ackAll, &QPushButton::clicked, this, [this] { acknowledgeAll(); });
    connect(m_tree, &QWidget::customContextMenuRequested, this, &TAlarmDock::contextMenu);
    connect(m_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TAlarmDock::updateButtons);
    // The model is rebuilt as a whole; what the operator selected and opened
    // stays selected and open.
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this,
            &TAlarmDock::rememberSelection);
    // Runs after the reset, when the new rows exist and the kept identities can be found again.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        // Only causes have something to open.
        m_tree->setRootIsDecorated(m_model->Grouped());
        restoreSelection();
        // A reset clears the selection without saying so.
        updateButtons();
    });
    auto* ackKey = new QAction(this);
    ackKey->setShortcuts({QKeySequence(Qt::Key_Space), QKeySequence(Qt::CTRL | Qt::Key_K)});
    // The keys work only while focus is in the tree or its children, so Space keeps working in
    // other widgets of the window.
    ackKey->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(ackKey, &QAction::triggered, this, [this] { acknowledgeSelected(); });
    m_tree->addAction(ackKey);

    // The timer is not started here; summaryChanged starts and stops it as waiting alarms come and
    // go.
    m_blink->setInterval(BlinkIntervalMs);
    connect(m_blink, &QTimer::timeout, this, &TAlarmDock::blink);
    // Without an engine the label shows zero and the dock never updates.
    if (engine)
        connect(engine, &alarms::AlarmEngine::summaryChanged, this, &TAlarmDock::summaryChanged);

    toggleViewAction()->setText(tr("&Alarms"));
    toggleViewAction()->setObjectName(QStringLiteral("actAlarms"));
    setAllowedAreas(Qt::AllDockWidgetAreas);
    if (parent) {
        // Added to the bottom area first, so that docking it later by hand goes to a known area.
        parent->addDockWidget(Qt::BottomDockWidgetArea, this);
        // It floats beside the main window until docked, so that the small
        // main window keeps its size.
        setFloating(true);
    }
    hide();
    // Runs after hide(), so that if alarms are already waiting and the main window is visible, the
    // dock is shown again.
    summaryChanged();
    updateButtons();
}

TAlarmDock::~TAlarmDock() = default;

QAction* TAlarmDock::toggleAction() const {
    return toggleViewAction();
}

QString TAlarmDock::TitleFor(const QString& base, int count) {
    // A count of 0 or less leaves the base title unchanged.
    if (count <= 0)
        return base;
    // The count first: a task bar that cuts titles short still shows it.
    return tr("%n alarm(s) — %1", nullptr, count).arg(base);
}

void TAlarmDock::showEvent(QShowEvent* event) {
    QDockWidget::showEvent(event);
    // Placement happens only on the first show while floating. After that, m_placed keeps whatever
    // position the operator chose.
    if (m_placed || !isFloating())
        return;
    m_placed = true;
    // First shown: under the main window, below where the stations window
    // first goes, as wide as the list wants.
    const QWidget* main = parentWidget();
    resize(900, 280);
    if (!main)
        return;
    QPoint at = main->frameGeometry().bottomLeft() + QPoint(0, 8 + 360 + 40);
    // On the main window's screen, whole.
    if (const QScreen* screen = main->screen()) {
        const QRect room = screen->availableGeometry();
        // std::max keeps the upper bound no smaller than the lower one, which clamp requires. With
        // a 0–1919 screen and a 900 px dock, x ends up in 0..1019; a dock wider than the screen is
        // pinned to the left edge.
        at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - width())));
        at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() - height())));
    }
    move(at);
}

void TAlarmDock::summaryChanged() {
    int waiting = 0;
    int listed = 0;
    if (m_engine) {
        const alarms::AlarmSummary s = m_engine->Summary();
        // For example, 1 unacknowledged, 2 returned, 1 acknowledged and 0 shelved gives waiting 3
        // and listed 4, matching the rows the model lists.
        waiting = s.byState[std::size_t(AlarmState::Unacknowledged)] +
                  s.byState[std::size_t(AlarmState::ReturnedUnacknowledged)];
        listed = waiting + s.byState[std::size_t(AlarmState::Acknowledged)] +
                 s.byState[std::size_t(AlarmState::Shelved)];
    }
    m_count->setText(tr("%n alarm(s), %1 unacknowledged", nullptr, listed).arg(waiting));
    if (waiting > 0 && !m_blink->isActive())
        m_blink->start();
    if (waiting == 0 && m_blink->isActive()) {
        m_blink->stop();
        // Left in the on phase, so the next blink run starts lit, and the repaint clears any row
        // stuck in the off phase.
        m_proxy->setBlinkOn(true);
        m_tree->viewport()->update();
    }
    // True only on a change from no waiting alarms to some, so the dock is not shown again every
    // time the count changes.
    const bool rose = m_unacknowledged == 0 && waiting > 0;
    const bool changed = waiting != m_unacknowledged;
    m_unacknowledged = waiting;
    // The title shows the waiting count, not the listed count; at 0 it goes back to the title
    // remembered at construction.
    if (auto* main = qobject_cast<QMainWindow*>(parentWidget()))
        main->setWindowTitle(TitleFor(m_baseTitle, waiting));
    // An alarm where there was none shows the list, docked or not.
    if (rose && parentWidget() && parentWidget()->isVisible())
        show();
    if (changed)
        emit unacknowledgedCountChanged(waiting);
    updateButtons();
}

void TAlarmDock::blink() {
    // The view is repainted only when visible; a hidden dock just keeps toggling the flag.
    m_proxy->setBlinkOn(!m_proxy->blinkOn());
    if (isVisible())
        m_tree->viewport()->update();
}

std::vector<TAlarmDock::AlarmId> TAlarmDock::idsUnder(const QModelIndex& index) const {
    std::vector<AlarmId> out;
    // Column 0 is used because only that column of a group has children in the model.
    const QModelIndex source = m_proxy->mapToSource(index).siblingAtColumn(0);
    if (!source.isValid())
        return out;
    // A group row stands for every alarm under it. A plain row yields its own key and element, and
    // an invalid index yields nothing.
    if (m_model->data(source, AlarmModel::GroupRole).toBool()) {
        const int rows = m_model->rowCount(source);
        out.reserve(std::size_t(rows));
        for (int row = 0; row < rows; ++row) {
            const QModelIndex child = m_model->index(row, 0, source);
            out.emplace_back(m_model->data(child, AlarmModel::KeyRole).toString(),
                             m_model->data(child, AlarmModel::ElementRole).toString());
        }
    } else {
        out.emplace_back(m_model->data(source, AlarmModel::KeyRole).toString(),
                         m_model->data(source, AlarmModel::ElementRole).toString());
    }
    return out;
}

std::vector<TAlarmDock::AlarmId> TAlarmDock::selectedIds() const {
    std::vector<AlarmId> out;
    for (const QModelIndex& row : m_tree->selectionModel()->selectedRows()) {
        std::vector<AlarmId> ids = idsUnder(row);
        out.insert(out.end(), ids.begin(), ids.end());
    }
    // A group and one of its own alarms can both be selected; sorting and unique leave each alarm
    // once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

int TAlarmDock::acknowledge(const std::vector<AlarmId>& ids) {
    if (!m_engine)
        return 0;
    int done = 0;
    for (const auto& [key, element] : ids) {
        const alarms::Alarm* alarm = m_engine->Find(key, element);
        // Alarms that have gone or no longer wait are skipped, so a selected group with
        // acknowledged or shelved members sends requests only for the waiting ones.
        if (!alarm || !waitsForAcknowledgement(alarm->state))
            continue;
        alarms::AlarmRequest request;
        request.key = key;
        request.element = element;
        request.action = alarms::AlarmRequest::Action::Acknowledge;
        request.origin = TCommandOrigin::Panel;
        request.user = m_user;
        // Only requests the engine accepts are counted, so the return value is the number actually
        // acknowledged.
        if (m_engine->Request(request).ok)
            ++done;
    }
    return done;
}

int TAlarmDock::acknowledgeSelected() {
    return acknowledge(selectedIds());
}

int TAlarmDock::acknowledgeAll() {
    std::vector<AlarmId> ids;
    // Top-level proxy rows suffice: in grouped mode each one expands to all its children through
    // idsUnder.
    for (int row = 0; row < m_proxy->rowCount(); ++row) {
        std::vector<AlarmId> under = idsUnder(m_proxy->index(row, 0));
        ids.insert(ids.end(), under.begin(), under.end());
    }
    return acknowledge(ids);
}

int TAlarmDock::acknowledgeStation() {
    if (!m_engine)
        return 0;
    QStringList keys;
    // Selecting a group row takes the keys of every station under that cause.
    for (const auto& id : selectedIds())
        if (!keys.contains(id.first))
            keys << id.first;
    std::vector<AlarmId> ids;
    // All the engine's alarms for those stations are taken, not only the listed ones; acknowledge
    // then drops any that are not waiting.
    for (const alarms::Alarm& alarm : m_engine->Alarms())
        if (keys.contains(alarm.key))
            ids.emplace_back(alarm.key, alarm.element);
    return acknowledge(ids);
}

void TAlarmDock::rememberSelection() {
    m_keptSelection.clear();
    m_keptOpen.clear();
    for (const QModelIndex& row : m_tree->selectionModel()->selectedRows()) {
        const QModelIndex source = m_proxy->mapToSource(row);
        // A group is recorded with an empty key and the cause, which is the label up to its first
        // colon, because group rows have no KeyRole.
        if (m_model->data(source, AlarmModel::GroupRole).toBool())
            m_keptSelection.emplace_back(QString(), source.siblingAtColumn(AlarmModel::AlarmColumn)
                                                        .data()
                                                        .toString()
                                                        .section(u':', 0, 0));
        else
            m_keptSelection.emplace_back(m_model->data(source, AlarmModel::KeyRole).toString(),
                                         m_model->data(source, AlarmModel::ElementRole).toString());
    }
    // Open groups are recorded by cause, because after the rebuild a cause may sit on a different
    // row or be gone.
    if (m_model->Grouped())
        for (int row = 0; row < m_model->rowCount(); ++row)
            if (m_tree->isExpanded(m_proxy->index(row, 0)))
                m_keptOpen << m_model->index(row, AlarmModel::AlarmColumn).data().toString().section(
                    u':', 0, 0);
}

void TAlarmDock::restoreSelection() {
    // Nothing was kept, so the reset's empty selection is left as it is.
    if (m_keptSelection.empty() && m_keptOpen.isEmpty())
        return;
    QItemSelection selection;
    QModelIndex current;
    const auto take = [&](const QModelIndex& source) {
        const QModelIndex row = m_proxy->mapFromSource(source);
        // The whole row is selected across every column, matching SelectRows behaviour, and the
        // first match becomes current.
        selection.select(row, row.siblingAtColumn(AlarmModel::ColumnCount - 1));
        if (!current.isValid())
            current = row;
    };
    const auto kept = [this](const QString& key, const QString& element) {
        return std::find(m_keptSelection.begin(), m_keptSelection.end(), AlarmId(key, element)) !=
               m_keptSelection.end();
    };
    const auto visit = [&](const QModelIndex& parent) {
        for (int row = 0; row < m_model->rowCount(parent); ++row) {
            const QModelIndex index = m_model->index(row, 0, parent);
            if (kept(m_model->data(index, AlarmModel::KeyRole).toString(),
                     m_model->data(index, AlarmModel::ElementRole).toString()))
                take(index);
        }
    };
    if (m_model->Grouped()) {
        for (int row = 0; row < m_model->rowCount(); ++row) {
            const QModelIndex group = m_model->index(row, 0);
            const QString cause =
                m_model->index(row, AlarmModel::AlarmColumn).data().toString().section(u':', 0, 0);
            // Opened before its children are selected, so the restored child selection is visible.
            if (m_keptOpen.contains(cause))
                m_tree->expand(m_proxy->mapFromSource(group));
            if (kept(QString(), cause))
                take(group);
            // Only open causes show their alarms; the others keep nothing selected.
            if (m_keptOpen.contains(cause))
                visit(group);
        }
    } else {
        visit({});
    }
    if (!selection.isEmpty()) {
        m_tree->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        // NoUpdate moves the current index without changing the selection just made.
        m_tree->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
    }
    // Cleared so that stale identities cannot be matched at a later reset.
    m_keptSelection.clear();
    m_keptOpen.clear();
}

void TAlarmDock::updateButtons() {
    const bool selected = m_tree->selectionModel()->hasSelection();
    m_ackSelected->setEnabled(selected);
    m_ackStation->setEnabled(selected);
    // Acknowledge all depends on the waiting count, not on the selection.
    m_ackAll->setEnabled(m_unacknowledged > 0);
}

void TAlarmDock::contextMenu(const QPoint& at) {
    QMenu menu(this);
    QAction* selected = menu.addAction(tr("&Acknowledge"));
    // The menu copies the buttons' enabled states, so both paths offer the same actions.
    selected->setEnabled(m_ackSelected->isEnabled());
    QAction* station = menu.addAction(tr("Acknowledge s&tation"));
    station->setEnabled(m_ackStation->isEnabled());
    QAction* all = menu.addAction(tr("Acknowledge a&ll"));
    all->setEnabled(m_ackAll->isEnabled());
    QAction* chosen = menu.exec(m_tree->viewport()->mapToGlobal(at));
    // exec returns null when the menu is dismissed, and then nothing is done.
    if (chosen == selected)
        acknowledgeSelected();
    else if (chosen == station)
        acknowledgeStation();
    else if (chosen == all)
        acknowledgeAll();
}
