#include "bridge/controller_bridge.h"

#include "controller/station_controller.h"
#include "terminal/term_kind.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTimer>

namespace bridge {

namespace {

QJsonValue timeOf(qint64 msecsSinceEpoch) {
    if (msecsSinceEpoch == 0)
        return QJsonValue::Null;
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch).toUTC().toString(Qt::ISODateWithMs);
}

QString bits(const std::array<std::int32_t, 4>& values) {
    QString out;
    for (std::int32_t v : values)
        out += v ? QLatin1Char('1') : QLatin1Char('0');
    return out;
}

QJsonArray flags(const std::array<bool, 4>& values) {
    QJsonArray out;
    for (bool v : values)
        out.append(v);
    return out;
}

} // namespace

ControllerBridge::ControllerBridge(TStationController* controller, QObject* parent)
    : QObject(parent), m_controller(controller), m_stateTimer(new QTimer(this)) {
    newBridge();
    m_stateTimer->setInterval(DefaultStateIntervalMs);
    connect(m_stateTimer, &QTimer::timeout, this, &ControllerBridge::publishStates);
    connect(controller, &TStationController::inputsRead, this,
            [this](TStationLink* link) { onRead(link, QLatin1Char('X')); });
    connect(controller, &TStationController::outputsRead, this,
            [this](TStationLink* link) { onRead(link, QLatin1Char('Y')); });
    connect(controller, &TStationController::stationRemoved, this, &ControllerBridge::onRemoved);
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

void ControllerBridge::newBridge() {
    delete m_bridge;
    m_bridge = new MqttBridge(this);
    connect(m_bridge, &MqttBridge::switchRequested, this, &ControllerBridge::onSwitchRequested);
    connect(m_bridge, &MqttBridge::message, this, [this](const QString& text, bool error) {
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
    stop();
    newBridge();
    m_keyOf.clear();
    m_linkOf.clear();
    m_stateDirty.clear();
    if (!m_bridge->start(options, error))
        return false;
    if (!m_controller)
        return true;
    for (TStationLink* link : m_controller->Stations()) {
        if (keyFor(link).isEmpty())
            continue;
        if (link->InputsReadAt())
            onRead(link, QLatin1Char('X'));
        if (link->OutputsReadAt())
            onRead(link, QLatin1Char('Y'));
    }
    return true;
}

void ControllerBridge::stop() {
    m_stateTimer->stop();
    m_bridge->stop();
}

QJsonObject ControllerBridge::StateOf(const TStationLink& link, bool connected) {
    const TStationLinkStats& s = link.Stats();
    return QJsonObject{
        {QStringLiteral("station"), link.StationNumber()},
        {QStringLiteral("address"), link.Address},
        {QStringLiteral("port"), link.Port},
        {QStringLiteral("connected"), connected},
        {QStringLiteral("connectedSince"), timeOf(link.ConnectedSince())},
        {QStringLiteral("bytesIn"), double(s.BytesIn)},
        {QStringLiteral("bytesOut"), double(s.BytesOut)},
        {QStringLiteral("requestsSent"), double(s.RequestsSent)},
        {QStringLiteral("validReplies"), double(s.ValidReplies)},
        {QStringLiteral("badFrames"), double(s.BadFrames)},
        {QStringLiteral("lateReplies"), double(s.LateReplies)},
        {QStringLiteral("timeouts"), double(s.Timeouts)},
        {QStringLiteral("lastRttMs"), double(s.LastRttMs)},
        {QStringLiteral("meanRttMs"), s.MeanRttMs},
        {QStringLiteral("maxRttMs"), double(s.MaxRttMs)},
        {QStringLiteral("lastReplyAt"), timeOf(s.LastReplyAt)},
        {QStringLiteral("inputs"), bits(link.Inputs())},
        {QStringLiteral("inputsReadAt"), timeOf(link.InputsReadAt())},
        {QStringLiteral("inputsFailed"), flags(link.InputFailed())},
        {QStringLiteral("outputs"), bits(link.Outputs())},
        {QStringLiteral("outputsReadAt"), timeOf(link.OutputsReadAt())},
        {QStringLiteral("outputsFailed"), flags(link.OutputFailed())},
    };
}

QString ControllerBridge::keyFor(TStationLink* link) {
    if (!link || !link->Listed() || link->StationNumber() < 0)
        return {};
    const QString key = link->StationKey();
    const QString known = m_keyOf.value(link);
    if (known == key)
        return key;
    if (!known.isEmpty())
        onRemoved(link); // its replies now carry another station number
    m_keyOf.insert(link, key);
    m_linkOf.insert(key, link);
    m_bridge->stationConnected(key, link->StationNumber(), link->AddressText());
    m_bridge->stationState(key, StateOf(*link));
    return key;
}

void ControllerBridge::onRead(TStationLink* link, QChar type) {
    const QString key = keyFor(link);
    if (key.isEmpty() || m_linkOf.value(key) != link)
        return;
    const auto& read = type == QLatin1Char('X') ? link->Inputs() : link->Outputs();
    std::array<int, 4> values{};
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = read[i] ? 1 : 0;
    m_bridge->elementsRead(key, type, values);
    markState(link);
}

void ControllerBridge::onRemoved(TStationLink* link) {
    m_stateDirty.remove(link);
    const QString key = m_keyOf.take(link);
    if (key.isEmpty() || m_linkOf.value(key) != link)
        return;
    // Another connection of the same station (same number and address)
    // answers for the key from now on.
    for (auto it = m_keyOf.cbegin(); it != m_keyOf.cend(); ++it) {
        if (it.value() == key) {
            m_linkOf.insert(key, it.key());
            markState(it.key());
            return;
        }
    }
    m_linkOf.remove(key);
    m_bridge->stationState(key, StateOf(*link, false));
    m_bridge->stationDisconnected(key);
}

void ControllerBridge::onCommandResult(const TCommandResult& result) {
    const auto pending = m_pending.constFind(result.id);
    if (pending != m_pending.cend()) {
        const Pending p = *pending;
        m_pending.erase(pending);
        if (--m_pendingCount[p.key] <= 0)
            m_pendingCount.remove(p.key);
        m_bridge->commandFinished(p.key, p.output, p.value, result.ok,
                                  result.ok ? QString() : result.text);
    }
    TStationLink* link = m_controller ? m_controller->StationById(result.request.station) : nullptr;
    if (!link || !m_keyOf.contains(link))
        return;
    // A confirmed switch is the output's new state; every reply changes the
    // link record.
    if (result.ok && result.request.action == TCommandAction::SwitchOutput)
        onRead(link, QLatin1Char('Y'));
    else
        markState(link);
}

void ControllerBridge::onSwitchRequested(const QString& key, int output, bool value) {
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
    TStationLink* link = m_linkOf.value(key);
    if (!link || !link->Listed())
        return refuse(QStringLiteral("station %1 is not connected").arg(key));
    if (m_pendingCount.value(key) >= MaxPendingPerStation)
        return refuse(QStringLiteral("%1 commands for this station are still waiting")
                          .arg(MaxPendingPerStation));

    m_controller->AddTerminalLine(
        QStringLiteral("MQTT: switch Y%1 of station %2 to %3").arg(output).arg(key).arg(int(value)),
        tkInfo);
    TCommandRequest request;
    request.station = link->Id();
    request.action = TCommandAction::SwitchOutput;
    request.output = output;
    request.value = value;
    request.origin = TCommandOrigin::Mqtt;
    const Pending pending{key, output, value};
    m_requesting = &pending;
    m_controller->Request(request);
    m_requesting = nullptr;
}

void ControllerBridge::markState(TStationLink* link) {
    if (!m_keyOf.contains(link))
        return;
    m_stateDirty.insert(link);
    if (!m_stateTimer->isActive())
        m_stateTimer->start();
}

void ControllerBridge::publishStates() {
    if (m_stateDirty.isEmpty()) {
        m_stateTimer->stop();
        return;
    }
    const QSet<TStationLink*> dirty = std::exchange(m_stateDirty, {});
    for (TStationLink* link : dirty) {
        const QString key = m_keyOf.value(link);
        if (!key.isEmpty() && m_linkOf.value(key) == link)
            m_bridge->stationState(key, StateOf(*link));
    }
}

ControllerBridge* StartControllerBridge(TStationController* controller, const MqttOptions& options,
                                        QObject* parent, QString* error) {
    const auto bridgeOptions = MakeBridgeOptions(options, error);
    if (!bridgeOptions)
        return nullptr;
    auto adapter = std::make_unique<ControllerBridge>(controller, parent);
    if (!adapter->start(*bridgeOptions, error))
        return nullptr;
    return adapter.release();
}

} // namespace bridge
