#pragma once

#include "controller/station_snapshot.h"
#include "stations_model.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

class TStationController;
class TStationLink;

// Keeps a TStationsModel in step with a station controller's stream of
// station snapshots: a row appears when a station joins and goes when it
// leaves. The stream changes far more often than a table can repaint, so
// the newest snapshot of each station is kept and handed to the model once
// per UpdateIntervalMs; the model then announces the rows whose values
// really changed.
class TStationsFeeder : public QObject {
    Q_OBJECT
public:
    TStationsFeeder(TStationController* controller, TStationsModel* model,
                    QObject* parent = nullptr);

    // What the table shows of one station connection.
    static TStationRowValues RowValues(const TStationSnapshot& snapshot);

    // The link shown in the row of this connection, null when it has gone.
    TStationLink* link(TStationId id) const;

    // Hands the newest snapshots to the model and has it announce them now.
    void syncNow();

private:
    void onChanged(const TStationSnapshot& snapshot);
    void add(const TStationSnapshot& snapshot);
    void remove(TStationId id);

    TStationController* m_controller;
    TStationsModel* m_model;
    QSet<TStationId> m_shown;
    // The newest snapshot of each station that changed since the last sync.
    QHash<TStationId, TStationSnapshot> m_pending;
    QTimer m_sync;
};
