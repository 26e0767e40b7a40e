/*
 * Mirrors a station controller onto an MQTT bridge and turns the bridge's switch requests into
 * controller commands. Snapshots from stationChanged pass through onChanged, which keeps three
 * tables in step: a snapshot per connection id, the id answering for each key, and all ids under a
 * key. Connects, values and disconnects go out at once, while link records are only marked dirty
 * and sent by a timer. A switch request is checked and handed to the controller, and the command
 * ID from commandQueued ties the later commandResult back to the key and output it answers. start
 * must run before anything reaches the broker, and it rebuilds the bridge each time.
 */
#include "bridge/controller_bridge.h"

#include "controller/station_controller.h"
#include "terminal/term_kind.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTimer>

namespace bridge {

namespace {

// A zero time means the event never happened on this connection and becomes JSON null; any other
// value becomes an ISO 8601 UTC string with milliseconds.
QJsonValue timeOf(qint64 msecsSinceEpoch) {
    if (msecsSinceEpoch == 0)
        return QJsonValue::Null;
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch).toUTC().toString(Qt::ISODateWithMs);
}

// Any nonzero value counts as on, first element first: {1, 0, 0, 5} gives "1001".
QString bits(const std::array<std::int32_t, 4>& values) {
    QString out;
    for (std::int32_t v : values)
        out += v ? QLatin1Char('1') : QLatin1Char('0');
    return out;
}

// Four booleans in element order, true only where the read of that element failed.
QJsonArray failed(const std::array<TValueQuality, 4>& quality) {
    QJsonArray out;
    for (TValueQuality q : quality)
        out.append(q == TValueQuality::Failed);
    return out;
}

} // namespace

// newBridge runs here so m_bridge is never null, since stop, bridge() and the destructor all use
// it without a check.
ControllerBridge::ControllerBridge(TStationController* controller, QObject* parent)
    : QObject(parent), m_controller(controller), m_stateTimer(new QTimer(this)) {
    newBridge();
    m_stateTimer->setInterval(DefaultStateIntervalMs);
    connect(m_stateTimer, &QTimer::timeout, this, &ControllerBridge::publishStates);
    connect(controller, &TStationController::stationChanged, this, &ControllerBridge::onChanged);
    connect(controller, &TStationController::commandResult, this,
            &ControllerBridge::onCommandResult);
    connect(controller, &TStationController::commandQueued, this,
            [this](TStationLink*, const TCommandRequest&, TCommandId id) {
                if (!m_requesting)
                    return;
                m_pending.insert(id, *m_requesting);
                ++m_pendingCount[m_requesting->key];
                m_requesting = nullptr;
            });
}

// Deleting the old bridge also drops its connections; the new one is parented to this object and
// wired afresh to the same handlers.
void ControllerBridge::newBridge() {
    delete m_bridge;
    m_bridge = new MqttBridge(this);
    connect(m_bridge, &MqttBridge::switchRequested, this, &ControllerBridge::onSwitchRequested);
    connect(m_bridge, &MqttBridge::message, this, [this](const QString& text, bool error) {
        // m_controller is a QPointer, so bridge messages are dropped once the controller is gone.
        if (m_controller)
            m_controller->AddTerminalLine(text, error ? tkError : tkInfo);
    });
}

ControllerBridge::~ControllerBridge() {
    stop();
}

void ControllerBridge::setStateIntervalMs(int ms) {
    m_stateTimer->setInterval(ms);
}

bool ControllerBridge::start(const BridgeOptions& options, QString* error) {
    // The old bridge is stopped and replaced and the station tables are cleared, so every known
    // station takes the new-station path in onChanged below and is announced again on the new
    // broker.
    stop();
    newBridge();
    m_stations.clear();
    m_idOf.clear();
    m_connectionsOf.clear();
    m_stateDirty.clear();
    if (!m_bridge->start(options, error))
        return false;
    // Without a controller the bridge runs but has no stations to publish.
    if (!m_controller)
        return true;
    // The bridge lives on the controller's thread, so it may read the
    // stations already there before the stream tells of the next change.
    for (TStationLink* link : m_controller->Stations()) {
        TStationSnapshot station = m_controller->Snapshot(*link);
        // Marking everything as changed makes each station count as newly joined with fresh
        // values.
        station.changed = TStationSnapshot::Joined | TStationSnapshot::Key |
                          TStationSnapshot::Inputs | TStationSnapshot::Outputs;
        onChanged(station);
    }
    return true;
}

void ControllerBridge::stop() {
    m_stateTimer->stop();
    m_bridge->stop();
}

