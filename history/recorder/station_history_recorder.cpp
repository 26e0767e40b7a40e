#include "history/recorder/station_history_recorder.h"

#include "controller/station_controller.h"
#include "controller/station_key.h"
#include "history/history_postgres.h"
#include "terminal/term_kind.h"

#include <QDateTime>

using history::Event;
using history::EventKind;

namespace {

// Failed commands kept for a connection that has not shown its number yet;
// a silent connection fails one command every hundred seconds or so, and a
// trace of its first few is enough.
constexpr std::size_t MaxEarlyEvents = 32;

qint64 wallNow() {
    return QDateTime::currentMSecsSinceEpoch();
}

const QString& inputName(int n) {
    static const std::array<QString, 4> names{QStringLiteral("X0"), QStringLiteral("X1"),
                                              QStringLiteral("X2"), QStringLiteral("X3")};
    return names[std::size_t(n)];
}

const QString& outputName(int n) {
    static const std::array<QString, 4> names{QStringLiteral("Y0"), QStringLiteral("Y1"),
                                              QStringLiteral("Y2"), QStringLiteral("Y3")};
    return names[std::size_t(n)];
}

} // namespace

TStationHistoryRecorder::TStationHistoryRecorder(TStationController* controller, QObject* parent)
    : QObject(parent), m_controller(controller) {
    use(new history::HistoryStore(this));
}

void TStationHistoryRecorder::use(history::HistoryService* store) {
    delete m_store;
    m_store = store;
    m_sink = store;
    // Emitted on the store's threads (and an overflowing buffer's message
    // within record()): queued, so that a line never enters the terminal in
    // the middle of the controller's own signal.
    connect(m_store, &history::HistoryService::error, this, [this](const QString& message) {
        if (!m_controller)
            return;
        // Nothing more can be stored: stop following the controller.
        disconnect(m_controller, nullptr, this, nullptr);
        m_visits.clear();
        m_keys.clear();
        m_controller->AddTerminalLine(message, tkError);
    }, Qt::QueuedConnection);
    // The storage went away or came back: recording goes on either way.
    connect(m_store, &history::HistoryService::notice, this,
            [this](const QString& message, bool isError) {
                if (m_controller)
                    m_controller->AddTerminalLine(message, isError ? tkError : tkInfo);
            }, Qt::QueuedConnection);
}

TStationHistoryRecorder::~TStationHistoryRecorder() {
    // Visits still open end here, so that none stays open for ever in the file.
    const qint64 now = wallNow();
    for (Visit& visit : m_visits)
        finish(visit, now, QStringLiteral("history closed"));
    m_visits.clear();
    // The store, a child, writes what is queued when it is destroyed.
}

bool TStationHistoryRecorder::Open(const history::StoreOptions& options) {
    auto* store = qobject_cast<history::HistoryStore*>(m_store);
    if (!store)
        use(store = new history::HistoryStore(this));
    if (!m_controller || !store->open(options))
        return false;
    return follow();
}

bool TStationHistoryRecorder::Open(const history::PostgresOptions& options) {
    auto* store = new history::PostgresHistory(this);
    use(store);
    if (!m_controller || !store->open(options))
        return false;
    return follow();
}

bool TStationHistoryRecorder::follow() {
    TStationController* c = m_controller;
    connect(c, &TStationController::stationChanged, this, &TStationHistoryRecorder::onChanged);
    connect(c, &TStationController::commandResult, this, &TStationHistoryRecorder::onResult);
    // On the controller's thread the stations already there can be read
    // directly; the stream tells of every change after this.
    for (TStationLink* link : c->Stations()) {
        TStationSnapshot station = c->Snapshot(*link);
        station.changed = TStationSnapshot::Joined | TStationSnapshot::Key |
                          TStationSnapshot::Inputs | TStationSnapshot::Outputs;
        onChanged(station);
    }
    return true;
}

// --- Visits ----------------------------------------------------------------------

TStationHistoryRecorder::Visit* TStationHistoryRecorder::visitOf(TStationId id) {
    const auto it = m_visits.find(id);
    return it == m_visits.end() ? nullptr : &*it;
}

void TStationHistoryRecorder::rekey(Visit& visit, const QString& key) {
    // A connection that answers as another station ends one visit and
    // starts the other; its first key starts when it connected.
    qint64 at = visit.connectedAt;
    if (!visit.key.isEmpty()) {
        at = wallNow();
        leaveKey(visit, at, QStringLiteral("station number changed"));
    }
    joinKey(visit, key, at);
}

void TStationHistoryRecorder::joinKey(Visit& visit, const QString& key, qint64 at) {
    visit.key = key;
    KeyState& state = m_keys[key];
    if (state.connections++ == 0)
        record(visit, at, EventKind::Connected);
    for (Event& e : visit.early) {
        e.station = key;
        m_sink->record(e);
    }
    visit.early.clear();
}

void TStationHistoryRecorder::leaveKey(Visit& visit, qint64 at, const QString& detail) {
    const auto it = m_keys.find(visit.key);
    if (it != m_keys.end() && --it->connections <= 0) {
        record(visit, at, EventKind::Disconnected, {}, -1, detail);
        m_keys.erase(it);
    }
    visit.key.clear();
}

