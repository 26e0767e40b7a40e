#pragma once

#include "command_cycle.h"
#include "command_request.h"
#include "station_link.h"
#include "station_profile.h"
#include "station_snapshot.h"
#include "terminal/term_kind.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QTimer;
class VLumTcp;
class VLumTcpClient;
class VLumCommunicationComponent;
namespace toolkit {
class Timer;
}

struct TStationControllerSettings {
    int ServerPort = 5700;
    // Where to listen: every address, IPv4 and IPv6, unless one is given.
    QHostAddress ListenAddress{QHostAddress::Any};
    int ReplyTimeoutMs = TCommandCycle::ReplyTimeoutMs;
    bool Fleet = false;
    // A connection that sends this many bytes without one reply to a
    // request of its own is closed; 0 never closes one.
    qint64 JunkLimit = 256 * 1024;
    // A connection that leaves this many sent bytes untaken is closed; 0
    // lets them pile up.
    qint64 MaxPendingOutput = 64 * 1024;
    // A station may name itself in the first bytes it sends, before any
    // frame (a modem's "ID:4711\r\n"): what this expression matches there
    // is taken out of its data, and its first capture (or all of it) is the
    // station's identity and key ("id:4711"). Empty: no greeting is looked for.
    QString Greeting;
    // How long and how many bytes a greeting is waited for; what came
    // meanwhile is then read as frames.
    int GreetingTimeoutMs = 10000;
    int MaxGreetingBytes = 256;
    // Stations reach the port through balancers that put a PROXY header
    // (version 1 or 2) before the station's bytes: a connection is taken
    // only from an address in TrustedProxies and is known by the source
    // its header gives. One without a valid header within
    // ProxyHeaderTimeoutMs is closed.
    bool ProxyProtocol = false;
    std::vector<std::pair<QHostAddress, int>> TrustedProxies;
    int ProxyHeaderTimeoutMs = 5000;
    // SO_REUSEPORT on the listening socket: several processes on one host
    // share the station port, and the system spreads connections over them.
    bool ReusePort = false;
};

// The station logic without a display: listens for PLC stations, keeps a
// link record for each, runs the command queue and the actualization
// schedule, and reports through signals. A front end (window or service)
// renders what it reports and hands in what its operator asks for.
//
// Classic mode: one command cycle for all stations. Each request goes to
// every station (and to the outgoing channel); the first valid reply from a
// station the request went to answers it. One countdown, on tmrIndicator.
//
// Fleet mode: every station has its own cycle and countdown; requests and
// switched outputs go only to the station they are for.
//
// In both modes a station that may still answer earlier requests (a slow
// link answers a request after its resend went out) gets a new request only
// once those replies came or their window passed: a classic request reaches
// it later than the others, a fleet command waits to begin. The reads are
// answered in one shape, so a late reply would otherwise pass for the next.
//
// Signals carrying a TStationLink* give nullptr for what belongs to no
// station (classic cycle, server state). Pointers to links and commands are
// valid only during the emission.
class TStationController : public QObject, private TCommandCycleHost {
    Q_OBJECT

public:
    static constexpr std::array<int, 7> ActualizationDelays{1, 5, 10, 20, 30, 60, 120};

    explicit TStationController(const TStationControllerSettings& settings = {},
                                QObject* parent = nullptr);
    ~TStationController() override;

    VLumTcp* Tcp() const { return m_tcp; }
    bool Fleet() const { return m_fleet; }
    // Switching mode drops every queued command of the old mode (failing
    // it) and starts the new mode's schedule for the connected stations.
    void SetFleet(bool fleet);
    int ReplyTimeoutMs() const { return m_settings.ReplyTimeoutMs; }
    // A value not confirmed for this long is stale: one actualization period
    // and every send of a command that goes unanswered.
    qint64 StaleAfterMs() const {
        return qint64(delayMs()) + qint64(TCommandCycle::MaxSends) * ReplyTimeoutMs();
    }

    // Index into ActualizationDelays.
    int DelayIndex() const { return m_delayIndex; }
    void SetDelayIndex(int index);