// Counters go out as doubles and the port as int; the key is not part of the record, since it
// names the topic instead.
QJsonObject ControllerBridge::StateOf(const TStationSnapshot& s) {
    return QJsonObject{
        {QStringLiteral("station"), s.number},
        {QStringLiteral("address"), s.host},
        {QStringLiteral("port"), int(s.port)},
        {QStringLiteral("connected"), s.listed},
        {QStringLiteral("connectedSince"), timeOf(s.connectedSince)},
        {QStringLiteral("bytesIn"), double(s.bytesIn)},
        {QStringLiteral("bytesOut"), double(s.bytesOut)},
        {QStringLiteral("requestsSent"), double(s.requestsSent)},
        {QStringLiteral("validReplies"), double(s.validReplies)},
        {QStringLiteral("badFrames"), double(s.badFrames)},
        {QStringLiteral("lateReplies"), double(s.lateReplies)},
        {QStringLiteral("timeouts"), double(s.timeouts)},
        {QStringLiteral("lastRttMs"), double(s.lastRttMs)},
        {QStringLiteral("meanRttMs"), s.meanRttMs},
        {QStringLiteral("maxRttMs"), double(s.maxRttMs)},
        {QStringLiteral("lastReplyAt"), timeOf(s.lastReplyAt)},
        {QStringLiteral("inputs"), bits(s.inputs)},
        {QStringLiteral("inputsReadAt"), timeOf(s.inputsReadAt)},
        {QStringLiteral("inputsFailed"), failed(s.inputQuality)},
        {QStringLiteral("outputs"), bits(s.outputs)},
        {QStringLiteral("outputsReadAt"), timeOf(s.outputsReadAt)},
        {QStringLiteral("outputsFailed"), failed(s.outputQuality)},
    };
}

void ControllerBridge::onChanged(const TStationSnapshot& station) {
    const auto known = m_stations.find(station.id);
    // A leaving connection is only forgotten if it ever reached the broker.
    if (station.changed & TStationSnapshot::Left) {
        if (known != m_stations.end())
            forget(station.id, station);
        return;
    }
    // A connection is not published until it is listed and has a key, which needs a valid reply
    // showing its number.
    if (!station.listed || station.key.isEmpty())
        return;
    // The connection is withdrawn under its old key; the lookup below then misses it, so it joins
    // again under the new key.
    if (known != m_stations.end() && known->key != station.key) {
        // Its replies now carry another station number.
        forget(station.id, *known);
    }
    // Looked up again because forget may have just erased the entry.
    auto at = m_stations.find(station.id);
    if (at == m_stations.end()) {
        // A new connection takes the key even if another one already holds it, so the newest
        // answers; the older stays in m_connectionsOf as a fallback.
        at = m_stations.insert(station.id, station);
        m_idOf.insert(station.key, station.id);
        m_connectionsOf[station.key].insert(station.id);
        m_bridge->stationConnected(station.key, station.number, station.address);
        m_bridge->stationState(station.key, StateOf(station));
        // With no earlier snapshot, every value already read is published.
        publishValues(station, nullptr);
        return;
    }
    // The stored snapshot is replaced either way, so an older connection's record is current if it
    // later answers for the key.
    const TStationSnapshot before = std::exchange(*at, station);
    // A connection that does not answer for its key publishes nothing while another does.
    if (m_idOf.value(station.key) != station.id)
        return;
    publishValues(station, &before);
    // The link record waits for the timer rather than going out on every reply.
    markState(station.id);
}

void ControllerBridge::publishValues(const TStationSnapshot& station,
                                     const TStationSnapshot* before) {
    // Values go out on the first read, or when the values or their read time differ from before;
    // inputs 1010 read again at a new time are published again.
    const auto publish = [&](QChar type, const std::array<std::int32_t, 4>& values, qint64 readAt,
                             const std::array<std::int32_t, 4>* was, qint64 wasReadAt) {
        // Never read on this connection: nothing is known to publish. A
        // failed read leaves the values and their time as they were.
        if (readAt == 0 || (was && *was == values && wasReadAt == readAt))
            return;
        // Levels are 0 or 1 whatever the raw value: a raw 5 goes out as 1.
        std::array<int, 4> levels{};
        for (std::size_t i = 0; i < levels.size(); ++i)
            levels[i] = values[i] ? 1 : 0;
        m_bridge->elementsRead(station.key, type, levels);
    };
    // Inputs go out as X elements and outputs as Y elements.
    publish(QLatin1Char('X'), station.inputs, station.inputsReadAt,
            before ? &before->inputs : nullptr, before ? before->inputsReadAt : 0);
    publish(QLatin1Char('Y'), station.outputs, station.outputsReadAt,
            before ? &before->outputs : nullptr, before ? before->outputsReadAt : 0);
}

void ControllerBridge::forget(TStationId id, const TStationSnapshot& last) {
    // The dirty mark is dropped first so the timer never publishes a record for a connection that
    // is gone, even one never stored.
    m_stateDirty.remove(id);
    const auto at = m_stations.find(id);
    if (at == m_stations.end())
        return;
    // The key comes from the stored snapshot rather than from last, so the withdrawal uses the key
    // the broker knows.
    const QString key = at->key;
    m_stations.erase(at);
    const auto connections = m_connectionsOf.find(key);
    if (connections != m_connectionsOf.end()) {
        connections->remove(id);
        if (connections->isEmpty())
            m_connectionsOf.erase(connections);
    }
    // Dropping a connection that did not answer for its key changes nothing on the broker.
    if (m_idOf.value(key) != id)
        return;
    // Another connection of the same station (same number and address)
    // answers for the key from now on.
    if (const auto others = m_connectionsOf.constFind(key); others != m_connectionsOf.cend()) {
        // The successor is whichever id the set yields first; marking it makes the next tick
        // publish its record under the key.
        const TStationId next = *others->cbegin();
        m_idOf.insert(key, next);
        markState(next);
        return;
    }
    m_idOf.remove(key);
    // The final record, with connected false, is sent before the disconnected event.
    TStationSnapshot gone = last;
    gone.key = key;
    gone.listed = false;
    m_bridge->stationState(key, StateOf(gone));
    m_bridge->stationDisconnected(key);
}

