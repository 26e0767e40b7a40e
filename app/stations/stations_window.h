#pragma once

#include "controller/command_request.h"

#include <QDockWidget>
#include <QHash>
#include <QPointer>
#include <QString>
#include <memory>

namespace history {
class HistoryQuery;
}
namespace registry {
class StationRegistry;
}
namespace alarms {
class AlarmEngine;
}

class QAction;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QTableView;
class TStationController;
class TStationLink;
class TStationsFeeder;
class TStationsModel;
class TStationsProxy;
class TStationEditor;
class TTimelineView;

// The stations window: one row per connected station with its figures and
// its elements, sortable by any column and filtered by text. A dock of the
// main window that floats beside it at first; toggleAction() shows and hides
// it from the menu.
class TStationsWindow : public QDockWidget {
    Q_OBJECT
public:
    TStationsWindow(TStationController* controller, QMainWindow* parent);
    ~TStationsWindow() override;

    // Checkable "Stations" action for the main window's menu.
    QAction* toggleAction() const;

    // The station of the current row; null when none is chosen or it left.
    TStationLink* selectedStation() const;
    // Makes the row of this station current (and emits stationSelected).
    void selectStation(const TStationLink* link);

    // The history the timelines ask; null when none is kept, which disables
    // the timeline. It must outlive this window. Timelines open on another
    // history are closed.
    history::HistoryQuery* history() const { return m_history; }
    void setHistory(history::HistoryQuery* history);
    // The same through a reader of its own over a history file that another
    // object writes; empty when none is kept.
    QString historyPath() const { return m_historyPath; }
    void setHistoryPath(const QString& path);
    // Opens (or raises) the timeline of the selected station; null when no
    // station is chosen, its number is not known yet or no history is kept.
    TTimelineView* openTimeline();
    // Opens (or raises) the timeline of a station key ("<number>_<ip>").
    TTimelineView* openTimeline(const QString& stationKey);

    // The station list the names, labels and editor work on, and the alarms
    // that mark their stations' rows; null for either leaves that out.
    void setStationList(registry::StationRegistry* stations, alarms::AlarmEngine* alarms);
    // Opens the station list's entry of the selected station in an editor
    // (a new entry when it has none); null when no station is chosen or
    // there is no list.
    TStationEditor* editStation();

    // The main window put this window back where it was: its first show
    // keeps that place instead of the default one below the main window.
    void keepRestoredPlace() { m_placed = true; }

    TStationsModel* model() const { return m_model; }
    TStationsProxy* proxy() const { return m_proxy; }
    TStationsFeeder* feeder() const { return m_feeder; }
    QTableView* table() const { return tblStations; }
    QLineEdit* filterEdit() const { return edtFilter; }

signals:
    // The current row moved to another station (null: no station).
    void stationSelected(TStationLink* link);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void currentChanged();
    void updateCount();
    void updateTimelineButton();
    void updateEditButton();

    TStationsModel* m_model;
    TStationsProxy* m_proxy;
    TStationsFeeder* m_feeder;
    QLineEdit* edtFilter = nullptr;
    QTableView* tblStations = nullptr;
    QLabel* lblCount = nullptr;
    QPushButton* btnTimeline = nullptr;
    QPushButton* btnEdit = nullptr;
    QPointer<registry::StationRegistry> m_stations;
    history::HistoryQuery* m_history = nullptr;
    std::unique_ptr<history::HistoryQuery> m_ownHistory;
    QString m_historyPath;
    TStationId m_current = 0;
    QHash<QString, QPointer<TTimelineView>> m_timelines;
    bool m_placed = false;
};
