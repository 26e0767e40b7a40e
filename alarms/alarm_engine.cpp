#include "alarm_engine.h"

#include "controller/station_controller.h"
#include "registry/station_registry.h"

#include <QDateTime>
#include <QTimer>
#include <algorithm>
#include <tuple>

namespace alarms {

namespace {

const QString Offline = QStringLiteral("offline");
const QString Commands = QStringLiteral("commands");

// Elements in the station's value array: X0..X3, then Y0..Y3.
int elementIndex(const QString& element) {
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
    for (auto it = m_alarms.begin(); it != m_alarms.end(); ++it)
        for (Alarm& alarm : *it)
            if (alarm.state == AlarmState::Shelved && alarm.shelvedUntil <= now) {
                const AlarmState before = alarm.state;
                alarm.Unshelve(now);
                emitChange(alarm, before, AlarmEvent::Kind::Changed);
            }
    for (auto it = m_stations.begin(); it != m_stations.end(); ++it)
        evaluate(it.key(), *it, now);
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
        found->lastGood = now;
    }
    Station& station = *found;
    m_keyOf.insert(snapshot.id, key);
    if (snapshot.changed & TStationSnapshot::Left) {
        m_keyOf.remove(snapshot.id);
        // A newer connection of the station may stand for it already.
        if (station.id == snapshot.id)
            station.connected = false;
    } else if (snapshot.listed) {
        station.connected = true;
        station.id = snapshot.id;
    }
    if (snapshot.lastReplyAt > station.lastReplySeen) {
        station.lastReplySeen = snapshot.lastReplyAt;
        station.lastGood = now;
    }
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
    for (auto it = m_stations.begin(); it != m_stations.end(); ++it)
        applyRules(it.key(), *it);
    Tick();
}

void AlarmEngine::applyRules(const QString& key, Station& station) {
    const registry::Entry* entry = m_registry ? m_registry->Find(station.host, station.identity)
                                              : nullptr;
    station.offlineAfterS = entry ? entry->offlineAfterS : 0;
    station.offlinePriority = entry ? entry->offlinePriority : 2;
    station.failedCommands = entry ? entry->failedCommands : 0;
    station.failedCommandsPriority = entry ? entry->failedCommandsPriority : 3;
    const QString name = entry && !entry->name.isEmpty() ? entry->name : station.name;
    QHash<QString, Alarm> kept;
    QHash<QString, Alarm>& alarms = m_alarms[key];
    auto& rules = m_elementRules[key];
    rules.clear();
    const auto keep = [&](const QString& element, int priority, const QString& text) {
        Alarm alarm = alarms.take(element);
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
    const auto apply = [&](Alarm& alarm, bool active, bool suppressed) {
        const AlarmState before = alarm.state;
        alarm.SetSuppressed(suppressed, now);
        alarm.SetActive(active, now);
        emitChange(alarm, before, AlarmEvent::Kind::Changed);
    };
    bool offline = !station.connected;
    if (station.offlineAfterS > 0) {
        const bool late = now - station.lastGood >= qint64(station.offlineAfterS) * 1000;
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
        apply(alarm, active, offline);
    }
}

void AlarmEngine::emitChange(Alarm& alarm, AlarmState before, AlarmEvent::Kind kind,
                             const QString& by) {
    if (kind == AlarmEvent::Kind::Changed && alarm.state == before)
        return;
    if (alarm.state == AlarmState::Unacknowledged && before != AlarmState::Unacknowledged) {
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
        alarm.Shelve(who, request.why.left(200), now + request.shelveForMs, now);
        emitChange(alarm, before, AlarmEvent::Kind::Shelved, who);
        return {true, QStringLiteral("shelved")};
    case AlarmRequest::Action::Unshelve:
        if (!alarm.Unshelve(now))
            return {false, QStringLiteral("the alarm is not shelved")};
        emitChange(alarm, before, AlarmEvent::Kind::Unshelved, who);
        return {true, QStringLiteral("unshelved")};
    }
    return {false, QString()};
}

std::vector<Alarm> AlarmEngine::Alarms() const {
    // Sorted by pointer and copied once: moving whole alarms (seven strings
    // each) through a sort of ten thousand cost the window a visible stall.
    std::vector<const Alarm*> order;
    for (const auto& alarms : m_alarms)
        for (const Alarm& alarm : alarms)
            order.push_back(&alarm);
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
            ++out.byState[std::size_t(alarm.state)];
            if (IsStanding(alarm.state))
                ++out.standingByPriority[std::size_t(std::clamp(alarm.priority, 1, 4) - 1)];
        }
    return out;
}

bool AlarmEngine::Flooding() const {
    const qint64 from = Now() - FloodWindowMs;
    const auto recent = std::count_if(m_raised.begin(), m_raised.end(),
                                      [from](qint64 at) { return at > from; });
    return recent > FloodCount;
}

} // namespace alarms
