#include "mqtt_runner.h"

#include "bridge/alarm_bridge.h"
#include "controller/station_controller.h"
#include "terminal/term_kind.h"

TMqttRunner::TMqttRunner(TStationController* controller, const bridge::MqttOptions& options,
                         QObject* parent)
    : QObject(parent), m_controller(controller), m_options(options) {}

TMqttRunner::~TMqttRunner() {
    Stop();
}

void TMqttRunner::Stop() {
    if (!m_bridge)
        return;
    delete m_bridge.data();
    emit runningChanged(false);
}

bool TMqttRunner::Start(QString* error) {
    Stop();
    if (m_options.url.isEmpty() || !m_controller)
        return true;
    QString reason;
    m_bridge = bridge::StartControllerBridge(m_controller, m_options, this, &reason);
    if (!m_bridge) {
        if (error)
            *error = reason;
        return false;
    }
    if (m_alarms)
        new bridge::AlarmBridge(m_alarms, &m_bridge->bridge(), m_bridge);
    emit runningChanged(true);
    return true;
}

bool TMqttRunner::Restart(QString* error) {
    QString reason;
    if (Start(&reason))
        return true;
    if (m_controller)
        m_controller->AddTerminalLine(reason, tkError);
    if (error)
        *error = reason;
    return false;
}
