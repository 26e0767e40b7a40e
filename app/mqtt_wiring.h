#pragma once

#include "bridge/controller_bridge.h"

#include <QObject>
#include <QPointer>

class QWidget;
class TStationController;

// The window's MQTT bridge: started from the stored settings with the
// command line's values on top, restarted when the settings page changes
// them. Lines about the bridge go to the controller's terminal. The bridge
// switches outputs only while the controller runs in fleet mode.
class TMqttWiring : public QObject {
    Q_OBJECT
public:
    TMqttWiring(TStationController* controller, const bridge::MqttOptions& commandLine,
                QObject* parent = nullptr);
    ~TMqttWiring() override;

    // What runs: the stored settings with the command line on top until the
    // settings page is confirmed, then what it showed.
    bridge::MqttOptions Options() const { return m_options; }
    // Stops the bridge and starts it again with Options(); with no broker it
    // stays off. False with the reason (also a terminal line) when the
    // options cannot work.
    bool Restart(QString* error = nullptr);
    void Stop();
    bridge::ControllerBridge* Bridge() const { return m_bridge; }
    bool Running() const { return m_bridge != nullptr; }

    // The settings page: shows Options(); OK stores them and restarts.
    // Returns whether OK was pressed.
    bool ShowSettings(QWidget* parent);

signals:
    void runningChanged(bool running);

private:
    QPointer<TStationController> m_controller;
    bridge::MqttOptions m_options;
    QPointer<bridge::ControllerBridge> m_bridge;
};
