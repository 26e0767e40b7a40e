#pragma once

#include "alarms/alarm_engine.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>

namespace bridge {

class MqttBridge;

// Carries the alarms to the broker and acknowledgements back: every alarm
// retained at <prefix>/stations/<key>/alarms/<element> as JSON (state,
// priority, text, raised, acknowledged, by), the counts at
// <prefix>/alarms/summary, and an "ack" on an alarm's /ack topic as an
// acknowledgement request of origin MQTT. Lives as long as the bridge it
// feeds.
class AlarmBridge : public QObject {
    Q_OBJECT
public:
    AlarmBridge(alarms::AlarmEngine* engine, MqttBridge* bridge, QObject* parent = nullptr);

    static QJsonObject AlarmJson(const alarms::Alarm& alarm);
    static QJsonObject SummaryJson(const alarms::AlarmSummary& summary);

private:
    void publish(const alarms::AlarmEvent& event);
    void onAck(const QString& key, const QString& element, const QString& user);

    QPointer<alarms::AlarmEngine> m_engine;
    QPointer<MqttBridge> m_bridge;
};

} // namespace bridge
