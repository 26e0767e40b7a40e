/*
 * Builds an item model from the engine's alarms that are raised or shelved. It is a flat list
 * normally, and while the engine reports a flood it becomes one row per cause with that cause's
 * alarms as children. Refresh pulls the whole list, filters it and rebuilds m_groups inside a
 * model reset. When ungrouped, a single group holds the top-level rows, so rowCount and data read
 * m_groups[0]. Each alarmChanged signal restarts a single-shot timer, which folds a burst of
 * changes into one Refresh. Child indexes store their group's row plus one as the internal id, and
 * parent() maps that id back to the group's index.
 */
#include "alarm_model.h"

#include "alarm_engine.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QTimer>
#include <algorithm>

namespace alarms {

namespace {

// Top-level rows carry no parent; rows below a group carry its number + 1.
constexpr quintptr TopLevel = 0;

// Normal and Suppressed alarms are left out. Shelved ones stay in the list even though they are
// not standing.
bool listed(AlarmState state) {
    return IsStanding(state) || state == AlarmState::Shelved;
}

} // namespace

AlarmModel::AlarmModel(AlarmEngine* engine, QObject* parent)
    : QAbstractItemModel(parent), m_engine(engine), m_later(new QTimer(this)) {
    // Single shot, so a burst of alarmChanged signals only restarts one pending timeout instead of
    // queueing many rebuilds.
    m_later->setSingleShot(true);
    m_later->setInterval(0);
    connect(m_later, &QTimer::timeout, this, &AlarmModel::Refresh);
    // start() restarts the timer if it is already running, so each change pushes the single
    // Refresh back by the current interval.
    connect(engine, &AlarmEngine::alarmChanged, m_later, qOverload<>(&QTimer::start));
    // Filled at once so a view set on a new model sees rows without waiting for the first change.
    Refresh();
}

AlarmModel::~AlarmModel() = default;

QString AlarmModel::StateText(AlarmState state) {
    switch (state) {
    case AlarmState::Normal:
        return tr("normal");
    case AlarmState::Unacknowledged:
        return tr("unacknowledged");
    case AlarmState::Acknowledged:
        return tr("acknowledged");
    case AlarmState::ReturnedUnacknowledged:
        return tr("returned, unacknowledged");
    case AlarmState::Shelved:
        return tr("shelved");
    case AlarmState::Suppressed:
        return tr("suppressed");
    }
    // Reached only for a value outside the listed enumerators, for example an int cast into
    // AlarmState.
    return tr("normal");
}

QString AlarmModel::CauseOf(const Alarm& alarm) {
    // These two elements have fixed group names. Any other alarm groups by its text, or by its
    // element when the text is empty, so alarms on different elements with the same text share one
    // group.
    if (alarm.element == QStringLiteral("offline"))
        return tr("Offline");
    if (alarm.element == QStringLiteral("commands"))
        return tr("Failed commands");
    return alarm.text.isEmpty() ? alarm.element : alarm.text;
}

void AlarmModel::Refresh() {
    // A direct call cancels any pending timed Refresh, because this one already takes the latest
    // list.
    m_later->stop();
    QElapsedTimer took;
    took.start();
    // A destroyed engine clears the QPointer, and the model then shows an empty list.
    std::vector<Alarm> all = m_engine ? m_engine->Alarms() : std::vector<Alarm>();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const Alarm& a) { return !listed(a.state); }),
              all.end());
    beginResetModel();
    m_groups.clear();
    // Flooding is read on every rebuild, so the model switches between flat and grouped only at a
    // reset.
    m_grouped = m_engine && m_engine->Flooding();
    if (!m_grouped) {
        // Priority 4 is a placeholder; the ungrouped group's priority is never shown, because no
        // group row exists.
        m_groups.push_back(Group{QString(), 4, std::move(all)});
    } else {
        // Alarms come most urgent first, so groups are made in that order.
        for (Alarm& alarm : all) {
            const QString cause = CauseOf(alarm);
            auto group = std::find_if(m_groups.begin(), m_groups.end(),
                                      [&cause](const Group& g) { return g.cause == cause; });
            if (group == m_groups.end()) {
                // Groups keep the order of their first alarm. The group starts at that alarm's
                // priority and only goes lower: alarms of priority 3 then 1 leave the group at 1.
                m_groups.push_back(Group{cause, alarm.priority, {}});
                group = m_groups.end() - 1;
            }
            group->priority = std::min(group->priority, alarm.priority);
            group->alarms.push_back(std::move(alarm));
        }
    }
    // Everything that changes m_groups or m_grouped sits between begin and end, so views never see
    // the old indexes against new data.
    endResetModel();
    // A list long enough to take a while to rebuild is rebuilt a few times a
    // second at most: in a flood, alarms come turn after turn, and a rebuild
    // at each would keep the window busy (and add to whatever else a turn
    // has to do).
    m_later->setInterval(took.elapsed() >= SlowRefreshMs ? LaterWhenSlowMs : 0);
}

