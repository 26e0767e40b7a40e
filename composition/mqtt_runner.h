#pragma once

#include "alarms/alarm_engine.h"
#include "bridge/controller_bridge.h"

#include <QObject>
#include <QPointer>

class TStationController;
namespace registry {
class StationRegistry;
}

// The MQTT bridge as the front ends run it: started with options, stopped
// and started again with others (the window's settings page). Lines about
// the bridge go to the controller's terminal. Neither stopping nor
// restarting waits for the bridge's network thread.
class TMqttRunner : public QObject {
    Q_OBJECT
public:
    TMqttRunner(TStationController* controller, const bridge::MqttOptions& options,
                QObject* parent = nullptr);
    ~TMqttRunner() override;

    bridge::MqttOptions Options() const { return m_options; }
    // Takes effect with the next Restart.
    void SetOptions(const bridge::MqttOptions& options) { m_options = options; }
    // Stops the bridge and starts it again with Options(); with no broker it
    // stays off. False with the reason (also a terminal line) when the
    // options cannot work.
    bool Restart(QString* error = nullptr);
    // As Restart, but a reason is only handed back, not written as a line.
    bool Start(QString* error);
    void Stop();
    bridge::ControllerBridge* Bridge() const { return m_bridge; }
    // The alarms every bridge started from now on publishes and takes
    // acknowledgements for; null: none.
    void SetAlarms(alarms::AlarmEngine* engine) { m_alarms = engine; }
    // The station list whose names and labels the discovery configurations
    // of every bridge started from now on carry; null: none.
    void SetStations(registry::StationRegistry* stations);
    bool Running() const { return m_bridge != nullptr; }

signals:
    void runningChanged(bool running);

private:
    QPointer<TStationController> m_controller;
    bridge::MqttOptions m_options;
    QPointer<bridge::ControllerBridge> m_bridge;
    QPointer<alarms::AlarmEngine> m_alarms;
    QPointer<registry::StationRegistry> m_stations;
};
