/*
 * Builds the MQTT runner from the stored settings with the command-line options laid over them,
 * and runs the modal settings page for it. The page opens with the runner's options and a status
 * read from the bridge. On OK, the chosen options, with the node name kept from the runner, are
 * set, stored, and followed by a restart.
 */
#include "mqtt_wiring.h"

#include "form_mqtt_settings.h"

TMqttWiring::TMqttWiring(TStationController* controller, const bridge::MqttOptions& commandLine,
                         QObject* parent)
    : TMqttRunner(controller, bridge::OverrideMqttOptions(LoadMqttSettings(), commandLine),
                  parent) {}

bool ShowMqttSettings(TMqttRunner& runner, QWidget* parent) {
    TfrmMqttSettings dialog(parent);
    dialog.SetOptions(runner.Options());
    const bridge::ControllerBridge* running = runner.Bridge();
    dialog.SetStatus(!running ? TfrmMqttSettings::tr("The bridge is off.")
                     : running->bridge().isConnected()
                         ? TfrmMqttSettings::tr("The bridge is connected.")
                         : TfrmMqttSettings::tr("The bridge is waiting for its broker."));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    bridge::MqttOptions chosen = dialog.Options();
    // The node name comes from the command line only; the page keeps it.
    chosen.node = runner.Options().node;
    runner.SetOptions(chosen);
    StoreMqttSettings(runner.Options());
    runner.Restart();
    return true;
}
