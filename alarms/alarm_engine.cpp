/*
 * Keeps every station's alarms in step with the controller. Snapshots and command results update a
 * per-station record (last good reply, element values, failed commands in a row), then evaluate
 * drives each Alarm and schedules the station's next offline deadline. Tick pops two min-heaps,
 * shelving ends and offline deadlines, so only stations whose time has come are evaluated.
 * applyRules rebuilds a station's alarm set from its registry entry and keeps existing alarms by
 * element. Each change goes through emitChange, which feeds the flood count and queues one
 * summaryChanged per event-loop turn.
 */
#include "alarm_engine.h"

#include "controller/station_controller.h"
#include "registry/station_registry.h"

#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <tuple>

namespace alarms {

namespace {

// Element names of the two alarms that are not element alarms; they share each station's alarm
// hash with "X0".."Y3".
const QString Offline = QStringLiteral("offline");
const QString Commands = QStringLiteral("commands");

// Elements in the station's value array: X0..X3, then Y0..Y3.
int elementIndex(const QString& element) {
    // "X2" gives 2 and "Y1" gives 5. "X4", "Z0", "X" or a non-digit second character give -1,
    // which evaluate treats as never known.
    if (element.size() != 2)
        return -1;
    const int n = element[1].digitValue();
    if (n < 0 || n > 3)
        return -1;
    if (element[0] == u'X')
        return n;
    if (element[0] == u'Y')
        return 4 + n;
    return -1;
}

// The origin's name, then the user in parentheses when there is one, e.g. " (jana)" appended.
QString whoOf(TCommandOrigin origin, const QString& user) {
    QString who = CommandOriginName(origin);
    if (!user.isEmpty())
        who += QStringLiteral(" (") + user + u')';
    return who;
}

} // namespace

AlarmEngine::AlarmEngine(TStationController* controller, registry::StationRegistry* stations,
                         QObject* parent)
    : QObject(parent), m_controller(controller), m_registry(stations),
      m_clock([] { return QDateTime::currentMSecsSinceEpoch(); }), m_tick(new QTimer(this)) {
    // Needed so that alarmChanged can be delivered over queued connections, which copy the event.
    qRegisterMetaType<alarms::AlarmEvent>();
    connect(controller, &TStationController::stationChanged, this, &AlarmEngine::onChanged);
    connect(controller, &TStationController::commandResult, this, &AlarmEngine::onResult);
    if (stations)
        connect(stations, &registry::StationRegistry::changed, this, &AlarmEngine::reloadRules);
    m_tick->setInterval(1000);
    connect(m_tick, &QTimer::timeout, this, &AlarmEngine::Tick);
    m_tick->start();
}

AlarmEngine::~AlarmEngine() = default;

void AlarmEngine::SetClock(std::function<qint64()> clock) {
    m_clock = std::move(clock);
}

void AlarmEngine::Tick() {
    const qint64 now = Now();
    // Between events only the clock moves: it ends shelvings and makes
    // stations late (offline). Nothing else an evaluation looks at changes
    // without an event that evaluates the station there and then.
    const auto later = std::greater<Deadline>();
    // Both heaps use std::greater, so front() is the earliest entry; pop_heap moves it to the back
    // before it is removed.
    while (!m_shelfEnds.empty() && m_shelfEnds.front().at <= now) {
        std::pop_heap(m_shelfEnds.begin(), m_shelfEnds.end(), later);
        const Deadline end = std::move(m_shelfEnds.back());
        m_shelfEnds.pop_back();
        const auto station = m_alarms.find(end.key);
        if (station == m_alarms.end())
            continue;
        const auto found = station->find(end.element);
        if (found == station->end())
            continue;
        // E.g. shelved until 10 s and then extended to 25 s: the 10 s entry pops, finds
        // shelvedUntil at 25 s and does nothing; the 25 s entry ends the shelving.
        Alarm& alarm = *found;
        // Shelved again for longer, or taken off the shelf by hand: the
        // entry is stale.
        if (alarm.state == AlarmState::Shelved && alarm.shelvedUntil <= now) {
            const AlarmState before = alarm.state;
            alarm.Unshelve(now);
            emitChange(alarm, before, AlarmEvent::Kind::Changed);
        }
    }
    // Deadlines in the heap were computed against a later time, so they cannot be trusted. E.g.
    // every station is late at 105 s and the clock goes back to 50 s: sweep finds none late, and
    // their offline alarms return.
    if (now < m_latest) {
        sweep(now);
        return;
    }
    m_latest = now;
    while (!m_deadlines.empty() && m_deadlines.front().at <= now) {
        std::pop_heap(m_deadlines.begin(), m_deadlines.end(), later);
        const Deadline due = std::move(m_deadlines.back());
        m_deadlines.pop_back();
        // Resetting scheduled before evaluate lets schedule push the next deadline. E.g. replies
        // at 0 s and 30 s with 60 s allowed: the 60 s entry pops, the station is only 30 s past
        // lastGood, so it is not late, and 90 s is scheduled.
        const auto station = m_stations.find(due.key);
        if (station == m_stations.end() || station->scheduled != due.at)
            continue;
        station->scheduled = 0;
        evaluate(due.key, *station, now);
    }
}

// The heap is cleared because every station is evaluated and rescheduled. scheduled is reset so
// that schedule does not skip a station for an entry that no longer exists.
void AlarmEngine::sweep(qint64 now) {
    m_latest = now;
    m_deadlines.clear();
    for (auto it = m_stations.begin(); it != m_stations.end(); ++it) {
        it->scheduled = 0;
        evaluate(it.key(), *it, now);
    }
}

void AlarmEngine::schedule(const QString& key, Station& station, qint64 now) {
    if (station.offlineAfterS <= 0)
        return;
    // E.g. lastGood 1,000,000 and offline_after_s 60 give 1,060,000.
    const qint64 at = station.lastGood + qint64(station.offlineAfterS) * 1000;
    // Late already (its alarm is raised until a reply moves lastGood, which
    // evaluates it again), or an earlier entry that will look again.
    if (at <= now || (station.scheduled != 0 && station.scheduled <= at))
        return;
    station.scheduled = at;
    m_deadlines.push_back({at, key, QString()});
    std::push_heap(m_deadlines.begin(), m_deadlines.end(), std::greater<Deadline>());
}

void AlarmEngine::onChanged(const TStationSnapshot& snapshot) {
    if (snapshot.key.isEmpty())
        return;
    const qint64 now = Now();
    const QString& key = snapshot.key;
    auto found = m_stations.find(key);
    const bool fresh = found == m_stations.end();
    if (fresh) {
        found = m_stations.insert(key, Station());
        // A new station's offline time counts from its first sight, not from 0, which would make
        // it late at once.
        found->lastGood = now;
    }
    Station& station = *found;
    if (snapshot.changed & TStationSnapshot::Left) {
        m_keyOf.remove(snapshot.id);
        // A newer connection of the station may stand for it already.
        if (station.id == snapshot.id)
            station.connected = false;
    } else {
        // Looked up before it is written: a station's key rarely changes,
        // and this runs at every exchange.
        const auto known = m_keyOf.constFind(snapshot.id);
        if (known == m_keyOf.cend() || *known != key)
            m_keyOf.insert(snapshot.id, key);
        // Only a listed snapshot marks the station connected and binds its connection id; any
        // snapshot that has not left still maps its id to the key, for onResult.
        if (snapshot.listed) {
            station.connected = true;
            station.id = snapshot.id;
        }
    }
    // lastReplyAt is the controller's time and is compared only with itself. lastGood takes the
    // engine clock, the clock evaluate compares it with.
    if (snapshot.lastReplyAt > station.lastReplySeen) {
        station.lastReplySeen = snapshot.lastReplyAt;
        station.lastGood = now;
    }
    // Only Fresh values are taken, as 0 or 1, so a rule matches only the value 0 or 1. A stale
    // value keeps the last one known, and known never goes back to false.
    const auto take = [&station](int base, const std::array<std::int32_t, 4>& values,
                                 const std::array<TValueQuality, 4>& quality) {
        for (int i = 0; i < 4; ++i)
            if (quality[std::size_t(i)] == TValueQuality::Fresh) {
                station.values[std::size_t(base + i)] = values[std::size_t(i)] ? 1 : 0;
                station.known[std::size_t(base + i)] = true;
            }
    };
    if (snapshot.changed & TStationSnapshot::Inputs)
        take(0, snapshot.inputs, snapshot.inputQuality);
    if (snapshot.changed & TStationSnapshot::Outputs)
        take(4, snapshot.outputs, snapshot.outputQuality);
    // Registry lookup depends on host and identity, and the alarm text on the name, so rules are
    // reapplied only when these change or the station is new.
    if (fresh || station.host != snapshot.host || station.identity != snapshot.identity ||
        station.name != snapshot.name) {
        station.host = snapshot.host;
        station.identity = snapshot.identity;
        station.name = snapshot.name;
        applyRules(key, station);
    }
    evaluate(key, station, now);
}

void AlarmEngine::onResult(const TCommandResult& result) {
    // The connection's key, else the key the result names. Failures from a station that left, a
    // mode switch or a refusal neither count nor evaluate. A success also counts as a valid reply,
    // e.g. moving a 60 s offline time from a reply at 0 s to 105 s for a success at 45 s.
    QString key = m_keyOf.value(result.request.station);
    if (key.isEmpty())
        key = result.answeredKey;
    const auto it = m_stations.find(key);
    if (it == m_stations.end())
        return;
    if (result.ok) {
        it->failedInRow = 0;
        it->lastGood = Now();
    } else if (result.reason != TCmdFailure::StationLeft &&
               result.reason != TCmdFailure::ModeSwitch && result.reason != TCmdFailure::Refused) {
        ++it->failedInRow;
    } else {
        return;
    }
    evaluate(key, *it, Now());
}

void AlarmEngine::reloadRules() {
    // applyRules only rebuilds the alarm sets. The station states are evaluated afterwards.
    for (auto it = m_stations.begin(); it != m_stations.end(); ++it)
        applyRules(it.key(), *it);
    Tick();
    // New rules may make any station late or take the condition away.
    sweep(Now());
}

void AlarmEngine::applyRules(const QString& key, Station& station) {
    const registry::Entry* entry = m_registry ? m_registry->Find(station.host, station.identity)
                                              : nullptr;
    // With no entry, offline and failed-command alarms are off (0), so they are removed below.
    station.offlineAfterS = entry ? entry->offlineAfterS : 0;
    station.offlinePriority = entry ? entry->offlinePriority : 2;
    station.failedCommands = entry ? entry->failedCommands : 0;
    station.failedCommandsPriority = entry ? entry->failedCommandsPriority : 3;
    const QString name = entry && !entry->name.isEmpty() ? entry->name : station.name;
    QHash<QString, Alarm> kept;
    // keep takes each still-ruled alarm out of this hash, with its state. What remains here
    // afterwards has no rule.
    QHash<QString, Alarm>& alarms = m_alarms[key];
    auto& rules = m_elementRules[key];
    rules.clear();
    const auto keep = [&](const QString& element, int priority, const QString& text) {
        Alarm alarm = alarms.take(element);
        // take() of a missing element gives a default Alarm, whose empty key marks it as new.
        if (alarm.key.isEmpty()) {
            alarm.key = key;
            alarm.element = element;
        }
        alarm.priority = priority;
        alarm.text = text;
        alarm.station = name;
        kept.insert(element, alarm);
    };
    if (station.offlineAfterS > 0)
        keep(Offline, station.offlinePriority, QStringLiteral("Offline"));
    if (station.failedCommands > 0)
        keep(Commands, station.failedCommandsPriority,
             QStringLiteral("%1 failed commands in a row").arg(station.failedCommands));
    if (entry)
        for (const registry::AlarmRule& rule : entry->alarms) {
            keep(rule.element, rule.priority, rule.text);
            rules.emplace_back(rule.element, rule.value);
        }
    // What the list no longer has goes, and says so.
    for (Alarm& gone : alarms) {
        const AlarmState before = gone.state;
        gone.state = AlarmState::Normal;
        gone.changedAt = Now();
        emitChange(gone, before, AlarmEvent::Kind::Removed);
    }
    alarms = std::move(kept);
    // A station without rules leaves no entries, so Alarms, Summary and evaluate skip it.
    if (alarms.isEmpty()) {
        m_alarms.remove(key);
        m_elementRules.remove(key);
    }
}

void AlarmEngine::evaluate(const QString& key, Station& station, qint64 now) {
    const auto found = m_alarms.find(key);
    if (found == m_alarms.end())
        return;
    QHash<QString, Alarm>& alarms = *found;
    // One emitChange compares against the state before both calls, so only the net change is
    // reported.
    const auto apply = [&](Alarm& alarm, bool active, bool suppressed) {
        const AlarmState before = alarm.state;
        alarm.SetSuppressed(suppressed, now);
        alarm.SetActive(active, now);
        emitChange(alarm, before, AlarmEvent::Kind::Changed);
    };
    bool offline = !station.connected;
    if (station.offlineAfterS > 0) {
        // E.g. lastGood 1,000,000 and 60 s: late from now 1,060,000, not at 1,059,999.
        const bool late = now - station.lastGood >= qint64(station.offlineAfterS) * 1000;
        // applyRules created this alarm whenever offlineAfterS > 0. The offline alarm itself is
        // never suppressed, but its lateness suppresses the element alarms below.
        apply(alarms[Offline], late, false);
        offline = offline || late;
    }
    if (station.failedCommands > 0)
        apply(alarms[Commands], station.failedInRow >= station.failedCommands, false);
    for (const auto& [element, value] : m_elementRules.value(key)) {
        Alarm& alarm = alarms[element];
        const int index = elementIndex(element);
        const bool known = index >= 0 && station.known[std::size_t(index)];
        // While offline nothing new is known of it: the condition stays as it was.
        const bool active = known && !offline ? station.values[std::size_t(index)] == value
                                              : alarm.active;
        // An element without a known fresh value, or one whose station is offline, keeps its
        // alarm's last condition.
        apply(alarm, active, offline);
    }
    // Events count as looking at the clock too, so a later Tick at an earlier time triggers a
    // sweep.
    m_latest = std::max(m_latest, now);
    schedule(key, station, now);
}

void AlarmEngine::emitChange(Alarm& alarm, AlarmState before, AlarmEvent::Kind kind,
                             const QString& by) {
    // Only condition-driven events are dropped when the state did not move; request events are
    // always sent.
    if (kind == AlarmEvent::Kind::Changed && alarm.state == before)
        return;
    if (alarm.state == AlarmState::Unacknowledged && before != AlarmState::Unacknowledged) {
        // changedAt is the raise time set by settle. Raises older than FloodWindowMs before it are
        // trimmed.
        const qint64 now = alarm.changedAt;
        m_raised.push_back(now);
        while (!m_raised.empty() && m_raised.front() <= now - FloodWindowMs)
            m_raised.pop_front();
    }
    AlarmEvent event;
    event.alarm = alarm;
    event.kind = kind;
    event.by = by;
    emit alarmChanged(event);
    summaryLater();
}

void AlarmEngine::summaryLater() {
    // Many changes in one event-loop turn queue a single summaryChanged.
    if (m_summaryQueued)
        return;
    m_summaryQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_summaryQueued = false;
            emit summaryChanged();
        },
        Qt::QueuedConnection);
}

