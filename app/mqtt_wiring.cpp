/*
 * Owns a controller's MQTT bridge. The options are the stored settings with the command line's
 * values applied over them. Restart builds the bridge from the options and Stop deletes it. The
 * settings dialog stores new options and restarts. m_bridge is a QPointer, so it reads null once
 * the bridge object is gone.
 */
#include "mqtt_wiring.h"

#include "bridge/controller_bridge.h"
#include "controller/station_controller.h"
#include "form_mqtt_settings.h"
#include "terminal/term_kind.h"

TMqttWiring::TMqttWiring(TStationController* controller, const bridge::MqttOptions& commandLine,
                         QObject* parent)
    : QObject(parent), m_controller(controller),
      m_options(bridge::OverrideMqttOptions(LoadMqttSettings(), commandLine)) {}

TMqttWiring::~TMqttWiring() {
    Stop();
}

void TMqttWiring::Stop() {
    if (!m_bridge)
        return;
    // Deleting through the QPointer makes it null, so Running() is false before the signal goes
    // out.
    delete m_bridge.data();
    emit runningChanged(false);
}

bool TMqttWiring::Restart(QString* error) {
    Stop();
    // With no broker URL, or with the controller already gone, the bridge stays off and this still
    // counts as success.
    if (m_options.url.isEmpty() || !m_controller)
        return true;
    QString reason;
    m_bridge = bridge::StartControllerBridge(m_controller, m_options, this, &reason);
    if (!m_bridge) {
        m_controller->AddTerminalLine(reason, tkError);
        if (error)
            *error = reason;
        return false;
    }
    emit runningChanged(true);
    return true;
}

bool TMqttWiring::ShowSettings(QWidget* parent) {
    TfrmMqttSettings dialog(parent);
    dialog.SetOptions(m_options);
    dialog.SetStatus(!m_bridge ? QStringLiteral("The bridge is off.")
                     : m_bridge->bridge().isConnected()
                         ? QStringLiteral("The bridge is connected.")
                         : QStringLiteral("The bridge is waiting for its broker."));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    m_options = dialog.Options();
    StoreMqttSettings(m_options);
    // If the restart fails here, the reason still appears as a terminal error line.
    Restart();
    return true;
}
