#pragma once

#include "bridge/mqtt_settings.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QTimer;

namespace bridge {

struct BridgeOptions {
    BrokerSettings broker;
    QString prefix;          // empty = DefaultPrefix()
    bool readOnly = false;   // refuse every set topic
    bool discovery = false;  // publish home-automation discovery configurations
    QString discoveryPrefix; // empty = DefaultDiscoveryPrefix()
    // One of several nodes on this broker and prefix: its own status topic
    // (<prefix>/nodes/<node>/status) and last will, and it takes commands
    // only for the stations it holds. Empty: the only node (<prefix>/status,
    // commands for every station under the prefix), named after the host.
    QString node;
    // A station away this long loses its discovery configurations; before
    // that it only shows as unavailable, so that a modem that comes back
    // keeps its entities (and whatever the user named them).
    int discoveryForgetMs = 60 * 60 * 1000;
    int maxOutstanding = 1000;  // QoS 1 messages published but not yet acknowledged
    int maxQueuedEvents = 1000; // event messages kept while the broker is slow
};

// The bridge's options from the user's choices: the broker address, the
// credentials from the password file or the environment, the certificate
// authority. Nothing is logged, the password least of all.
std::optional<BridgeOptions> MakeBridgeOptions(const MqttOptions& options, QString* error);

// Carries station data to an MQTT broker and output commands back.
//
// Retained values (inputs, outputs, state) are kept here as the newest value
// per topic and published only when they change; while the broker is away or
// slow nothing piles up in the client library: a topic that changes again
// before it went out is sent once, with its newest value, and the whole state
// is published again after a reconnection. The network runs on a thread of
// the bridge's own that turns the client library's loop; everything the
// callers and the signals see happens on the thread that owns the bridge,
// and nothing here ever waits for the network: a client that is stopped is
// left to its thread, which delivers the last messages (for a bounded time)
// and frees it.
class MqttBridge : public QObject {
    Q_OBJECT
public:
    explicit MqttBridge(QObject* parent = nullptr);
    ~MqttBridge() override;

    // Starts connecting in the background. Returns false with error when the
    // options cannot work (bad TLS files, library refusal); an unreachable
    // broker is not an error here, it is retried.
    bool start(const BridgeOptions& options, QString* error);
    // Marks every station disconnected, hands what is pending and "offline"
    // to the client and returns at once. The client's thread then waits a
    // bounded time for the broker to acknowledge them, disconnects and frees
    // the client; process exit waits for such threads only briefly.
    void stop();

    bool isConnected() const { return m_connected; }
    QString prefix() const { return m_options.prefix; }
    // The name written into every station state this node publishes.
    QString node() const { return m_node; }
    // <prefix>/status, or <prefix>/nodes/<node>/status for one of several nodes.
    QString statusTopic() const;
    // Stations connected here whose retained topics another node, holding a
    // newer connection of the same station, now writes.
    bool yielded(const QString& stationKey) const { return m_yielded.contains(stationKey); }
    QString stationTopic(const QString& stationKey, const QString& leaf) const;

    // Station data from the controller.
    void stationConnected(const QString& key, int stationNumber, const QString& address);
    void stationDisconnected(const QString& key);
    // values: 0/1 per element, -1 = not known yet (not published).
    void elementsRead(const QString& key, QChar type, const std::array<int, 4>& values);
    void stationState(const QString& key, const QJsonObject& state);
    // The outcome of a command that switchRequested asked for.
    void commandFinished(const QString& key, int output, bool value, bool ok,
                         const QString& reason);

    // An alarm of a station, retained at <key>/alarms/<element>; an empty
    // object removes it from the broker.
    void alarmState(const QString& key, const QString& element, const QJsonObject& alarm);
    // The counts of alarms, retained at <prefix>/alarms/summary.
    void alarmSummary(const QJsonObject& summary);
    // The outcome of an acknowledgement that alarmAckRequested asked for.
    void alarmAckFinished(const QString& key, const QString& element, bool ok,
                          const QString& reason);
    // What the station list calls a station and its elements, for the
    // discovery configurations: its name ("" for none) and element labels.
    struct StationDescription {
        QString name;
        QHash<QString, QString> labels;
    };
    void setDescriber(std::function<StationDescription(const QString& key)> describer) {
        m_describe = std::move(describer);
    }
    // Publishes the discovery configurations of every connected station
    // again, after their names or labels changed.
    void refreshDiscovery();
    qint64 publishedCount() const { return m_published; }
    qint64 acknowledgedCount() const;
    qint64 droppedEventCount() const { return m_droppedEvents; }
    // Handed to the client library on this connection and not yet acknowledged.
    int outstandingCount() const;
    bool idle() const { return m_dirty.isEmpty() && m_events.isEmpty() && outstandingCount() == 0; }

signals:
    // A valid command for a connected station; answer with commandFinished.
    void switchRequested(const QString& key, int output, bool value);
    // A line for the operator (terminal); error marks failures and refusals.
    void message(const QString& text, bool error);
    // A live (not retained) "ack" on <key>/alarms/<element>/ack, while the
    // bridge is not read-only; user is what the payload names (may be empty).
    void alarmAckRequested(const QString& key, const QString& element, const QString& user);
    void connectedChanged(bool connected);

private:
    struct Client;
    struct PendingEvent {
        QString topic;
        QByteArray payload;
    };

