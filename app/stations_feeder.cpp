/*
 * Keeps the table model in step with the controller. Joins and leaves add and remove rows at once.
 * Traffic signals only mark links as touched and start a single-shot timer, and syncNow later
 * reads each marked link through RowValues, then has the model flush. A signal with no station
 * marks every row, except in fleet mode, where it is dropped. After the controller is destroyed,
 * nothing pending is read.
 */
#include "stations_feeder.h"

#include "controller/station_controller.h"

TStationsFeeder::TStationsFeeder(TStationController* controller, TStationsModel* model,
                                 QObject* parent)
    : QObject(parent), m_controller(controller), m_model(model) {
    // Single-shot: the first mark starts it, and marks made while it runs only join the same pass,
    // so each link is read at most once per interval.
    m_sync.setSingleShot(true);
    m_sync.setInterval(TStationsModel::UpdateIntervalMs);
    connect(&m_sync, &QTimer::timeout, this, &TStationsFeeder::syncNow);

    using C = TStationController;
    connect(controller, &C::stationAdded, this, &TStationsFeeder::onAdded);
    connect(controller, &C::stationRemoved, this, &TStationsFeeder::onRemoved);
    // Bytes, requests, timeouts and round trips change with the traffic; the
    // terminal signals are the controller's report of every piece of it. A
    // signal without a station belongs to the classic cycle, which talks to
    // all stations at once.
    const auto onStation = [this](TStationLink* link) {
        if (link)
            touch(link);
        else if (!m_controller->Fleet())
            touchAll();
    };
    connect(controller, &C::terminalData, this,
            [onStation](TStationLink* link, const char*, int, int) { onStation(link); });
    connect(controller, &C::terminalText, this,
            [onStation](TStationLink* link, const QString&, int) { onStation(link); });
    connect(controller, &C::commandFinished, this,
            [onStation](TStationLink* link, TCmd*) { onStation(link); });
    connect(controller, &C::inputsRead, this, onStation);
    connect(controller, &C::outputsRead, this, onStation);
    // The links go with the controller; nothing may be read after that.
    connect(controller, &QObject::destroyed, this, [this] {
        m_controller = nullptr;
        m_touched.clear();
        m_allTouched = false;
        m_sync.stop();
    });

    // Stations that joined before the feeder existed get their rows here; onAdded skips any that a
    // signal has already added.
    for (TStationLink* link : controller->Stations())
        onAdded(link);
}

// Input and output cells are filled only once the link reports a read time, so a row never shows
// bits that were not read yet; otherwise they keep the default that TStationRowValues gives them.
// The address column reuses the row key.
TStationRowValues TStationsFeeder::RowValues(const TStationLink& link, const QString& key) {
    TStationRowValues v;
    const TStationLinkStats& s = link.Stats();
    v.key = key;
    v.station = link.StationNumber();
    v.address = key;
    v.connectedSince = link.ConnectedSince();
    v.lastReplyAt = s.LastReplyAt;
    v.requests = s.RequestsSent;
    v.validReplies = s.ValidReplies;
    v.timeouts = s.Timeouts;
    v.rttLastMs = s.LastRttMs;
    v.rttMaxMs = s.MaxRttMs;
    v.rttMeanMs = s.MeanRttMs;
    v.bytesIn = s.BytesIn;
    v.bytesOut = s.BytesOut;
    for (std::size_t i = 0; i < 4; ++i) {
        if (link.InputsReadAt() != 0)
            v.inputs[i] = link.Inputs()[i] ? 1 : 0;
        if (link.OutputsReadAt() != 0)
            v.outputs[i] = link.Outputs()[i] ? 1 : 0;
    }
    v.inputFailed = link.InputFailed();
    v.outputFailed = link.OutputFailed();
    return v;
}

QString TStationsFeeder::key(const TStationLink* link) const {
    // The hash is keyed by non-const pointers; the cast only serves the lookup.
    return m_keys.value(const_cast<TStationLink*>(link));
}

void TStationsFeeder::onAdded(TStationLink* link) {
    if (m_keys.contains(link))
        return;
    const QString key = link->AddressText();
    m_keys.insert(link, key);
    m_links.insert(key, link);
    // A new row is shown at once rather than waiting for the next timed pass.
    m_model->updateStation(RowValues(*link, key));
}

void TStationsFeeder::onRemoved(TStationLink* link) {
    const auto it = m_keys.constFind(link);
    if (it == m_keys.constEnd())
        return;
    const QString key = *it;
    m_keys.erase(it);
    m_links.remove(key);
    // Dropping a pending mark ensures the next pass never reads a link that has left.
    m_touched.remove(link);
    m_model->removeStation(key);
}

void TStationsFeeder::touch(TStationLink* link) {
    // Once every row is due, single marks add nothing. Links without a row are ignored.
    if (m_allTouched || !m_keys.contains(link))
        return;
    m_touched.insert(link);
    if (!m_sync.isActive())
        m_sync.start();
}

void TStationsFeeder::touchAll() {
    m_allTouched = true;
    // The per-link marks are cleared because the pass over all keys covers them.
    m_touched.clear();
    if (!m_sync.isActive())
        m_sync.start();
}

void TStationsFeeder::update(TStationLink* link) {
    const auto it = m_keys.constFind(link);
    if (it != m_keys.constEnd())
        m_model->updateStation(RowValues(*link, *it));
}

void TStationsFeeder::syncNow() {
    // Stopping the timer makes a direct call count as the pending pass, so no second one follows
    // with nothing to read.
    m_sync.stop();
    if (m_allTouched && m_controller) {
        for (auto it = m_keys.constBegin(); it != m_keys.constEnd(); ++it)
            update(it.key());
    } else {
        for (TStationLink* link : std::as_const(m_touched))
            update(link);
    }
    m_allTouched = false;
    m_touched.clear();
    // Called after all the updates, so the model announces a whole pass at once.
    m_model->flushChanges();
}
