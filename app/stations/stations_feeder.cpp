/*
 * Feeds a TStationsModel from a station controller. The constructor shows the stations already
 * connected. After that, each stationChanged snapshot does one of three things: it adds a row for
 * a listed station not yet shown, it removes the row of a station that left, or it is kept as the
 * newest pending snapshot of a shown station. A single-shot timer, started by the first pending
 * snapshot, hands all pending snapshots to the model at most once per UpdateIntervalMs and makes
 * the model announce them; syncNow does the same at once. m_shown holds the ids given to the
 * model, and when the controller is destroyed every shown row is removed and link returns null
 * from then on.
 */
#include "stations_feeder.h"

#include "controller/station_controller.h"

TStationsFeeder::TStationsFeeder(TStationController* controller, TStationsModel* model,
                                 QObject* parent)
    : QObject(parent), m_controller(controller), m_model(model) {
    // Single-shot and started only when idle (see onChanged), so a steady stream of snapshots
    // cannot keep postponing the sync; the first change starts the interval and later ones ride
    // along.
    m_sync.setSingleShot(true);
    m_sync.setInterval(TStationsModel::UpdateIntervalMs);
    connect(&m_sync, &QTimer::timeout, this, &TStationsFeeder::syncNow);
    connect(controller, &TStationController::stationChanged, this, &TStationsFeeder::onChanged);
    // A controller closes its stations as it goes, without a last snapshot.
    connect(controller, &QObject::destroyed, this, [this] {
        // Cleared before removing rows, so link returns null and syncNow stops reading the stale
        // time from a controller that is going away.
        m_controller = nullptr;
        m_pending.clear();
        m_sync.stop();
        // Copied first because remove takes each id out of m_shown while the loop runs.
        const QList<TStationId> ids = m_shown.values();
        for (TStationId id : ids)
            remove(id);
    });
    // Read once here and again at every sync, since the controller's value can change.
    m_model->setStaleAfterMs(controller->StaleAfterMs());
    for (TStationLink* link : controller->Stations())
        add(controller->Snapshot(*link));
}

TStationRowValues TStationsFeeder::RowValues(const TStationSnapshot& s) {
    TStationRowValues v;
    v.id = s.id;
    v.station = s.number;
    v.key = s.key;
    v.name = s.name;
    v.address = s.address;
    v.connectedSince = s.connectedSince;
    v.lastReplyAt = s.lastReplyAt;
    v.requests = s.requestsSent;
    v.validReplies = s.validReplies;
    v.timeouts = s.timeouts;
    v.badFrames = s.badFrames;
    v.lastFailure = s.lastFailureShown;
    v.lastFailureAt = s.lastFailureAt;
    v.inputsReadAt = s.inputsReadAt;
    v.outputsReadAt = s.outputsReadAt;
    v.rttLastMs = s.lastRttMs;
    v.rttMaxMs = s.maxRttMs;
    v.rttMeanMs = s.meanRttMs;
    v.bytesIn = s.bytesIn;
    v.bytesOut = s.bytesOut;
    for (std::size_t i = 0; i < 4; ++i) {
        // A value is copied only once it has been read (its read time is non-zero); until then the
        // row keeps its own default instead of showing the snapshot's unread state. The failure
        // flags are copied either way.
        if (s.inputsReadAt != 0)
            v.inputs[i] = s.inputs[i] ? 1 : 0;
        if (s.outputsReadAt != 0)
            v.outputs[i] = s.outputs[i] ? 1 : 0;
        v.inputFailed[i] = s.inputQuality[i] == TValueQuality::Failed;
        v.outputFailed[i] = s.outputQuality[i] == TValueQuality::Failed;
    }
    return v;
}

TStationLink* TStationsFeeder::link(TStationId id) const {
    return m_controller && m_shown.contains(id) ? m_controller->StationById(id) : nullptr;
}

void TStationsFeeder::onChanged(const TStationSnapshot& snapshot) {
    // A station that left loses its row at once, without waiting for the timer.
    if (snapshot.changed & TStationSnapshot::Left) {
        remove(snapshot.id);
        return;
    }
    // A snapshot of an unshown station that is not listed is dropped; a later listed snapshot adds
    // it.
    if (!m_shown.contains(snapshot.id)) {
        if (snapshot.listed)
            add(snapshot);
        return;
    }
    // Replaces any older pending snapshot of the same station, so only the newest reaches the
    // model.
    m_pending.insert(snapshot.id, snapshot);
    if (!m_sync.isActive())
        m_sync.start();
}

void TStationsFeeder::add(const TStationSnapshot& snapshot) {
    // The constructor and the first snapshot can both offer the same station; the second offer
    // does nothing.
    if (m_shown.contains(snapshot.id))
        return;
    m_shown.insert(snapshot.id);
    m_model->updateStation(RowValues(snapshot));
}

void TStationsFeeder::remove(TStationId id) {
    // QSet::remove returns false for an id that is not shown, so a repeated Left for the same id
    // does nothing.
    if (!m_shown.remove(id))
        return;
    // Its pending snapshot is dropped so that no later sync hands values for a removed row to the
    // model.
    m_pending.remove(id);
    m_model->removeStation(id);
}

void TStationsFeeder::syncNow() {
    // Stopped because syncNow can be called directly while the timer runs, which would otherwise
    // sync again with nothing new.
    m_sync.stop();
    // The actualization period can change at any time.
    if (m_controller)
        m_model->setStaleAfterMs(m_controller->StaleAfterMs());
    // Swapped out, so snapshots that arrive while the model is updated collect in a fresh hash for
    // the next sync.
    const QHash<TStationId, TStationSnapshot> pending = std::exchange(m_pending, {});
    for (const TStationSnapshot& snapshot : pending)
        if (m_shown.contains(snapshot.id))
            m_model->updateStation(RowValues(snapshot));
    // Makes the model announce now rather than when its own flush timer fires.
    m_model->flushChanges();
}
