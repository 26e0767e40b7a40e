#include "history/recorder/station_history_recorder.h"

#include "controller/station_controller.h"
#include "controller/station_key.h"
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
    : QObject(parent), m_controller(controller), m_store(new history::HistoryStore(this)),
      m_sink(m_store) {
    // Emitted on the store's writer thread when a write fails: queued here.
    connect(m_store, &history::HistoryStore::error, this, [this](const QString& message) {
        if (!m_controller)
            return;
        // Nothing more can be stored: stop following the controller.
        disconnect(m_controller, nullptr, this, nullptr);
        m_visits.clear();
        m_keys.clear();
        m_controller->AddTerminalLine(message, tkError);
    });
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
    if (!m_controller || !m_store->open(options))
        return false;
    TStationController* c = m_controller;
    connect(c, &TStationController::stationAdded, this, &TStationHistoryRecorder::onAdded);
    connect(c, &TStationController::stationRemoved, this, &TStationHistoryRecorder::onRemoved);
    connect(c, &TStationController::inputsRead, this, &TStationHistoryRecorder::onInputsRead);
    connect(c, &TStationController::outputsRead, this, &TStationHistoryRecorder::onOutputsRead);
    connect(c, &TStationController::commandResult, this, &TStationHistoryRecorder::onResult);
    for (TStationLink* link : c->Stations())
        onAdded(link);
    return true;
}

// --- Visits ----------------------------------------------------------------------

TStationHistoryRecorder::Visit* TStationHistoryRecorder::visitOf(TStationLink* link) {
    auto it = m_visits.find(link);
    if (it == m_visits.end()) {
        if (!link->Listed())
            return nullptr;
        Visit visit;
        visit.ip = link->Address;
        visit.address = link->AddressText();
        visit.connectedAt = link->ConnectedSince();
        it = m_visits.insert(link, std::move(visit));
    }
    Visit& visit = *it;
    const int number = link->StationNumber();
    if (number >= 0 && number != visit.number) {
        // A connection that answers as another station ends one visit and
        // starts the other.
        qint64 at = visit.connectedAt;
        if (!visit.key.isEmpty()) {
            at = wallNow();
            leaveKey(visit, at, QStringLiteral("station number changed"));
        }
        visit.number = number;
        joinKey(visit, link->StationKey(), at);
    }
    return &visit;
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

// --- Controller signals ------------------------------------------------------------

void TStationHistoryRecorder::onAdded(TStationLink* link) {
    if (link)
        visitOf(link);
}

void TStationHistoryRecorder::onRemoved(TStationLink* link) {
    const auto it = m_visits.find(link);
    if (it == m_visits.end())
        return;
    // A reply judged just before the removal may still name the station.
    visitOf(link);
    finish(*it, wallNow(), {});
    m_visits.erase(it);
}

void TStationHistoryRecorder::onInputsRead(TStationLink* link) {
    Visit* visit = link ? visitOf(link) : nullptr;
    if (!visit || visit->key.isEmpty())
        return;
    KeyState& state = m_keys[visit->key];
    // Unknown levels (-1) at the start of a visit make the first reading a
    // full set of starting values.
    for (int i = 0; i < 4; ++i) {
        const std::int8_t value = link->Inputs()[std::size_t(i)] ? 1 : 0;
        if (state.inputs[std::size_t(i)] != value) {
            state.inputs[std::size_t(i)] = value;
            record(*visit, link->InputsReadAt(), EventKind::InputChanged, inputName(i), value);
        }
    }
}

void TStationHistoryRecorder::onOutputsRead(TStationLink* link) {
    Visit* visit = link ? visitOf(link) : nullptr;
    if (!visit || visit->key.isEmpty())
        return;
    KeyState& state = m_keys[visit->key];
    for (int i = 0; i < 4; ++i) {
        const std::int8_t value = link->Outputs()[std::size_t(i)] ? 1 : 0;
        if (state.outputs[std::size_t(i)] != value) {
            state.outputs[std::size_t(i)] = value;
            record(*visit, link->OutputsReadAt(), EventKind::OutputChanged, outputName(i), value);
        }
    }
}

void TStationHistoryRecorder::onResult(const TCommandResult& result) {
    if (!m_controller)
        return;
    const qint64 now = wallNow();
    if (result.request.station) {
        if (TStationLink* station = m_controller->StationById(result.request.station))
            commandOutcome(station, result, now);
        return;
    }
    // A classic command went to every station: the one that answered owns
    // its outcome; when nobody answered it failed for all of them.
    if (TStationLink* answering = m_controller->StationById(result.answeredBy))
        commandOutcome(answering, result, now);
    else if (!result.ok)
        for (TStationLink* link : m_controller->Stations())
            commandOutcome(link, result, now);
}

namespace {

QString commandName(TCommandAction action) {
    switch (action) {
    case TCommandAction::ReadInputs:
        return QStringLiteral("InGet");
    case TCommandAction::ReadOutputs:
        return QStringLiteral("OutGet");
    case TCommandAction::SwitchOutput:
        return QStringLiteral("OutSet");
    }
    return {};
}

QString failureReason(const TStationLink& link, const TCommandResult& result) {
    if (!link.Listed())
        return QStringLiteral("station disconnected");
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

void TStationHistoryRecorder::commandOutcome(TStationLink* link, const TCommandResult& result,
                                             qint64 at) {
    Visit* visit = visitOf(link);
    if (!visit)
        return;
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
            record(*visit, at, EventKind::OutputSwitched, element, result.ok ? 1 : 0, detail);
            if (result.ok && !visit->key.isEmpty()) {
                KeyState& state = m_keys[visit->key];
                const std::int8_t value = request.value ? 1 : 0;
                if (state.outputs[std::size_t(n)] != value) {
                    state.outputs[std::size_t(n)] = value;
                    record(*visit, at, EventKind::OutputChanged, element, value);
                }
            }
        }
    }
    if (!result.ok)
        record(*visit, at, EventKind::CommandFailed, element, -1,
               commandName(request.action) + QStringLiteral(": ") + failureReason(*link, result));
}
