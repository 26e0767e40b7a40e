#pragma once

#include "auth.h"
#include "controller/station_snapshot.h"
#include "web_options.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <memory>
#include <vector>

class QHttpServerResponder;
class QThreadPool;
class QTimer;
class QWebSocket;
class TStationController;
class TStationLink;
namespace history {
class HistoryQuery;
}
namespace alarms {
class AlarmEngine;
struct Alarm;
struct AlarmSummary;
} // namespace alarms
namespace registry {
class StationRegistry;
}

namespace web {

// The dashboard, the JSON API and the live socket, on the controller's
// thread. It keeps no station state of its own: every answer is made from
// the controller's snapshots when it is asked for, and the live socket
// sends the current snapshot of every station the change stream named
// since the last send. Outputs are switched by requests to the controller
// with the logged-in user as their origin.
class WebServer : public QAbstractHttpServer {
    Q_OBJECT

public:
    // How often the live socket sends what changed: at most this many
    // messages per second, each station at most once in each.
    static constexpr int LiveIntervalMs = 250;
    // Traffic lines kept per connected station for its page (kept small:
    // with 10,000 stations they are about 12 MB).
    static constexpr int TrafficLines = 12;
    // Events one history answer holds at most (newest dropped beyond).
    static constexpr int HistoryLimit = 20'000;

    WebServer(TStationController* controller, history::HistoryQuery* history,
              const WebOptions& options, QObject* parent = nullptr);
    ~WebServer() override;

    // Reads the users file and listens; false with the reason when it
    // cannot. On success what is a note for the operator (where it listens,
    // no users yet).
    bool Start(QString* error, QStringList* notes);
    // The station list and its alarms, when the server has them; without
    // them the alarm list is empty and the list cannot be edited.
    void SetStations(registry::StationRegistry* stations, alarms::AlarmEngine* alarms);
    quint16 Port() const { return m_port; }

    // What a station's JSON takes from the station list and the alarms:
    // looked up once per answer, not once per station.
    struct StationExtras {
        QHash<QString, QString> nameByIdentityKey;
        QHash<QString, QString> nameByHost;
        QHash<QString, QJsonArray> alarmsByKey;
    };
    // The station's JSON as the API gives it.
    static QJsonObject StationJson(const TStationSnapshot& s, const StationExtras& extras = {});
    static QJsonObject AlarmJson(const alarms::Alarm& alarm);
    static QJsonObject SummaryJson(const alarms::AlarmSummary& summary);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Call;
    void route(const std::shared_ptr<Call>& call);
    void login(const std::shared_ptr<Call>& call);
    void logout(const std::shared_ptr<Call>& call);
    void me(const std::shared_ptr<Call>& call);
    void stations(const std::shared_ptr<Call>& call);
    void station(const std::shared_ptr<Call>& call, const QString& key, const QString& rest);
    void switchOutput(const std::shared_ptr<Call>& call, TStationLink* link, const QString& output);
    void history(const std::shared_ptr<Call>& call, const QString& key);
    void alarmList(const std::shared_ptr<Call>& call);
    void alarm(const std::shared_ptr<Call>& call, const QString& rest);
    void stationEntry(const std::shared_ptr<Call>& call, const QString& key);
    void editStationEntry(const std::shared_ptr<Call>& call, const QString& key);
    // With onlyKeys, the alarms of those stations only (the live socket's
    // deltas, which name a few stations of many).
    StationExtras extras(const QSet<QString>* onlyKeys = nullptr) const;
    QJsonArray alarmArray() const;
    void asset(const std::shared_ptr<Call>& call, const QString& path);
    // The session of the call, or null after answering 401; with
    // changing, also the CSRF token is checked (403 when wrong).
    const Session* authorise(const std::shared_ptr<Call>& call, Role needed, bool changing);

    TStationLink* linkByKey(const QString& key) const;
    // Follows a station's key in m_idsByKey.
    void indexKey(TStationId id, const QString& key);
    void onCommandResult(const TCommandResult& result);
    void onStationChanged(const TStationSnapshot& snapshot);
    void onTraffic(TStationLink* station, const QString& text);
    void onWebSocket();
    void sendLive();
    void broadcast(const QString& message);

    QPointer<TStationController> m_controller;
    history::HistoryQuery* m_history;
    QPointer<registry::StationRegistry> m_registry;
    QPointer<alarms::AlarmEngine> m_alarms;
    WebOptions m_options;
    bool m_secure = false;
    quint16 m_port = 0;
    UserFile m_users;
    LoginThrottle m_throttle;
    Sessions m_sessions;
    // Password checks run here, two at a time, off the event loop.
    std::unique_ptr<QThreadPool> m_hashing;
    // Switches waiting for their outcome, by command ID.
    QHash<quint64, std::shared_ptr<Call>> m_switching;
    // Results that came while Request() was still running.
    bool m_requesting = false;
    std::vector<TCommandResult> m_early;
    // Live clients and the stations named since the last send.
    struct LiveClient;
    std::vector<std::unique_ptr<LiveClient>> m_live;
    QSet<TStationId> m_dirty;
    QSet<TStationId> m_gone;
    // Alarms ("<key>/<element>") and stations (by key) whose alarms changed
    // since the last send, and whether the counts did.
    QSet<QString> m_dirtyAlarms;
    QSet<QString> m_dirtyAlarmKeys;
    bool m_summaryDirty = false;
    QTimer* m_liveTimer = nullptr;
    QHash<TStationId, QList<QByteArray>> m_traffic;
    // The connections by station key (several when a station reconnects
    // before its old connection is closed), from the station stream.
    QHash<QString, QList<TStationId>> m_idsByKey;
    QHash<TStationId, QString> m_keyOf;
};

} // namespace web
