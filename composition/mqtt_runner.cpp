/*
 * Keeps at most one bridge between the controller and an MQTT broker, built from the stored
 * options by Start and deleted by Stop, by each Start, and by the destructor. The alarm engine and
 * station list set beforehand are attached to each newly built bridge: the alarm bridge as its
 * child, the list as the describer of its stations. runningChanged follows each start and stop.
 */
#include "mqtt_runner.h"

#include "bridge/alarm_bridge.h"
#include "controller/station_controller.h"
#include "registry/station_registry.h"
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
    // Deleting the bridge clears the QPointer, so Running is already false when runningChanged is
    // sent.
    delete m_bridge.data();
    emit runningChanged(false);
}

void TMqttRunner::SetStations(registry::StationRegistry* stations) {
    if (m_stations)
        disconnect(m_stations, nullptr, this, nullptr);
    m_stations = stations;
    if (stations)
        connect(stations, &registry::StationRegistry::changed, this, [this] {
            if (m_bridge)
                m_bridge->bridge().refreshDiscovery();
        });
}

bool TMqttRunner::Start(QString* error) {
    Stop();
    // With no URL or no controller the runner stays off and Start still reports success.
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
    if (m_stations) {
        // The describer keeps its own guarded pointer, so a list destroyed later gives empty
        // descriptions.
        QPointer<registry::StationRegistry> stations = m_stations;
        m_bridge->bridge().setDescriber([stations](const QString& key) {
            bridge::MqttBridge::StationDescription described;
            if (const registry::Entry* e = stations ? stations->FindByKey(key) : nullptr)
                described = {e->name, e->labels};
            return described;
        });
    }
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