QModelIndex AlarmModel::index(int row, int column, const QModelIndex& parent) const {
    // The row check against rowCount(parent) also rejects children of a flat row or of an alarm
    // row, because those counts are 0.
    if (row < 0 || column < 0 || column >= ColumnCount || row >= rowCount(parent))
        return {};
    if (!parent.isValid())
        return createIndex(row, column, TopLevel);
    // Group row 2's children get internal id 3, so an id of 0 can only mean a top-level row.
    return createIndex(row, column, quintptr(parent.row()) + 1);
}

QModelIndex AlarmModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == TopLevel)
        return {};
    // The group index is rebuilt in column 0, which is the only column that reports children.
    return createIndex(int(child.internalId() - 1), 0, TopLevel);
}

int AlarmModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return m_grouped ? int(m_groups.size()) : int(m_groups.empty() ? 0 : m_groups[0].alarms.size());
    // Only column 0 of a group row has children; alarm rows and flat rows have none.
    if (!m_grouped || parent.internalId() != TopLevel || parent.column() != 0)
        return 0;
    return int(m_groups[std::size_t(parent.row())].alarms.size());
}

int AlarmModel::columnCount(const QModelIndex&) const {
    return ColumnCount;
}

QVariant AlarmModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    // In the flat list the internal id is always TopLevel, so the row indexes the single group
    // directly.
    if (!m_grouped)
        return alarmData(m_groups[0].alarms[std::size_t(index.row())], index.column(), role);
    if (index.internalId() == TopLevel)
        return groupData(m_groups[std::size_t(index.row())], index.column(), role);
    // The id minus one is the group's row, as set in index().
    const Group& group = m_groups[std::size_t(index.internalId() - 1)];
    return alarmData(group.alarms[std::size_t(index.row())], index.column(), role);
}

QVariant AlarmModel::alarmData(const Alarm& alarm, int column, int role) const {
    // The custom roles answer for any column. Only DisplayRole goes on to the per-column switch,
    // and any other role is empty.
    switch (role) {
    case KeyRole:
        return alarm.key;
    case ElementRole:
        return alarm.element;
    case StateRole:
        return int(alarm.state);
    case PriorityRole:
        return alarm.priority;
    case GroupRole:
        return false;
    case Qt::DisplayRole:
        break;
    default:
        return {};
    }
    switch (column) {
    case PriorityColumn:
        return alarm.priority;
    case StationColumn:
        // Falls back to the station key when the list gives the station no name.
        return alarm.station.isEmpty() ? alarm.key : alarm.station;
    case AlarmColumn:
        return alarm.text;
    case StateColumn:
        return StateText(alarm.state);
    case RaisedColumn:
        // A timestamp of 0 means it never happened and gives an empty cell rather than the 1970
        // epoch.
        return alarm.raisedAt ? QDateTime::fromMSecsSinceEpoch(alarm.raisedAt) : QVariant();
    case AcknowledgedColumn:
        return alarm.acknowledgedAt ? QDateTime::fromMSecsSinceEpoch(alarm.acknowledgedAt)
                                    : QVariant();
    case ByColumn:
        return alarm.by;
    default:
        return {};
    }
}

QVariant AlarmModel::groupData(const Group& group, int column, int role) const {
    // Group rows answer GroupRole, PriorityRole and the priority and cause cells. Every other role
    // or column stays empty, including KeyRole and StateRole.
    if (role == GroupRole)
        return true;
    if (role == PriorityRole || (role == Qt::DisplayRole && column == PriorityColumn))
        return group.priority;
    if (role != Qt::DisplayRole || column != AlarmColumn)
        return {};
    const qsizetype n = qsizetype(group.alarms.size());
    // The count in the run's locale ("2,143", "2 143"); %n only picks the plural form.
    return tr("%1: %2 station(s)", nullptr, int(n)).arg(group.cause, QLocale().toString(n));
}

QVariant AlarmModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Row headers and every role other than display are empty.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case PriorityColumn:
        return tr("Priority");
    case StationColumn:
        return tr("Station");
    case AlarmColumn:
        return tr("Alarm");
    case StateColumn:
        return tr("State");
    case RaisedColumn:
        return tr("Raised");
    case AcknowledgedColumn:
        return tr("Acknowledged");
    case ByColumn:
        return tr("By");
    default:
        return {};
    }
}

} // namespace alarms
