#pragma once

#include "controller/command_request.h"
#include "controller/station_snapshot.h"
#include "history/history_postgres.h"
#include "history/history_store.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <cstdint>
#include <vector>

class TStationController;

// Turns what a station controller reports into station history: visits
// (connected, disconnected), input and output changes, operator switches
// with their outcome and failed commands. It follows two things only: the
// controller's stream of station snapshots and its command results. Runs on
// the controller's thread and costs it a few hash look-ups and one queue
// append per stored event; the store's own thread writes the file.
//
// Events are stored under the station key ("<number>_<host>", station_key.h),
// which a connection has only once a valid reply showed the station number. The
// connection is then recorded as connected at the moment it arrived. A
// connection that leaves without ever giving a valid reply is recorded when
// it leaves, under "?_<ip>", with its failed commands, so that a modem whose
// PLC does not answer still leaves a trace.
//
// The first reading of the inputs and of the outputs in a visit is stored
// element by element as the visit's starting levels; later readings store
// only elements that changed. Several connections with the same key (a modem
// that reconnects before its old connection is dropped) make one visit: it
// starts with the first and ends with the last.
//
// Every switch is stored with its outcome and who asked for it (the panel,
// MQTT, the web API, an alarm rule, ...), and a successful one also as the
// output's new level at that moment.
//
// What the rows hold:
//   Connected        time the connection arrived
//   Disconnected     detail empty, "no valid reply", "station number changed"
//                    or "history closed" (the recorder ended first)
//   InputChanged,    element "X0".."Y3", value 0/1
//   OutputChanged
//   OutputSwitched   element "Y0".."Y3", value 1 done / 0 failed, detail
//                    "on"/"off" " by " origin ("panel", "mqtt", "web",
//                    "alarm", "schedule", "terminal"), then " (" user ")"
//                    where the request named one: "on by web (jana)"
//   CommandFailed    element "Yn" for a switch, else empty; detail "<command>:
//                    <reason>": "no reply after N sends", "reply rejected",
//                    "reply with a bad checksum", "error digit N",
//                    "station disconnected", "cancelled before a reply"
// In classic mode a command belongs to the station that answered it; one
// that nobody answered failed for every station.
class TStationHistoryRecorder : public QObject {
    Q_OBJECT

public:
    explicit TStationHistoryRecorder(TStationController* controller, QObject* parent = nullptr);
    ~TStationHistoryRecorder() override;

    // Opens the store and starts recording, taking in the stations already
    // connected. When the file cannot be used (now or later) the store's
    // message becomes an error line of the controller's terminal and
    // polling goes on without history; that is found on the store's writer
    // thread, after this returns. False only when no file is named.
    bool Open(const history::StoreOptions& options);
    // The same in a PostgreSQL database. A database that cannot be reached
    // is no failure: events wait in memory, and the terminal is told when
    // it goes away and comes back.
    bool Open(const history::PostgresOptions& options);
    // Whichever storage was opened: a sink, a query and its counters.
    history::HistoryService& Store() { return *m_store; }

private:
    struct KeyState {
        int connections = 0;
        std::array<std::int8_t, 4> inputs{-1, -1, -1, -1};
        std::array<std::int8_t, 4> outputs{-1, -1, -1, -1};
    };
    struct Visit {
        QString key; // empty until a valid reply showed the number
        QString ip;
        QString address; // "ip:port"
        qint64 connectedAt = 0;
        // Failed commands before the key was known.
        std::vector<history::Event> early;
    };

    // The visit of a station the stream told of; null for one it did not.
    Visit* visitOf(TStationId id);
    // The connection showed (another) station number: ends the visit of the
    // old key, if any, and joins the new one.
    void rekey(Visit& visit, const QString& key);
    void joinKey(Visit& visit, const QString& key, qint64 at);
    void leaveKey(Visit& visit, qint64 at, const QString& detail);
    // Ends the visit; one that never had a key is stored under the unknown key.
    void finish(Visit& visit, qint64 at, const QString& detail);
    void record(Visit& visit, qint64 at, history::EventKind kind, const QString& element = {},
                int value = -1, const QString& detail = {});

    void onChanged(const TStationSnapshot& station);
    void levelsRead(Visit& visit, bool inputs, const std::array<std::int32_t, 4>& values,
                    qint64 at);
    void onResult(const TCommandResult& result);
    void commandOutcome(Visit& visit, const TCommandResult& result, qint64 at);

    // Makes store (a child) the one events go to, dropping the one before.
    void use(history::HistoryService* store);
    // Starts following the controller, once the store is open.
    bool follow();

    QPointer<TStationController> m_controller;
    history::HistoryService* m_store = nullptr;
    history::HistorySink* m_sink = nullptr; // where events go; the store, seen as a sink
    QHash<TStationId, Visit> m_visits;
    QHash<QString, KeyState> m_keys;
};
