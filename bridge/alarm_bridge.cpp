/*
 * Carries alarms between the alarm engine and the MQTT bridge in both directions. The constructor
 * connects the engine's alarm and summary signals and the bridge's acknowledgement requests, then
 * at once sends the alarms already standing and the current summary. AlarmJson and SummaryJson
 * build every payload sent. publish forwards each alarm change, and onAck turns a request from the
 * broker into an engine request, then hands the result back to the bridge. Both ends are held as
 * QPointer, so each handler first checks that they still exist.
 */
#include "alarm_bridge.h"

#include "mqtt_bridge.h"

#include <QDateTime>
#include <QTimeZone>

namespace bridge {

namespace {

// Zero means the time was never set, so it becomes JSON null rather than the epoch. Otherwise the
// time is UTC ISO with milliseconds: 1500 gives "1970-01-01T00:00:01.500Z".
QJsonValue timeOf(qint64 ms) {
    if (!ms)
        return QJsonValue::Null;
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(Qt::ISODateWithMs);
}

} // namespace

AlarmBridge::AlarmBridge(alarms::AlarmEngine* engine, MqttBridge* bridge, QObject* parent)
    : QObject(parent), m_engine(engine), m_bridge(bridge) {
    connect(engine, &alarms::AlarmEngine::alarmChanged, this, &AlarmBridge::publish);
    // Either object may be destroyed before this connection is, and a destroyed one leaves its
    // QPointer null.
    connect(engine, &alarms::AlarmEngine::summaryChanged, this, [this] {
        if (m_bridge && m_engine)
            m_bridge->alarmSummary(SummaryJson(m_engine->Summary()));
    });
    connect(bridge, &MqttBridge::alarmAckRequested, this, &AlarmBridge::onAck);
    // What stands already goes out with the bridge's first connection.
    for (const alarms::Alarm& alarm : engine->Alarms())
        if (alarm.state != alarms::AlarmState::Normal || alarm.raisedAt)
            bridge->alarmState(alarm.key, alarm.element, AlarmJson(alarm));
    // The loop before this skips alarms that are Normal and were never raised. The summary goes
    // out even when no alarm stands.
    bridge->alarmSummary(SummaryJson(engine->Summary()));
}

// "by" is null rather than an empty string when nobody is recorded. "station" appears only when it
// is known, and "shelved_until" and "why" only while the alarm is Shelved.
QJsonObject AlarmBridge::AlarmJson(const alarms::Alarm& alarm) {
    QJsonObject out{{QStringLiteral("state"), alarms::StateName(alarm.state)},
                    {QStringLiteral("priority"), alarm.priority},
                    {QStringLiteral("text"), alarm.text},
                    {QStringLiteral("raised"), timeOf(alarm.raisedAt)},
                    {QStringLiteral("acknowledged"), timeOf(alarm.acknowledgedAt)},
                    {QStringLiteral("by"), alarm.by.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                              : QJsonValue(alarm.by)}};
    if (!alarm.station.isEmpty())
        out.insert(QStringLiteral("station"), alarm.station);
    if (alarm.state == alarms::AlarmState::Shelved) {
        out.insert(QStringLiteral("shelved_until"), timeOf(alarm.shelvedUntil));
        out.insert(QStringLiteral("why"), alarm.shelvedWhy);
    }
    return out;
}

// States are keyed by the name of each enum position. Priorities are keyed from 1, so
// standingByPriority[0] becomes "1".
QJsonObject AlarmBridge::SummaryJson(const alarms::AlarmSummary& summary) {
    QJsonObject states;
    for (std::size_t i = 0; i < summary.byState.size(); ++i)
        states.insert(alarms::StateName(alarms::AlarmState(i)), summary.byState[i]);
    QJsonObject priorities;
    for (std::size_t i = 0; i < summary.standingByPriority.size(); ++i)
        priorities.insert(QString::number(i + 1), summary.standingByPriority[i]);
    return {{QStringLiteral("states"), states}, {QStringLiteral("priorities"), priorities}};
}

// A removed alarm is sent as an empty object instead of its fields.
void AlarmBridge::publish(const alarms::AlarmEvent& event) {
    if (!m_bridge)
        return;
    const alarms::Alarm& alarm = event.alarm;
    if (event.kind == alarms::AlarmEvent::Kind::Removed)
        m_bridge->alarmState(alarm.key, alarm.element, {});
    else
        m_bridge->alarmState(alarm.key, alarm.element, AlarmJson(alarm));
}

// Every request gets a reply through alarmAckFinished, whether it is accepted or not. A refusal is
// also emitted as a message, with the key cut to 64 characters and the element to 16.
void AlarmBridge::onAck(const QString& key, const QString& element, const QString& user) {
    if (!m_engine || !m_bridge)
        return;
    alarms::AlarmRequest request;
    request.key = key;
    request.element = element;
    request.origin = TCommandOrigin::Mqtt;
    request.user = user;
    const alarms::AlarmResult result = m_engine->Request(request);
    m_bridge->alarmAckFinished(key, element, result.ok, result.text);
    if (!result.ok)
        emit m_bridge->message(QStringLiteral("MQTT acknowledgement of %1/%2 refused: %3")
                                   .arg(key.left(64), element.left(16), result.text),
                               true);
}

} // namespace bridge