AlarmResult AlarmEngine::Request(const AlarmRequest& request) {
    const auto station = m_alarms.find(request.key);
    // The names are cut to 16 and 64 characters for the message.
    if (station == m_alarms.end() || !station->contains(request.element))
        return {false, QStringLiteral("no alarm %1 on station %2")
                           .arg(request.element.left(16), request.key.left(64))};
    Alarm& alarm = (*station)[request.element];
    const qint64 now = Now();
    const QString who = whoOf(request.origin, request.user);
    const AlarmState before = alarm.state;
    switch (request.action) {
    case AlarmRequest::Action::Acknowledge:
        if (!alarm.Acknowledge(who, now))
            return {false, QStringLiteral("nothing to acknowledge: the alarm is %1")
                               .arg(StateName(alarm.state))};
        emitChange(alarm, before, AlarmEvent::Kind::Acknowledged, who);
        return {true, QStringLiteral("acknowledged")};
    case AlarmRequest::Action::Shelve:
        if (request.shelveForMs <= 0)
            return {false, QStringLiteral("a shelving needs a time")};
        // The reason is capped at 200 characters. A new heap entry is pushed for each shelving;
        // Tick drops the ones a later shelving or unshelving left behind.
        alarm.Shelve(who, request.why.left(200), now + request.shelveForMs, now);
        m_shelfEnds.push_back({alarm.shelvedUntil, alarm.key, alarm.element});
        std::push_heap(m_shelfEnds.begin(), m_shelfEnds.end(), std::greater<Deadline>());
        emitChange(alarm, before, AlarmEvent::Kind::Shelved, who);
        return {true, QStringLiteral("shelved")};
    case AlarmRequest::Action::Unshelve:
        if (!alarm.Unshelve(now))
            return {false, QStringLiteral("the alarm is not shelved")};
        emitChange(alarm, before, AlarmEvent::Kind::Unshelved, who);
        return {true, QStringLiteral("unshelved")};
    }
    // Reached only for an action value outside the enum.
    return {false, QString()};
}

