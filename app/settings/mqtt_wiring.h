#pragma once

#include "composition/mqtt_runner.h"

class QWidget;

// The settings page over a running bridge: shows its options; OK stores
// them and restarts the bridge. Returns whether OK was pressed.
bool ShowMqttSettings(TMqttRunner& runner, QWidget* parent);

// A bridge started from the stored settings with the command line's values
// on top, with its settings page. The bridge switches outputs only while
// the controller runs in fleet mode.
class TMqttWiring : public TMqttRunner {
    Q_OBJECT
public:
    TMqttWiring(TStationController* controller, const bridge::MqttOptions& commandLine,
                QObject* parent = nullptr);

    bool ShowSettings(QWidget* parent) { return ShowMqttSettings(*this, parent); }
};
