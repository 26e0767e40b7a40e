/*
 * Table model of station connections: one row per station with its identity, traffic statistics,
 * input (X) and output (Y) states, and an alarm mark on the station column. Rows change only
 * through updateStation and removeStation, which queue their work: new stations wait in
 * m_arriving, removed rows in m_leaving and changed rows in m_changed. flushChanges applies these
 * in a fixed order: announce changed rows, remove leaving rows, append arriving rows, then
 * announce the alarm column. m_index maps each id to its row and is rebuilt after removals. A
 * one-second tick re-announces the cells that age with the clock, which is read through m_clock.
 */
#include "stations_model.h"

#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <limits>

namespace {

const QColor OnColour(0, 255, 0); // lime, as the panel's input indicators
const QColor OffColour(240, 240, 240);
// For an element whose last command failed, whatever its state.
const QColor FailedColour(255, 0, 0);
// A value not confirmed for too long: neither the fresh on nor the fresh off.
const QColor StaleOnColour(170, 205, 170);
const QColor StaleOffColour(205, 205, 205);

// As the alarm list colours priorities 1 to 4.
QColor AlarmColour(int priority) {
    // Priority 1 is the most urgent, since alarmOf keeps the lowest number; any priority above 3
    // gets the last colour.
    switch (priority) {
    case 1:
        return QColor(255, 105, 105);
    case 2:
        return QColor(255, 170, 70);
    case 3:
        return QColor(255, 232, 100);
    default:
        return QColor(150, 190, 255);
    }
}

QString timeText(qint64 msecsSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch).toString(QStringLiteral("HH:mm:ss"));
}

// "!" for a failed element, "?" for an unknown (negative) state, otherwise the number, e.g. 1.
QString elementText(std::int8_t v, bool failed) {
    if (failed)
        return QStringLiteral("!");
    return v < 0 ? QStringLiteral("?") : QString::number(v);
}

} // namespace

TStationsModel::TStationsModel(QObject* parent) : QAbstractTableModel(parent) {
    m_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    m_flush.setSingleShot(true);
    m_flush.setInterval(UpdateIntervalMs);
    connect(&m_flush, &QTimer::timeout, this, &TStationsModel::flushChanges);
    m_removal.setSingleShot(true);
    // Zero interval, so arrivals and removals are flushed on the next event-loop turn instead of
    // waiting UpdateIntervalMs.
    m_removal.setInterval(0);
    connect(&m_removal, &QTimer::timeout, this, &TStationsModel::flushChanges);
    m_ageTick.setInterval(1000);
    // The last-reply age and the staleness of values change with the clock alone, so they are
    // announced for every row even when no new values come.
    connect(&m_ageTick, &QTimer::timeout, this, [this] {
        if (m_rows.empty())
            return;
        const int last = int(m_rows.size()) - 1;
        emit dataChanged(index(0, ColLastReply), index(last, ColLastReply),
                         {Qt::DisplayRole, SortRole});
        // Values age into staleness without a new reading.
        if (m_staleAfterMs > 0)
            emit dataChanged(index(0, ColX0), index(last, ColumnCount - 1),
                             {Qt::BackgroundRole, Qt::ToolTipRole});
    });
    m_ageTick.start();
}

int TStationsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TStationsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TStationsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // One name per column before ColX0. From ColX0 on the names are generated, e.g. ColX0 + 2
    // gives "X2" and ColY0 gives "Y0".
    static const char* const names[ColX0] = {
        QT_TR_NOOP("Station"),  QT_TR_NOOP("Name"),       QT_TR_NOOP("Address"),
        QT_TR_NOOP("Connected since"), QT_TR_NOOP("Last reply"), QT_TR_NOOP("Success %"),
        QT_TR_NOOP("RTT ms"),   QT_TR_NOOP("RTT mean"), QT_TR_NOOP("RTT max"),
        QT_TR_NOOP("Bytes in"), QT_TR_NOOP("Bytes out"), QT_TR_NOOP("Timeouts"),
        QT_TR_NOOP("Bad frames"), QT_TR_NOOP("Last failure")};
    if (section < ColX0)
        return tr(names[section]);
    if (section < ColY0)
        return QStringLiteral("X%1").arg(section - ColX0);
    if (section < ColumnCount)
        return QStringLiteral("Y%1").arg(section - ColY0);
    return {};
}

