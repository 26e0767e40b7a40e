#pragma once

#include "bridge/mqtt_settings.h"
#include "controller/station_controller.h"
#include "web/web_options.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class TMqttRunner;
class TStationHistoryRecorder;
namespace registry {
class StationRegistry;
}
namespace alarms {
class AlarmEngine;
}
namespace web {
class WebServer;
class Metrics;
} // namespace web

// What the front ends ask of what runs beside their station controller.
// The command line gives it (the window adds its stored MQTT settings).
struct TCompositionOptions {
    // The station controller everything else follows.
    TStationControllerSettings Controller;
    // The station history: off, or in HistoryFile (empty: the user's data
    // folder, or the state directory systemd gives a service without HOME),
    // rows kept for HistoryDays days (0 keeps everything).
    // A postgresql:// URL in HistoryFile keeps it in that database instead,
    // with the password from HistoryPasswordFile (or the environment, see
    // history::ReadPostgresPassword).
    bool History = true;
    QString HistoryFile;
    QString HistoryPasswordFile;
    int HistoryDays = 90;
    // The station list (names, request numbers, identities, alarm rules):
    // off, or read from StationsFile (empty: stations.json in the
    // configuration folder, or the state directory systemd gives a service
    // without HOME) and followed as it changes. The alarms follow it.
    bool Stations = true;
    QString StationsFile;
    // The MQTT bridge; without a broker's URL it is off until restarted
    // with one.
    bridge::MqttOptions Mqtt;
    // The web dashboard and API, and the metrics endpoint; off without
    // their addresses.
    web::WebOptions Web;
    // A station on a serial line; empty: none.
    QString SerialDevice;
    int SerialBaud = 19200;
    // How the front end shows that station. Empty: as one more station of
    // the controller whose traffic and notes are the controller's lines
    // (AttachSerialStation). What it returns is the station's lifetime.
    std::function<std::unique_ptr<QObject>(const QString& device, int baud)> SerialStation;
};

// The station controller and everything that follows it, built for either
// front end: the controller first (so that a front end can listen to its
// lines before anything else says something), then the table's entries in
// order (each after what it depends on); destroyed in the reverse order, so
// that the serial line closes while the history and the bridge still
// listen, and the bridge's "offline" and the history's last rows go out
// while the controller still exists. The controller goes last, with this
// object.
class TComposition {
public:
    explicit TComposition(TCompositionOptions options);
    TComposition(const TComposition&) = delete;
    TComposition& operator=(const TComposition&) = delete;
    ~TComposition() { Stop(); }

    // Starts what the options ask for, in order. What cannot work with the
    // options says why in a terminal line; with endAtRefusal the start ends
    // there and returns false (the service), otherwise the rest starts (the
    // window, whose settings page can put it right).
    bool Start(bool endAtRefusal);
    // Destroys what Start made, newest first; the controller stays. Also
    // done on destruction.
    void Stop();

    // Null when off, or when the history file could not be opened.
    TStationHistoryRecorder* History() const { return m_history; }
    // Null when the station list is off; then there are no alarms either.
    registry::StationRegistry* Registry() const { return m_registry; }
    alarms::AlarmEngine* Alarms() const { return m_alarms; }
    // Exists once started, running or not.
    TMqttRunner* Mqtt() const { return m_mqtt; }
    // Null when off.
    web::WebServer* Web() const { return m_web; }
    TStationController& Controller() const { return *m_controller; }
    const TCompositionOptions& Options() const { return m_options; }

private:
    friend struct TCompositionTable;

    TCompositionOptions m_options;
    // Before what follows it, so that it is destroyed after.
    std::unique_ptr<TStationController> m_controller;
    std::vector<std::unique_ptr<QObject>> m_started;
    TStationHistoryRecorder* m_history = nullptr;
    registry::StationRegistry* m_registry = nullptr;
    alarms::AlarmEngine* m_alarms = nullptr;
    TMqttRunner* m_mqtt = nullptr;
    web::WebServer* m_web = nullptr;
};