    // Starts listening on the configured port and the classic cycle.
    bool Start();
    // Why the station port cannot be listened on at address as the server
    // listens (addresses reused; every address on one dual-stack socket
    // for QHostAddress::Any), in words; empty when it can.
    // With reusePort the port is tried as a listener that shares it would.
    static QString ListenProblem(int port, const QHostAddress& address = QHostAddress::Any,
                                 bool reusePort = false);
    // "TCP server on port N FAILED." and, where it can be told, why.
    static QString ListenFailedText(int port, const QHostAddress& address = QHostAddress::Any,
                                    bool reusePort = false);
    // Closes every station and stops listening.
    void Stop();

    // Stations in order of arrival.
    std::vector<TStationLink*> Stations() const;
    int StationCount() const;

    // Queues a command: in classic mode for every station (the request's
    // station is ignored), in fleet mode for that station only (it fails at
    // once when the station is gone). commandQueued is emitted with the ID
    // before the command runs, and commandResult when it ends, which may be
    // before this returns.
    TCommandId Request(const TCommandRequest& request);
    // Reads inputs and outputs now: classic mode for all, fleet mode for one.
    void Actualize(TStationLink* station, TCommandOrigin origin = TCommandOrigin::Schedule);
    // What is known of a station now, with no change marked.
    TStationSnapshot Snapshot(const TStationLink& link) const;
    // The listed or leaving connection with this ID, null when gone.
    TStationLink* StationById(TStationId id) const { return m_byId.value(id); }
    // Where the station list is looked up: asked when a station connects and
    // when its greeting names it. RefreshProfiles asks again for every
    // station (the list changed); a changed profile is a Profile change in
    // the stream, and its requests carry the new number from then on.
    void SetProfileSource(TStationProfileSource source);
    void RefreshProfiles();
    // A new greeting expression (empty: none), for connections made from now
    // on. False, and the old one stays, when it is not a valid expression.
    bool SetGreeting(const QString& pattern, QString* error = nullptr);
    // Connections closed for their PROXY header: not from a trusted proxy,
    // a broken header, none, or none in time.
    quint64 ProxyRejected() const { return m_proxyRejected; }
    // Bytes typed by the operator: to the outgoing channel and every station.
    void SendText(const char* data, int count);

    // A station on a line of its own (a serial port): the front end opens
    // the line, hands in what it receives and says when it opens and closes;
    // the controller sends to it through send. The controller owns the
    // record; while the line is open it is one of Stations().
    TStationLink* AddLineStation(const QString& device, std::function<bool(const char*, int)> send);
    void LineStationChanged(TStationLink* station, bool open);
    void LineStationReceived(TStationLink* station, const char* data, int count);

    // The classic cycle and its timers.
    const TCommandCycle& Cycle() const { return m_cycle; }
    toolkit::Timer* tmrCmd = nullptr;
    toolkit::Timer* tmrIndicator = nullptr;

    // The fleet station whose countdown is reported through countdown().
    void SetWatchedStation(TStationLink* station) { m_watched = station; }
    // Percent of the delay still to run for a fleet station (100 when none runs).
    int RemainingPercent(const TStationLink* station) const;

    // A terminal line from a part beside the controller (the station
    // history, the MQTT bridge), shown by the front ends like the
    // controller's own; station null for lines of no station.
    void AddTerminalLine(const QString& text, int kind, TStationLink* station = nullptr) {
        emit terminalText(station, text, kind);
    }

signals:
    void terminalText(TStationLink* station, const QString& text, int kind);
    void terminalData(TStationLink* station, const char* data, int count, int kind);
    // A station joined (after its first actualization was queued) or left.
    void stationAdded(TStationLink* station);
    void stationRemoved(TStationLink* station);
    // The number of stations, after the terminal line about the change.
    void stationCountChanged(int count);
    // An actualization is about to queue its commands.
    void actualizationStarting(TStationLink* station);
    // A command is about to be queued (a front end may lock its controls),
    // and how it ended, matched by its ID.
    void commandQueued(TStationLink* station, const TCommandRequest& request, TCommandId id);
    void commandResult(const TCommandResult& result);
    // The one stream of station state: for every station that changed, one
    // snapshot per event-loop turn, in the order the stations first changed
    // in that turn. Connect across threads with a queued connection.
    void stationChanged(const TStationSnapshot& snapshot);
    void queueCountChanged(TStationLink* station, int count);
    // Percent of the delay still to run before the next actualization.
    void countdown(TStationLink* station, int percent);
    void countdownStarted(TStationLink* station);
    void countdownStopped(TStationLink* station);

private:
    friend class TStationLink;