QVariant TStationsModel::display(const TStationRowValues& v, int column) const {
    switch (column) {
    case ColStation:
        return v.station < 0 ? QStringLiteral("-") : QString::number(v.station);
    case ColName:
        return v.name;
    case ColAddress:
        return v.address;
    case ColConnectedSince:
        return QDateTime::fromMSecsSinceEpoch(v.connectedSince)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    case ColLastReply:
        // Whole seconds since the last reply, so 2.7 s shows "2 s". The age is clamped at 0 when
        // the clock is behind the reply time, and "-" means no reply yet.
        return v.lastReplyAt == 0 ? QStringLiteral("-")
                                  : QStringLiteral("%1 s").arg(
                                        std::max<qint64>(0, m_clock() - v.lastReplyAt) / 1000);
    case ColSuccess:
        // 199 valid replies of 200 requests give "99.5"; with no requests the column shows "-"
        // instead of dividing by zero.
        return v.requests == 0 ? QStringLiteral("-")
                               : QString::number(100.0 * v.validReplies / v.requests, 'f', 1);
    case ColRttLast:
        return v.validReplies == 0 ? QStringLiteral("-") : QString::number(v.rttLastMs);
    case ColRttMean:
        return v.validReplies == 0 ? QStringLiteral("-") : QString::number(v.rttMeanMs, 'f', 0);
    case ColRttMax:
        return v.validReplies == 0 ? QStringLiteral("-") : QString::number(v.rttMaxMs);
    case ColBytesIn:
        return QString::number(v.bytesIn);
    case ColBytesOut:
        return QString::number(v.bytesOut);
    case ColTimeouts:
        return QString::number(v.timeouts);
    case ColBadFrames:
        return QString::number(v.badFrames);
    case ColLastFailure:
        // The failure text followed by its time of day in parentheses, or nothing when there has
        // been no failure.
        return v.lastFailure.isEmpty()
                   ? QString()
                   : v.lastFailure + QStringLiteral(" (") + timeText(v.lastFailureAt) + u')';
    default:
        break;
    }
    // The remaining columns are elements: inputs first, then outputs.
    if (column >= ColX0 && column < ColY0)
        return elementText(v.inputs[column - ColX0], v.inputFailed[column - ColX0]);
    if (column >= ColY0 && column < ColumnCount)
        return elementText(v.outputs[column - ColY0], v.outputFailed[column - ColY0]);
    return {};
}

QString TStationsModel::toolTip(const TStationRowValues& v, int column) const {
    if (column == ColStation) {
        // On the station column the tip names the most urgent unacknowledged priority.
        const int priority = alarmOf(v.key);
        return priority ? tr("Unacknowledged alarm, priority %1").arg(priority) : QString();
    }
    if (column == ColLastFailure && !v.lastFailure.isEmpty())
        return tr("%1 at %2").arg(v.lastFailure, QDateTime::fromMSecsSinceEpoch(v.lastFailureAt)
                                                     .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    if (column < ColX0)
        return {};
    const bool input = column < ColY0;
    const int i = input ? column - ColX0 : column - ColY0;
    // E.g. column ColY0 + 1 gives "Y1", or "Y1 (Pump 1)" with a label. The labeler is asked only
    // when it is set and the row has a key.
    QString name = (input ? QStringLiteral("X") : QStringLiteral("Y")) + QString::number(i);
    if (m_labels && !v.key.isEmpty())
        if (const QString label = m_labels(v.key, name); !label.isEmpty())
            name += QStringLiteral(" (") + label + u')';
    if (input ? v.inputFailed[i] : v.outputFailed[i])
        return tr("%1: the last command for it failed: %2 at %3")
            .arg(name, v.lastFailure, timeText(v.lastFailureAt));
    const std::int8_t state = input ? v.inputs[i] : v.outputs[i];
    const qint64 readAt = input ? v.inputsReadAt : v.outputsReadAt;
    // An unknown state passes 0 as its read time instead of the time of the last reading.
    return ValueAgeText(name, state, state < 0 ? 0 : readAt, m_clock(), isStale(readAt));
}

QVariant TStationsModel::sortValue(const TStationRowValues& v, int column) const {
    switch (column) {
    case ColStation:
        return v.station;
    case ColName:
        return v.name;
    case ColAddress:
        return v.address;
    case ColConnectedSince:
        return v.connectedSince;
    case ColLastReply:
        // A station that never replied sorts as the oldest reply; the others sort by age, so a
        // larger value means older.
        return v.lastReplyAt == 0 ? std::numeric_limits<qint64>::max() : m_clock() - v.lastReplyAt;
    case ColSuccess:
        // -1 places stations with no requests below 0 %.
        return v.requests == 0 ? -1.0 : double(v.validReplies) / v.requests;
    // Round trips of a station that never answered sort below every figure.
    case ColRttLast:
        return v.validReplies == 0 ? -1.0 : double(v.rttLastMs);
    case ColRttMean:
        return v.validReplies == 0 ? -1.0 : v.rttMeanMs;
    case ColRttMax:
        return v.validReplies == 0 ? -1.0 : double(v.rttMaxMs);
    case ColBytesIn:
        return v.bytesIn;
    case ColBytesOut:
        return v.bytesOut;
    case ColTimeouts:
        return v.timeouts;
    case ColBadFrames:
        return v.badFrames;
    case ColLastFailure:
        return v.lastFailureAt;
    default:
        break;
    }
    if (column >= ColX0 && column < ColY0)
        return int(v.inputs[column - ColX0]);
    return int(v.outputs[column - ColY0]);
}

QVariant TStationsModel::data(const QModelIndex& index, int role) const {
    // Rows past the end give nothing.
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const TStationRowValues& v = m_rows[std::size_t(index.row())];
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        return display(v, column);
    case SortRole:
        return sortValue(v, column);
    case IdRole:
        return QVariant::fromValue(v.id);
    case AlarmRole:
        return alarmOf(v.key);
    case Qt::TextAlignmentRole:
        return column == ColAddress ? QVariant() : QVariant(Qt::AlignCenter);
    case Qt::BackgroundRole: {
        if (column == ColStation) {
            const int priority = alarmOf(v.key);
            // The station column is coloured only while the station has an unacknowledged alarm.
            return priority ? AlarmColour(priority) : QVariant();
        }
        if (column < ColX0)
            return {};
        const bool input = column < ColY0;
        const int i = input ? column - ColX0 : column - ColY0;
        // A failure wins over the state, an unknown state stays uncoloured, and a value not
        // confirmed recently enough is muted.
        if (input ? v.inputFailed[i] : v.outputFailed[i])
            return FailedColour;
        const std::int8_t state = input ? v.inputs[i] : v.outputs[i];
        if (state < 0)
            return {};
        if (isStale(input ? v.inputsReadAt : v.outputsReadAt))
            return state ? StaleOnColour : StaleOffColour;
        return state ? OnColour : OffColour;
    }
    case Qt::ToolTipRole:
        return toolTip(v, column);
    default:
        return {};
    }
}

