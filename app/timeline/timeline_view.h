#pragma once

#include "history/history_event.h"
#include "timeline_data.h"

namespace history {
class HistoryQuery;
}

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

class QChart;
class QComboBox;
class QCategoryAxis;
class QTimer;
class QLabel;
class QPushButton;
class TTimelineChartView;

// The history of one station as a chart: X0..X3 and Y0..Y3 as step lines in
// lanes of their own, connection periods as shaded bands, failed commands as
// red marks. The wheel zooms the time axis around the mouse, dragging pans
// it, a double click shows the whole span again; the CSV export writes the
// events of the range shown. Everything it reads comes through the history's
// asynchronous query, so a large or slow history never holds up the window:
// the chart keeps what it shows until the answer is there.
class TTimelineView : public QWidget {
    Q_OBJECT
public:
    enum Span { LastHour, LastDay, LastWeek };
    static constexpr int FollowIntervalMs = 5000;
    // How far before the span events are read to know the states it starts
    // with: an element that has not changed for this long starts at its
    // first change in the span.
    static constexpr qint64 LookbackMs = 7 * 24 * 3600 * 1000LL;

    // history must outlive the view.
    explicit TTimelineView(history::HistoryQuery* history, QWidget* parent = nullptr);

    history::HistoryQuery* history() const { return m_history; }
    QString station() const { return m_station; }
    // Shows this station's history (the stations the history has are
    // offered in the window's list as well).
    void setStation(const QString& stationKey);
    // What the station list calls a station (empty: nothing) and an element
    // of it ("X0"; empty: nothing): shown beside the key and the lane names.
    struct Names {
        std::function<QString(const QString& key)> station;
        std::function<QString(const QString& key, const QString& element)> element;
    };
    void setNames(Names names);
    Span span() const { return m_span; }
    // The step between time labels for a range of this length: a round
    // time (1 s ... 12 h, days, weeks) giving at most eight steps.
    static qint64 TickStepMs(qint64 lengthMs);
    // The round times in [from, to] at that step, in local time.
    static QList<qint64> RoundTicks(qint64 from, qint64 to);
    // Reloads when the range shown ends now, keeping its length.
    void follow();
    void setSpan(Span span);
    // Asks for the history again up to now; loaded() tells when it is shown.
    void reload();
    // True from reload() until its answer is shown.
    bool isLoading() const { return m_loading; }

    // The time range shown, ms since the epoch; zooming and panning stay
    // within the loaded span.
    qint64 shownFrom() const { return m_shownFrom; }
    qint64 shownTo() const { return m_shownTo; }
    void setShownRange(qint64 from, qint64 to);
    // Zooms by factor (< 1 in) around the time at; pans by ms.
    void zoom(double factor, qint64 at);
    void pan(qint64 ms);

    const timeline::Data& data() const { return m_data; }
    const QList<history::Event>& events() const { return m_events; }
    QString lastError() const { return m_error; }
    // The events of the shown range as CSV, from what is loaded.
    QByteArray shownCsv() const;
    // The shown station's name and labels, for the CSV.
    history::StationNames exportNames() const;
    // Has the history write the events of the shown range into fileName;
    // exported() tells the outcome.
    void exportCsv(const QString& fileName);

    QChart* chart() const;
    // Where "now" comes from (ms since the epoch); tests and demos replace it.
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

signals:
    void shownRangeChanged(qint64 from, qint64 to);
    // The answer to the last reload() is shown (lastError() says if it failed).
    void loaded();
    // The list of stations is filled from the history.
    void stationsListed();
    // error is empty when the file was written.
    void exported(const QString& fileName, const QString& error);

private:
    // The end of the shown range for reading: at the end of the span it
    // takes in events of this very millisecond.
    qint64 shownEnd() const;
    void fillStations(const QStringList& keys);
    // "Pump station North (1_10.20.0.7)", or the key alone.
    QString stationText(const QString& key) const;
    // "X0 Door open", or the element alone.
    QString laneText(int lane) const;
    void startExport(const QString& fileName, bool tellOperator);
    void listStations();
    void rebuildChart();
    void applyRange();
    void placeTimeTicks();
    void exportClicked();
    void updateStatus();

    history::HistoryQuery* m_history;
    QString m_station;
    QStringList m_keys;
    Names m_names;
    quint64 m_request = 0; // the latest reload; older answers are ignored
    bool m_loading = false;
    Span m_span = LastHour;
    std::function<qint64()> m_clock;
    QList<history::Event> m_events;
    timeline::Data m_data;
    QString m_error;
    qint64 m_spanFrom = 0;
    qint64 m_spanTo = 0;
    qint64 m_shownFrom = 0;
    qint64 m_shownTo = 0;

    QComboBox* cboStation = nullptr;
    QComboBox* cboSpan = nullptr;
    QPushButton* btnReload = nullptr;
    QPushButton* btnExport = nullptr;
    QLabel* lblStatus = nullptr;
    TTimelineChartView* m_view = nullptr;
    // Labelled at round times (every 5 min, every hour, ...), not at
    // fractions of the range.
    QCategoryAxis* m_timeAxis = nullptr;
    // While the range shown ends now, new events come into it.
    QTimer* m_follow = nullptr;
};