    // TCommandCycleHost, for the classic cycle.
    int ClientCount() const override;
    void AddText(const QString& text, int kind) override;
    bool WantsText() const override;
    void connectNotify(const QMetaMethod& signal) override;
    void SendRequest(const QByteArray& request) override;
    void RestartReplyTimer() override;
    void ShowQueueCount(int count) override;
    void onCommandDone(TCmd& cmd) override;
    bool AwaitingOtherReplies() const override;
    bool ReadyForNext() override;

    void onStateChange(std::uint8_t state);
    void onError(VLumTcpClient* client, const QString& desc);
    void onCreateClient(VLumTcpClient*& client, bool asClient);
    void onClientChange(VLumTcpClient* client, int op);
    void onReceive(QObject* channel, const void* buffer, std::uint16_t count);
    void onFrame(TStationLink* link, const QByteArray& frame);
    // Holds a new connection's first bytes while its greeting may come; the
    // bytes that are not the greeting come back for the collector.
    QByteArray takeGreeting(TStationLink* link, const char* bytes, int count);
    // Feeds received bytes to the link's frame collector.
    void collect(TStationLink* link, const char* bytes, qsizetype count);
    // The wait for link's greeting is over: its first actualization, if it waited.
    void greetingDone(TStationLink* link);
    // Nothing completed a greeting in time: what was held is read as frames.
    void greetingTimedOut(TStationLink* link);
    void applyProfile(TStationLink* link);
    // A connection through a balancer: holds its first bytes until the
    // PROXY header is read, then it joins under its source address.
    void takeProxyHeader(TStationLink* link, const char* bytes, int count);
    void rejectProxied(TStationLink* link, const QString& reason);
    bool trustedProxy(const QString& address) const;
    // A station came (its first actualization is queued) or went.
    void stationJoined(TStationLink* link);
    void stationLeft(TStationLink* link);
    // Every station, guarded: a failed send removes its station at once.
    std::vector<QPointer<TStationLink>> snapshot() const;

    bool sendTo(TStationLink* link, const char* data, int count);
    // The cycle that serves link in the current mode.
    TCommandCycle& cycleOf(TStationLink* link) { return m_fleet ? link->m_cycle : m_cycle; }
    // True when link may be sent a request of command seq now; otherwise
    // its wake-up is set for when the replies it owes are past their window.
    bool clearFor(TStationLink* link, std::uint32_t seq);
    // link owes no more replies to earlier requests: it gets what it was
    // held back from.
    void linkCleared(TStationLink* link);
    // Runs a classic cycle held for busy stations once the event loop is
    // back, after stations came or went.
    void resumeClassicLater();
    // Closes a station that misbehaves, saying why; the component reports
    // the removal as usual.
    void closeConnection(TStationLink* link, const QString& reason);
    void commandDone(TStationLink* station, TCmd& cmd);
    void emitResult(TStationLink* station, TCmd& cmd);
    // The request a command was made from, kept with its station (fleet
    // mode) or here (classic commands) until its result goes out.
    void keepRequest(TStationLink* station, TCommandId id, const TCommandRequest& request);
    TCommandRequest takeRequest(TStationLink* station, TCommandId id);
    // Notes a change of link for the stream; sent when the event loop is back.
    void markChanged(TStationLink* link, std::uint32_t what);
    void flushChanges();
    TCommandId enqueue(TStationLink* station, TCommandRequest request);
    void recordOutcome(TStationLink* link, TCmd& cmd);
    void indicatorTick();
    void startCountdown(TStationLink* station);