    void onConnected(int rc, const QString& reason);
    void onDisconnected(int rc);
    // Takes the acknowledgements the network thread has counted.
    void onPublished();
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    void onCommand(const QString& topic, const QByteArray& payload, bool retained);
    void onAlarmAck(const QString& topic, const QByteArray& payload, bool retained);
    // Several nodes: what the broker keeps as a held station's state, from
    // whichever node wrote it last.
    void onStationState(const QString& topic, const QByteArray& payload);
    // Several nodes: the topics a held station's commands and state come on.
    void subscribeStation(const QString& key, bool on);
    // Another node holds a newer connection of the station: its retained
    // topics and commands are left to that node.
    void yieldStation(const QString& key, const QString& node);
    void say(const QString& text, bool error);

    void setRetained(const QString& topic, const QByteArray& payload);
    void queueEvent(const QString& topic, const QByteArray& payload);
    // Sends a retained topic again even though the broker has its value.
    void resend(const QString& topic);
    void refuse(const QString& topic, const QByteArray& payload, const QString& reason);
    void pump(bool ignoreWindow = false);
    bool publishNow(const QString& topic, const QByteArray& payload, bool retain);

    // Discovery: the configurations of each station known to be on the
    // broker (published here or found there), removed when they no longer
    // apply.
    QString discoveryTopic(const QString& key, QChar type, int number) const;
    void publishDiscovery(const QString& key);
    void onDiscoveryConfig(const QString& topic, const QByteArray& payload, bool retained);
    void removeDiscovery(const QString& key);
    void markAbsent(const QString& key);
    void forgetAbsentStations();
    void subscribeDiscovery();

    BridgeOptions m_options;
    std::shared_ptr<Client> m_client;
    quint64 m_generation = 0; // of m_client; callbacks of older clients are ignored
    bool m_connected = false;
    QString m_lastProblem;
    QString m_host; // this machine's name in discovery identifiers
    std::function<StationDescription(const QString& key)> m_describe;
    QString m_node;
    bool m_severalNodes = false;
    // When the connection of each station held here began (ms since the
    // epoch), as its published state says; and those given up to a newer
    // connection on another node.
    QHash<QString, qint64> m_since;
    QSet<QString> m_yielded;

    QHash<QString, QByteArray> m_retained; // newest value of every retained topic
    QHash<QString, QByteArray> m_sent;     // value last handed to the broker per retained topic
    QList<QString> m_dirty;                // retained topics waiting to go out, oldest first
    QSet<QString> m_dirtySet;
    QList<PendingEvent> m_events;
    QHash<QString, int> m_stationNumbers; // connected stations by key
    QHash<QString, std::array<std::array<int, 4>, 2>> m_elements;
    QHash<QString, QSet<QString>> m_configsOf; // discovery topics on the broker per station
    QHash<QString, qint64> m_absentSince;      // stations with configurations, not connected
    // m_absentSince's entries in the order they were made (oldest first);
    // one that no longer matches its station's entry is stale.
    std::deque<std::pair<qint64, QString>> m_absentOrder;
    QTimer* m_forgetTimer = nullptr;
    QTimer* m_sweepTimer = nullptr; // ends the look at the configurations the broker keeps

    // The window of unacknowledged messages, counted from the connection's start.
    void restartWindow();
    qint64 m_handed = 0;
    qint64 m_ackBase = 0;
    qint64 m_ackedBefore = 0; // by clients of earlier starts
    qint64 m_published = 0;
    qint64 m_droppedEvents = 0;
};

} // namespace bridge