void TStationsModel::updateStation(const TStationRowValues& values) {
    const auto it = m_index.constFind(values.id);
    if (it == m_index.constEnd()) {
        // An id without a row is queued; a repeated update before the flush only replaces the
        // queued values.
        if (const auto waiting = m_arrivingAt.constFind(values.id);
            waiting != m_arrivingAt.constEnd()) {
            m_arriving[*waiting] = values;
            return;
        }
        // Its position in m_arriving is noted, so replacing or dropping the queued values needs no
        // search.
        m_arrivingAt.insert(values.id, m_arriving.size());
        m_arriving.push_back(values);
        // m_removal's zero-interval flush also inserts arrivals, so a new row appears on the next
        // turn.
        if (!m_removal.isActive())
            m_removal.start();
        return;
    }
    const int row = *it;
    TStationRowValues& shown = m_rows[std::size_t(row)];
    // Equal values do nothing, so only rows whose values really differ are announced.
    if (shown == values)
        return;
    shown = values;
    // The cached search text is rebuilt when it is next needed.
    m_search[std::size_t(row)].clear();
    // m_isChanged keeps each row at most once in m_changed.
    if (!m_isChanged[std::size_t(row)]) {
        m_isChanged[std::size_t(row)] = true;
        m_changed.push_back(row);
    }
    if (!m_flush.isActive())
        m_flush.start();
}

void TStationsModel::removeStation(TStationId id) {
    if (const auto waiting = m_arrivingAt.constFind(id); waiting != m_arrivingAt.constEnd()) {
        // Never shown: it leaves the waiting ones, the last taking its place.
        const std::size_t at = *waiting;
        m_arrivingAt.erase(waiting);
        if (at + 1 != m_arriving.size()) {
            m_arriving[at] = std::move(m_arriving.back());
            m_arrivingAt[m_arriving[at].id] = at;
        }
        m_arriving.pop_back();
        return;
    }
    const auto it = m_index.constFind(id);
    if (it == m_index.constEnd())
        return;
    // The id leaves m_index now, so rowOf gives -1 and a second removal does nothing, although the
    // row stays until the flush.
    m_leaving.push_back(*it);
    m_index.erase(it);
    if (!m_removal.isActive())
        m_removal.start();
}

void TStationsModel::removeLeaving() {
    m_removal.stop();
    if (m_leaving.empty())
        return;
    std::sort(m_leaving.begin(), m_leaving.end());
    // From the bottom up, so that the rows of the runs still to go keep
    // their numbers; one announcement per run of adjacent rows.
    std::size_t end = m_leaving.size();
    // E.g. leaving rows {5, 2, 3} sort to 2, 3, 5; row 5 goes first with one signal, then rows 2–3
    // with another.
    while (end > 0) {
        std::size_t begin = end - 1;
        while (begin > 0 && m_leaving[begin - 1] == m_leaving[begin] - 1)
            --begin;
        const int first = m_leaving[begin];
        const int last = m_leaving[end - 1];
        beginRemoveRows({}, first, last);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
        m_isChanged.erase(m_isChanged.begin() + first, m_isChanged.begin() + last + 1);
        m_search.erase(m_search.begin() + first, m_search.begin() + last + 1);
        endRemoveRows();
        end = begin;
    }
    m_leaving.clear();
    // Rows below the removed ones have moved up, so the index is rebuilt from scratch.
    m_index.clear();
    for (std::size_t row = 0; row < m_rows.size(); ++row)
        m_index.insert(m_rows[row].id, int(row));
}