void ControllerBridge::onCommandResult(const TCommandResult& result) {
    // Results of commands not asked for over MQTT have no entry and are ignored here.
    const auto pending = m_pending.constFind(result.id);
    if (pending != m_pending.cend()) {
        const Pending p = *pending;
        m_pending.erase(pending);
        // A key whose count falls to zero is removed, so m_pendingCount holds only keys with
        // switches waiting.
        if (--m_pendingCount[p.key] <= 0)
            m_pendingCount.remove(p.key);
        // The controller's text is passed only for failures; a success carries an empty reason.
        m_bridge->commandFinished(p.key, p.output, p.value, result.ok,
                                  result.ok ? QString() : result.text);
    }
    // The switched output and the link record come with the station's next
    // snapshot.
}

void ControllerBridge::onSwitchRequested(const QString& key, int output, bool value) {
    // Every refusal is logged to the terminal and also answered on the broker, so the requester
    // gets a result either way.
    const auto refuse = [&](const QString& reason) {
        if (m_controller)
            m_controller->AddTerminalLine(QStringLiteral("MQTT command for %1 Y%2 refused: %3")
                                              .arg(key)
                                              .arg(output)
                                              .arg(reason),
                                          tkError);
        m_bridge->commandFinished(key, output, value, false, reason);
    };
    if (!m_controller)
        return refuse(QStringLiteral("the station controller has stopped"));
    if (!m_controller->Fleet())
        return refuse(QStringLiteral(
            "outputs are switched over MQTT only in fleet mode; in classic mode every "
            "request goes to every station"));
    // A key missing from m_idOf yields a default id, taken as not connected.
    const TStationId id = m_idOf.value(key);
    if (!id)
        return refuse(QStringLiteral("station %1 is not connected").arg(key));
    // With MaxPendingPerStation (8) switches waiting, the ninth is refused until a result frees a
    // place.
    if (m_pendingCount.value(key) >= MaxPendingPerStation)
        return refuse(QStringLiteral("%1 commands for this station are still waiting")
                          .arg(MaxPendingPerStation));

    m_controller->AddTerminalLine(
        QStringLiteral("MQTT: switch Y%1 of station %2 to %3").arg(output).arg(key).arg(int(value)),
        tkInfo);
    TCommandRequest request;
    request.station = id;
    request.action = TCommandAction::SwitchOutput;
    request.output = output;
    request.value = value;
    request.origin = TCommandOrigin::Mqtt;
    // pending lives only for this call; m_requesting points at it while Request runs so the
    // commandQueued handler can copy it under the new ID, and is cleared afterwards so no later
    // signal reads it.
    const Pending pending{key, output, value};
    m_requesting = &pending;
    m_controller->Request(request);
    m_requesting = nullptr;
}

// Stations not on the broker are never marked. The timer starts on the first mark and keeps
// running, so many replies within one interval give one record per station.
void ControllerBridge::markState(TStationId id) {
    if (!m_stations.contains(id))
        return;
    m_stateDirty.insert(id);
    if (!m_stateTimer->isActive())
        m_stateTimer->start();
}

void ControllerBridge::publishStates() {
    // A tick with nothing marked stops the timer, so it runs one idle interval after the last
    // burst.
    if (m_stateDirty.isEmpty()) {
        m_stateTimer->stop();
        return;
    }
    // The set is emptied before publishing, so marks made meanwhile wait for the next tick.
    const QSet<TStationId> dirty = std::exchange(m_stateDirty, {});
    for (TStationId id : dirty) {
        const auto at = m_stations.constFind(id);
        // Only the connection answering for its key publishes its record.
        if (at != m_stations.cend() && m_idOf.value(at->key) == id)
            m_bridge->stationState(at->key, StateOf(*at));
    }
}

ControllerBridge* StartControllerBridge(TStationController* controller, const MqttOptions& options,
                                        QObject* parent, QString* error) {
    // Options that cannot be turned into bridge options give null without creating an adapter.
    const auto bridgeOptions = MakeBridgeOptions(options, error);
    if (!bridgeOptions)
        return nullptr;
    // The unique_ptr deletes the adapter if start fails; on success the raw pointer goes to the
    // caller, and a given parent also deletes it through Qt's object tree.
    auto adapter = std::make_unique<ControllerBridge>(controller, parent);
    if (!adapter->start(*bridgeOptions, error))
        return nullptr;
    return adapter.release();
}

} // namespace bridge
