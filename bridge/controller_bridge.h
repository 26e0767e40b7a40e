#pragma once

#include "bridge/mqtt_bridge.h"
#include "controller/command_request.h"
#include "controller/station_snapshot.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

class QTimer;
class TStationController;

namespace bridge {

// Feeds the MQTT bridge from a station controller and carries the bridge's
// output commands back into it.
//
// It follows the controller's stream of station snapshots: a station
// appears on the broker once a valid reply has shown its number (and with it
// the controller's key, "<number>_<host>"). Inputs and outputs go out as
// they are read or switched; the JSON link record changes with every reply,
// so it is published at most once per state interval per station. An output command becomes a
// request of origin MQTT, the same the window makes for a ticked box, so it runs through the
// controller's queue, terminal lines and signals like any other; its outcome is published when the
// result with its ID comes. Classic mode refuses commands: there one request goes to every station,
// and a command for one station would switch them all.
class ControllerBridge : public QObject {
    Q_OBJECT
public:
    // Commands waiting per station; more are refused so that a flood of set
    // messages cannot grow the station's queue without bound.
    static constexpr int MaxPendingPerStation = 8;
    static constexpr int DefaultStateIntervalMs = 5000;

    explicit ControllerBridge(TStationController* controller, QObject* parent = nullptr);
    ~ControllerBridge() override;

    // Starts the bridge (a new one: what an old one kept belongs to its broker
    // and prefix) and publishes the stations already known.
    bool start(const BridgeOptions& options, QString* error);
    void stop();
    MqttBridge& bridge() { return *m_bridge; }
    const MqttBridge& bridge() const { return *m_bridge; }

    void setStateIntervalMs(int ms);

    // The link record as published on <key>/state.
    static QJsonObject StateOf(const TStationSnapshot& station);

private:
    struct Pending {
        QString key;
        int output;
        bool value;
    };

    void newBridge();
    void onChanged(const TStationSnapshot& station);
    // Publishes the values of a station that changed since what was published.
    void publishValues(const TStationSnapshot& station, const TStationSnapshot* before);
    void forget(TStationId id, const TStationSnapshot& last);
    void onCommandResult(const TCommandResult& result);
    void onSwitchRequested(const QString& key, int output, bool value);
    void markState(TStationId id);
    void publishStates();

    QPointer<TStationController> m_controller;
    MqttBridge* m_bridge = nullptr;
    QTimer* m_stateTimer;
    // The newest snapshot of every connection on the broker (listed, with a key).
    QHash<TStationId, TStationSnapshot> m_stations;
    // The connection that answers for a key: the newest one (a modem that
    // reconnects may leave its old connection half open for a while).
    QHash<QString, TStationId> m_idOf;
    // Every connection on the broker under a key, so that a leaving one
    // finds its successor without looking through the whole fleet.
    QHash<QString, QSet<TStationId>> m_connectionsOf;
    QSet<TStationId> m_stateDirty;
    // Switches asked for over MQTT, by the ID the controller gave them.
    QHash<TCommandId, Pending> m_pending;
    // The switch being handed to the controller: its ID comes with
    // commandQueued, before a command that fails at once has finished.
    const Pending* m_requesting = nullptr;
    QHash<QString, int> m_pendingCount;
};

// A ControllerBridge for controller, started with the user's choices; null
// with the reason when they cannot work (the broker being away is not such a
// reason: it is retried).
ControllerBridge* StartControllerBridge(TStationController* controller, const MqttOptions& options,
                                        QObject* parent, QString* error);

} // namespace bridge
