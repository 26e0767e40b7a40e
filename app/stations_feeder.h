#pragma once

#include "stations_model.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

class TStationController;
class TStationLink;

// Keeps a TStationsModel in step with a station controller: a row appears
// when a station joins and goes when it leaves. The controller reports
// per-station activity far more often than a table can repaint, so links
// are only marked as touched and read once per UpdateIntervalMs; the model
// then announces the rows whose values really changed.
class TStationsFeeder : public QObject {
    Q_OBJECT
public:
    TStationsFeeder(TStationController* controller, TStationsModel* model,
                    QObject* parent = nullptr);

    // What the table shows of one link; the row key is its "ip:port".
    static TStationRowValues RowValues(const TStationLink& link, const QString& key);

    // The link shown in the row with this key, null when it has gone.
    TStationLink* link(const QString& key) const { return m_links.value(key); }
    // The row key of a link, empty when it is not shown.
    QString key(const TStationLink* link) const;

    // Reads the touched links and has the model announce them now.
    void syncNow();

private:
    void onAdded(TStationLink* link);
    void onRemoved(TStationLink* link);
    void touch(TStationLink* link);
    void touchAll();
    void update(TStationLink* link);

    TStationController* m_controller;
    TStationsModel* m_model;
    QHash<TStationLink*, QString> m_keys;
    QHash<QString, TStationLink*> m_links;
    QSet<TStationLink*> m_touched;
    bool m_allTouched = false;
    QTimer m_sync;
};