void TStationsModel::insertArriving() {
    if (m_arriving.empty())
        return;
    // Arrivals are appended at the end in arrival order, announced by one insertion.
    const int first = int(m_rows.size());
    beginInsertRows({}, first, first + int(m_arriving.size()) - 1);
    for (TStationRowValues& values : m_arriving) {
        m_index.insert(values.id, int(m_rows.size()));
        m_rows.push_back(std::move(values));
        m_isChanged.push_back(false);
        m_search.emplace_back();
    }
    m_arriving.clear();
    m_arrivingAt.clear();
    endInsertRows();
}

int TStationsModel::rowOf(TStationId id) const {
    return m_index.value(id, -1);
}

const TStationRowValues* TStationsModel::station(int row) const {
    return row >= 0 && row < int(m_rows.size()) ? &m_rows[std::size_t(row)] : nullptr;
}

const QString& TStationsModel::searchText(int row) const {
    // Built on first use and kept until updateStation clears it. It is never empty once built,
    // since every column adds a newline.
    QString& text = m_search[std::size_t(row)];
    if (text.isEmpty()) {
        const TStationRowValues& v = m_rows[std::size_t(row)];
        for (int c = 0; c < ColumnCount; ++c) {
            // Last reply is left out because it changes with the clock without clearing the cache.
            if (c == ColLastReply)
                continue;
            text += display(v, c).toString();
            text += u'\n';
        }
        // Case-folded, so matching against it can ignore case.
        text = text.toCaseFolded();
    }
    return text;
}

void TStationsModel::flushChanges() {
    // Stopped because flushChanges can be called directly while the timer runs.
    m_flush.stop();
    // Changed rows are announced before removal, while their row numbers are still valid. Arrivals
    // come after removal, so they are appended below the remaining rows and get their index
    // entries after the rebuild.
    announceChanged();
    removeLeaving();
    insertArriving();
    // Thousands of alarms change at once when a fleet falls silent: one
    // announcement of the marked column, whatever changed.
    if (m_alarmsChanged && !m_rows.empty())
        emit dataChanged(index(0, ColStation), index(int(m_rows.size()) - 1, ColStation),
                         {Qt::BackgroundRole, Qt::ToolTipRole, AlarmRole});
    m_alarmsChanged = false;
}

void TStationsModel::setAlarm(const QString& key, const QString& element, int priority) {
    const int before = alarmOf(key);
    if (priority > 0) {
        // A priority of 0 or less clears the element; the station's entry goes when its last
        // element is cleared.
        m_alarms[key].insert(element, priority);
    } else if (const auto it = m_alarms.find(key); it != m_alarms.end()) {
        it->remove(element);
        if (it->isEmpty())
            m_alarms.erase(it);
    }
    // Only a change in the station's most urgent priority counts: with X0 at 3 and X1 at 1,
    // clearing X0 leaves 1 and announces nothing.
    if (alarmOf(key) == before)
        return;
    // Announced by the next flush, for the whole station column at once.
    m_alarmsChanged = true;
    if (!m_flush.isActive())
        m_flush.start();
}

int TStationsModel::alarmOf(const QString& key) const {
    const auto it = m_alarms.constFind(key);
    if (it == m_alarms.cend())
        return 0;
    int most = 0;
    // The smallest stored priority. Stored priorities are all positive, so 0 means no alarm.
    for (const int priority : *it)
        most = most == 0 ? priority : std::min(most, priority);
    return most;
}

void TStationsModel::announceChanged() {
    if (m_changed.empty())
        return;
    // E.g. changed rows {4, 1, 2} give two signals, one for rows 1–2 and one for row 4, each
    // spanning all columns.
    std::sort(m_changed.begin(), m_changed.end());
    // One announcement per run of adjacent rows.
    std::size_t i = 0;
    while (i < m_changed.size()) {
        std::size_t j = i;
        while (j + 1 < m_changed.size() && m_changed[j + 1] == m_changed[j] + 1)
            ++j;
        emit dataChanged(index(m_changed[i], 0), index(m_changed[j], ColumnCount - 1));
        i = j + 1;
    }
    // The flags are reset so that each row can be queued again by the next update.
    for (int row : m_changed)
        m_isChanged[std::size_t(row)] = false;
    m_changed.clear();
}