std::vector<Alarm> AlarmEngine::Alarms() const {
    // Sorted by pointer and copied once: moving whole alarms (seven strings
    // each) through a sort of ten thousand cost the window a visible stall.
    std::vector<const Alarm*> order;
    for (const auto& alarms : m_alarms)
        for (const Alarm& alarm : alarms)
            order.push_back(&alarm);
    // Priority 1 comes first. Among equal priorities the later raisedAt comes first, and key, then
    // element, break ties.
    std::sort(order.begin(), order.end(), [](const Alarm* a, const Alarm* b) {
        if (a->priority != b->priority)
            return a->priority < b->priority;
        if (a->raisedAt != b->raisedAt)
            return a->raisedAt > b->raisedAt;
        return std::tie(a->key, a->element) < std::tie(b->key, b->element);
    });
    std::vector<Alarm> out;
    out.reserve(order.size());
    for (const Alarm* alarm : order)
        out.push_back(*alarm);
    return out;
}

const Alarm* AlarmEngine::Find(const QString& key, const QString& element) const {
    const auto station = m_alarms.constFind(key);
    if (station == m_alarms.cend())
        return nullptr;
    const auto alarm = station->constFind(element);
    return alarm == station->cend() ? nullptr : &*alarm;
}

AlarmSummary AlarmEngine::Summary() const {
    AlarmSummary out;
    for (const auto& alarms : m_alarms)
        for (const Alarm& alarm : alarms) {
            // The state's number (0..5) indexes the six counters. A priority outside 1..4 is
            // counted as 1 or 4.
            ++out.byState[std::size_t(alarm.state)];
            if (IsStanding(alarm.state))
                ++out.standingByPriority[std::size_t(std::clamp(alarm.priority, 1, 4) - 1)];
        }
    return out;
}

bool AlarmEngine::Flooding() const {
    // m_raised is trimmed only when an alarm is raised, so entries older than the window may
    // remain and are excluded here. Eleven raises in the last ten minutes is a flood; ten is not.
    const qint64 from = Now() - FloodWindowMs;
    const auto recent = std::count_if(m_raised.begin(), m_raised.end(),
                                      [from](qint64 at) { return at > from; });
    return recent > FloodCount;
}

} // namespace alarms