    // The fleet schedule: one timer for all deadlines.
    quint64 now64();
    void schedule(TStationLink* link, quint64& slot, quint64 due);
    void unschedule(TStationLink* link, quint64& slot);
    // Deadlines that every station gets one after another with the same
    // length, kept apart from the rest: as the clock does not go back, they
    // come in time order, and adding one is a push at the back. One that is
    // cleared is not erased: it no longer matches its station's slot, and is
    // dropped when it reaches the front (or when they are compacted).
    struct Wait {
        quint64 due;
        TStationId station;
    };
    struct WaitQueue {
        explicit WaitQueue(quint64 TStationLink::*s) : slot(s) {}
        quint64 TStationLink::*slot;
        std::deque<Wait> waits;
    };
    void push(WaitQueue& queue, TStationLink* link, quint64 due);
    // The station whose wait comes first, after dropping the waits cleared
    // since or of stations gone; nullptr when none.
    TStationLink* firstWaiter(WaitQueue& queue);
    void scheduleReply(TStationLink* link, quint64 due) { push(m_replyWaits, link, due); }
    void unscheduleReply(TStationLink* link) { link->m_replyDue = 0; }
    void scheduleActualization(TStationLink* link, quint64 due) { push(m_actualizeWaits, link, due); }
    void unscheduleActualization(TStationLink* link) { link->m_actualizeDue = 0; }
    void armScheduler();
    void runScheduler();
    quint64 delayMs() const;
    void failQueued();

    TStationControllerSettings m_settings;
    TStationProfileSource m_profiles;
    QRegularExpression m_greeting;
    VLumTcp* m_tcp = nullptr;
    TCommandCycle m_cycle;
    TReplyCollector m_mainCollector;
    std::vector<std::unique_ptr<TStationLink>> m_lines;
    QTimer* m_scheduler = nullptr;
    // The deadlines of greetings, PROXY headers and owed replies.
    std::set<std::pair<quint64, TStationLink*>> m_deadlines;
    // Every request adds a reply deadline and almost every one is answered
    // within milliseconds; every actualization adds the next one.
    WaitQueue m_replyWaits{&TStationLink::m_replyDue};
    WaitQueue m_actualizeWaits{&TStationLink::m_actualizeDue};
    // When the scheduler's timer is set to go off for; the largest value
    // while it is stopped.
    quint64 m_armedFor = std::numeric_limits<quint64>::max();
    // Somebody connected to terminalText, to stationChanged.
    std::atomic<bool> m_textWanted{false};
    std::atomic<bool> m_changesWanted{false};
    TStationLink* m_watched = nullptr;
    // The connection whose frame is being judged, and whether it answered.
    // Set only while the frame is judged, when the link cannot go away.
    TStationLink* m_answering = nullptr;
    // The station number of the frame being judged, -1 when unreadable.
    int m_answeringNumber = -1;
    bool m_frameAccepted = false;
    std::uint32_t m_lastTick = 0;
    quint64 m_now = 1;
    std::uint32_t m_delayStart = 0;
    int m_delayIndex = 3;
    bool m_fleet = false;
    bool m_destroying = false;
    // What each queued classic command was asked for, by ID (see keepRequest).
    QHash<TCommandId, TCommandRequest> m_requests;
    TCommandId m_lastCommandId = 0;
    QHash<TStationId, TStationLink*> m_byId;
    // Snapshots waiting for the end of the event-loop turn, and where each
    // station's is.
    struct PendingChange {
        TStationId id;
        std::uint32_t changed;
        // Taken when the station left: its record may be gone at the flush.
        std::optional<TStationSnapshot> last;
    };
    std::vector<PendingChange> m_changes;
    QHash<TStationId, std::size_t> m_changeAt;
    std::uint64_t m_lastSnapshot = 0;
    bool m_flushQueued = false;
    TStationId m_lastStationId = 0;
    quint64 m_proxyRejected = 0;
    // Connections still waiting for their PROXY header (not yet stations).
    int m_awaitingProxy = 0;
};
