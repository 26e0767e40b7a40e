#pragma once

#include "alarm.h"
#include "controller/command_request.h"
#include "controller/station_snapshot.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <deque>
#include <functional>
#include <vector>

class QTimer;
class TStationController;
namespace registry {
class StationRegistry;
struct Entry;
} // namespace registry

namespace alarms {

// What an operator (or a broker, a web user) asks of an alarm. Like a
// command, it names who asks.
struct AlarmRequest {
    enum class Action : std::uint8_t { Acknowledge, Shelve, Unshelve };
    QString key;
    QString element;
    Action action = Action::Acknowledge;
    TCommandOrigin origin = TCommandOrigin::Panel;
    QString user;
    // For Shelve: how long, and why.
    qint64 shelveForMs = 0;
    QString why;
};

struct AlarmResult {
    bool ok = false;
    // Why not, in words.
    QString text;
};

// One change of one alarm, as the history, the broker and the service's
// output see it.
struct AlarmEvent {
    enum class Kind : std::uint8_t {
        Changed,      // by its condition, its station or the clock
        Acknowledged, // someone acknowledged it
        Shelved,      // someone shelved it
        Unshelved,    // someone took it off the shelf
        Removed,      // its rule is gone from the station list
    };
    Alarm alarm;
    Kind kind = Kind::Changed;
    // Who, for a request: "panel", "mqtt (jana)".
    QString by;
};

// Counts of the alarms in each state and of the standing ones per priority.
struct AlarmSummary {
    std::array<int, 6> byState{};
    std::array<int, 4> standingByPriority{};
    bool operator==(const AlarmSummary&) const = default;
};

// Raises and clears the alarms of every station from the station list's
// rules, following the controller's station stream and command results:
// an element reaching a value, offline (no valid reply for the entry's
// offline_after_s, connected or not), a number of failed commands in a row.
// Element alarms are suppressed while their station is not connected or
// offline. Acknowledging and shelving are requests with an origin and a
// user. Alarms are kept by station key, so that a station that reconnects
// keeps them.
class AlarmEngine : public QObject {
    Q_OBJECT

public:
    // More raised than this within FloodWindowMs is a flood: the list then
    // groups alarms by cause.
    static constexpr int FloodCount = 10;
    static constexpr qint64 FloodWindowMs = 10 * 60 * 1000;

    AlarmEngine(TStationController* controller, registry::StationRegistry* stations,
                QObject* parent = nullptr);
    ~AlarmEngine() override;

    // Replaces the wall clock (ms since the epoch) for tests.
    void SetClock(std::function<qint64()> clock);
    // Looks at the clock: offline conditions, shelving that ran out. Runs
    // every second by itself.
    void Tick();

    AlarmResult Request(const AlarmRequest& request);

    // Every alarm with a rule, most urgent first (priority, then newest).
    std::vector<Alarm> Alarms() const;
    const Alarm* Find(const QString& key, const QString& element) const;
    AlarmSummary Summary() const;
    // More than FloodCount alarms raised within FloodWindowMs.
    bool Flooding() const;
    qint64 Now() const { return m_clock(); }

signals:
    void alarmChanged(const alarms::AlarmEvent& event);
    // The summary changed; once per event-loop turn at the most.
    void summaryChanged();

private:
    struct Station {
        QString host;
        QString identity;
        QString name;
        TStationId id = 0;
        bool connected = false;
        // The last valid reply, or when it was first seen.
        qint64 lastGood = 0;
        // The controller's time of the last valid reply seen.
        qint64 lastReplySeen = 0;
        int failedInRow = 0;
        std::array<std::int32_t, 8> values{};
        std::array<bool, 8> known{};
        // Its rules, from the list.
        int offlineAfterS = 0;
        int offlinePriority = 2;
        int failedCommands = 0;
        int failedCommandsPriority = 3;
        // The time of its entry in m_deadlines, 0 when it has none.
        qint64 scheduled = 0;
    };
    // When a station's offline condition may turn, or a shelving runs out.
    struct Deadline {
        qint64 at;
        QString key;
        QString element; // empty for a station's offline deadline
        bool operator>(const Deadline& other) const { return at > other.at; }
    };

    void onChanged(const TStationSnapshot& snapshot);
    void onResult(const TCommandResult& result);
    void applyRules(const QString& key, Station& station);
    void reloadRules();
    void evaluate(const QString& key, Station& station, qint64 now);
    // Every station, not only those with a deadline that has come.
    void sweep(qint64 now);
    void schedule(const QString& key, Station& station, qint64 now);
    void emitChange(Alarm& alarm, AlarmState before, AlarmEvent::Kind kind, const QString& by = {});
    void summaryLater();

    QPointer<TStationController> m_controller;
    QPointer<registry::StationRegistry> m_registry;
    std::function<qint64()> m_clock;
    QTimer* m_tick;
    QHash<QString, Station> m_stations;
    QHash<TStationId, QString> m_keyOf;
    // By key, then element; rules that no longer exist are dropped.
    QHash<QString, QHash<QString, Alarm>> m_alarms;
    // Element alarm rules by key: element, value.
    QHash<QString, std::vector<std::pair<QString, int>>> m_elementRules;
    std::deque<qint64> m_raised;
    // Min-heaps: the stations' offline deadlines (at most one live entry
    // per station, see Station::scheduled) and the shelvings' ends. A tick
    // looks only at what has come, not at every station.
    std::vector<Deadline> m_deadlines;
    std::vector<Deadline> m_shelfEnds;
    // The latest time the engine has looked at: a clock set back makes the
    // next tick look at every station.
    qint64 m_latest = 0;
    bool m_summaryQueued = false;
};

} // namespace alarms

Q_DECLARE_METATYPE(alarms::AlarmEvent)