void TStationHistoryRecorder::finish(Visit& visit, qint64 at, const QString& detail) {
    if (visit.key.isEmpty()) {
        joinKey(visit, station_key::Unknown(visit.ip), visit.connectedAt);
        leaveKey(visit, at, QStringLiteral("no valid reply"));
        return;
    }
    leaveKey(visit, at, detail);
}

void TStationHistoryRecorder::record(Visit& visit, qint64 at, EventKind kind,
                                     const QString& element, int value, const QString& detail) {
    Event e{at, visit.key, visit.address, kind, element, value, detail};
    if (!visit.key.isEmpty())
        m_sink->record(e);
    else if (visit.early.size() < MaxEarlyEvents)
        visit.early.push_back(std::move(e));
}

// --- What the controller reports ------------------------------------------------------

void TStationHistoryRecorder::onChanged(const TStationSnapshot& station) {
    auto it = m_visits.find(station.id);
    if (it == m_visits.end()) {
        if (!station.listed && !(station.changed & TStationSnapshot::Left))
            return;
        Visit visit;
        visit.ip = station.host;
        visit.address = station.address;
        visit.connectedAt = station.connectedSince;
        it = m_visits.insert(station.id, std::move(visit));
    }
    Visit& visit = *it;
    if (!station.key.isEmpty() && station.key != visit.key)
        rekey(visit, station.key);
    // A reading judged just before the station left still counts.
    if ((station.changed & TStationSnapshot::Inputs) && station.inputsReadAt)
        levelsRead(visit, true, station.inputs, station.inputsReadAt);
    if ((station.changed & TStationSnapshot::Outputs) && station.outputsReadAt)
        levelsRead(visit, false, station.outputs, station.outputsReadAt);
    if (station.changed & TStationSnapshot::Left) {
        finish(visit, wallNow(), {});
        m_visits.erase(it);
    }
}

void TStationHistoryRecorder::levelsRead(Visit& visit, bool inputs,
                                         const std::array<std::int32_t, 4>& values, qint64 at) {
    if (visit.key.isEmpty())
        return;
    KeyState& state = m_keys[visit.key];
    auto& known = inputs ? state.inputs : state.outputs;
    // Unknown levels (-1) at the start of a visit make the first reading a
    // full set of starting values.
    for (int i = 0; i < 4; ++i) {
        const std::int8_t value = values[std::size_t(i)] ? 1 : 0;
        if (known[std::size_t(i)] != value) {
            known[std::size_t(i)] = value;
            record(visit, at, inputs ? EventKind::InputChanged : EventKind::OutputChanged,
                   inputs ? inputName(i) : outputName(i), value);
        }
    }
}

void TStationHistoryRecorder::onResult(const TCommandResult& result) {
    const qint64 now = wallNow();
    // The reply that decided it may be the first to show the station's
    // number; the snapshot saying so comes after this.
    Visit* answering = visitOf(result.answeredBy);
    if (answering && !result.answeredKey.isEmpty() && result.answeredKey != answering->key)
        rekey(*answering, result.answeredKey);
    if (result.request.station) {
        if (Visit* visit = visitOf(result.request.station))
            commandOutcome(*visit, result, now);
        return;
    }
    // A classic command went to every station: the one that answered owns
    // its outcome; when nobody answered it failed for all of them.
    if (answering)
        commandOutcome(*answering, result, now);
    else if (!result.ok)
        for (Visit& visit : m_visits)
            commandOutcome(visit, result, now);
}

namespace {

QString failureReason(const TCommandResult& result) {
    switch (result.reason) {
    case TCmdFailure::StationLeft:
        return QStringLiteral("station disconnected");
    case TCmdFailure::Refused:
    case TCmdFailure::ModeSwitch:
    case TCmdFailure::None:
        return QStringLiteral("cancelled before a reply");
    default:
        return result.text;
    }
}

} // namespace

void TStationHistoryRecorder::commandOutcome(Visit& visit, const TCommandResult& result,
                                             qint64 at) {
    const TCommandRequest& request = result.request;
    QString element;
    if (request.action == TCommandAction::SwitchOutput) {
        const int n = request.output;
        if (n >= 0 && n < 4) {
            element = outputName(n);
            QString detail =
                (request.value ? QStringLiteral("on by ") : QStringLiteral("off by ")) +
                CommandOriginName(request.origin);
            if (!request.user.isEmpty())
                detail += QStringLiteral(" (") + request.user + u')';
            record(visit, at, EventKind::OutputSwitched, element, result.ok ? 1 : 0, detail);
            if (result.ok && !visit.key.isEmpty()) {
                KeyState& state = m_keys[visit.key];
                const std::int8_t value = request.value ? 1 : 0;
                if (state.outputs[std::size_t(n)] != value) {
                    state.outputs[std::size_t(n)] = value;
                    record(visit, at, EventKind::OutputChanged, element, value);
                }
            }
        }
    }
    if (!result.ok)
        record(visit, at, EventKind::CommandFailed, element, -1,
               CommandActionName(request.action) + QStringLiteral(": ") + failureReason(result));
}
