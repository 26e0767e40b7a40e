/*
 * Draws one station's history in a chart widget and lets the operator zoom, pan and export it.
 * reload takes the span up to the injected clock's now and asks the HistoryQuery asynchronously
 * for its events from LookbackMs before the span. When the latest answer arrives, it runs
 * timeline::Build and rebuildChart, which remakes every series and axis. setShownRange keeps the
 * shown range inside the span; zoom, pan and both resets go through it, and applyRange then
 * relabels the time axis and the status line. TTimelineChartView only turns mouse gestures into
 * times for those callbacks, and a timer calls follow to keep a range that ends now current.
 */
#include "timeline_view.h"

#include "history/history_backend.h"

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScatterSeries>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace {

// Lane l of LaneCount sits with X0 at the top; each is LaneHeight tall and
// draws its 0..1 step line between base and base + StepHeight.
constexpr double LaneHeight = 1.5;
// The value axis runs from AxisBottom to AxisTop, with the eight lanes stacked from the bottom and
// one row above them. With LaneHeight 1.5, FailedRow is -0.5 + 12 = 11.5 and AxisTop is 12.5.
constexpr double AxisBottom = -0.5;
constexpr double FailedRow = AxisBottom + LaneHeight * timeline::LaneCount; // failures without lane
constexpr double AxisTop = FailedRow + 1.0;

// The height of a step, less than a lane, so that one lane's "on" is never
// read as the "off" of the lane above.
constexpr double StepHeight = 0.8;
// Centres the step in its lane: (1.5 - 0.8) / 2 = 0.35 above and below it.
constexpr double LaneMargin = (LaneHeight - StepHeight) / 2;

// Lane 0 (X0) is placed highest: laneBottom(0) = -0.5 + 1.5 * 7 = 10, and laneBottom(7) = -0.5.
double laneBottom(int lane) {
    return AxisBottom + LaneHeight * (timeline::LaneCount - 1 - lane);
}
// The chart y of a step's 0; its 1 lies StepHeight higher, so lane 0 draws between 10.35 and
// 11.15.
double laneBase(int lane) {
    return laneBottom(lane) + LaneMargin;
}

// The span's length in ms; a value outside the enum gets a day.
qint64 spanLength(TTimelineView::Span span) {
    switch (span) {
    case TTimelineView::LastHour:
        return 3600 * 1000LL;
    case TTimelineView::LastDay:
        return 24 * 3600 * 1000LL;
    case TTimelineView::LastWeek:
        return 7 * 24 * 3600 * 1000LL;
    }
    return 24 * 3600 * 1000LL;
}

} // namespace

// The chart with mouse zoom and pan on its time axis; the timeline view
// decides what a gesture means.
class TTimelineChartView : public QChartView {
public:
    using QChartView::QChartView;
    // An unset callback leaves its gesture without effect: the wheel returns early and a drag
    // falls through to QChartView.
    std::function<void(double factor, qint64 at)> onZoom;
    std::function<void(qint64 ms)> onPan;
    std::function<void()> onReset;

protected:
    // Maps a widget position through the scene to chart values; x is a time in ms, cut to a whole
    // number.
    qint64 timeAt(const QPointF& pos) const {
        return qint64(chart()->mapToValue(chart()->mapFromScene(mapToScene(pos.toPoint()))).x());
    }
    void wheelEvent(QWheelEvent* e) override {
        // One wheel notch is 120, and smaller deltas round to 0 and are ignored. One notch forward
        // zooms in by 0.8, one notch back zooms out by 1.25, and two notches forward zoom in by
        // 0.64.
        const int steps = e->angleDelta().y() / 120;
        if (steps == 0 || !onZoom)
            return;
        onZoom(std::pow(0.8, steps), timeAt(e->position()));
        e->accept();
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) {
            // Remembers the time under the cursor so that later moves can keep it there.
            m_dragAt = timeAt(e->position());
            m_dragging = true;
            setCursor(Qt::ClosedHandCursor);
            e->accept();
            return;
        }
        QChartView::mousePressEvent(e);
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (m_dragging && onPan) {
            // Keeps the time grabbed under the mouse.
            const qint64 now = timeAt(e->position());
            // The axis has already moved with earlier pans, so now is read against the current
            // range. If the grabbed 10:00 lies under a cursor reading 10:05, the range moves 5 min
            // earlier and 10:00 is back under the cursor.
            onPan(m_dragAt - now);
            e->accept();
            return;
        }
        QChartView::mouseMoveEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        // Only the left button's release ends a drag, matching the press that began it.
        if (m_dragging && e->button() == Qt::LeftButton) {
            m_dragging = false;
            unsetCursor();
            e->accept();
            return;
        }
        QChartView::mouseReleaseEvent(e);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        if (onReset)
            onReset();
        // Accepted even without onReset, so QChartView never sees the double click.
        e->accept();
    }

private:
    qint64 m_dragAt = 0;
    bool m_dragging = false;
};

// Builds the controls and the chart and wires them up. Nothing is read until a station is set, but
// the station list is asked for at the end. The follow timer starts at once and does nothing while
// no station is chosen.
TTimelineView::TTimelineView(history::HistoryQuery* history, QWidget* parent)
    : QWidget(parent), m_history(history) {
    setObjectName(QStringLiteral("TimelineView"));
    setWindowTitle(tr("Timeline"));
    m_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };

    cboStation = new QComboBox(this);
    cboStation->setObjectName(QStringLiteral("cboStation"));
    cboStation->setMinimumContentsLength(16);
    cboStation->setToolTip(tr("The station whose history is drawn"));
    cboSpan = new QComboBox(this);
    cboSpan->setObjectName(QStringLiteral("cboSpan"));
    cboSpan->addItems(
        {tr("Last hour"), tr("Last day"), tr("Last week")});
    // The combo's rows are in the order of Span, so an index and a Span convert into each other,
    // here and in the activated handler.
    cboSpan->setCurrentIndex(m_span);
    cboSpan->setToolTip(tr("How far back the history is drawn, up to now"));
    btnReload = new QPushButton(tr("&Reload"), this);
    btnReload->setObjectName(QStringLiteral("btnReload"));
    btnReload->setToolTip(tr("Read the history again"));
    auto* btnReset = new QPushButton(tr("&Whole span"), this);
    btnReset->setObjectName(QStringLiteral("btnWholeSpan"));
    btnReset->setToolTip(tr("Show the whole span again after zooming or panning"));
    btnExport = new QPushButton(tr("&Export CSV..."), this);
    btnExport->setObjectName(QStringLiteral("btnExport"));
    btnExport->setToolTip(tr("Write the events of the range on screen to a CSV file"));
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setToolTip(tr("What the timeline is doing or found"));

    auto* chart = new QChart;
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->legend()->setAlignment(Qt::AlignBottom);
    m_view = new TTimelineChartView(chart, this);
    m_view->setRenderHint(QPainter::Antialiasing);
    m_view->setRubberBand(QChartView::NoRubberBand);
    m_view->onZoom = [this](double f, qint64 at) { zoom(f, at); };
    m_view->onPan = [this](qint64 ms) { pan(ms); };
    // A double click shows the whole loaded span again, as the Whole span button does.
    m_view->onReset = [this] { setShownRange(m_spanFrom, m_spanTo); };
    m_follow = new QTimer(this);
    m_follow->setInterval(FollowIntervalMs);
    connect(m_follow, &QTimer::timeout, this, &TTimelineView::follow);
    m_follow->start();

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("Station:"), this));
    top->addWidget(cboStation);
    top->addWidget(cboSpan);
    top->addWidget(btnReload);
    top->addWidget(btnReset);
    top->addStretch(1);
    top->addWidget(btnExport);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_view, 1);
    layout->addWidget(lblStatus);
    resize(1000, 560);

    // activated fires only on the operator's choice, so the index that fillStations sets does not
    // call setStation again.
    connect(cboStation, &QComboBox::activated, this,
            [this](int i) { setStation(cboStation->itemData(i).toString()); });
    connect(cboSpan, &QComboBox::activated, this, [this](int i) { setSpan(Span(i)); });
    connect(btnReload, &QPushButton::clicked, this, &TTimelineView::reload);
    connect(btnReset, &QPushButton::clicked, this, [this] { setShownRange(m_spanFrom, m_spanTo); });
    connect(btnExport, &QPushButton::clicked, this, &TTimelineView::exportClicked);
    listStations();
}

QChart* TTimelineView::chart() const {
    return m_view->chart();
}

void TTimelineView::listStations() {
    if (!m_history)
        return;
    // The answer comes later and its error is not shown; an empty list still offers the chosen
    // station through fillStations.
    m_history->stations(this, [this](const QStringList& keys, const QString&) {
        // Without a list the chosen station is still offered.
        m_keys = keys;
        fillStations(m_keys);
        emit stationsListed();
    });
}

void TTimelineView::fillStations(const QStringList& listed) {
    QStringList keys = listed;
    // Puts the chosen station first when the history does not list it, so the combo can still show
    // it.
    if (!m_station.isEmpty() && !keys.contains(m_station))
        keys.prepend(m_station);
    cboStation->clear();
    for (const QString& key : std::as_const(keys))
        cboStation->addItem(stationText(key), key);
    cboStation->setCurrentIndex(int(keys.indexOf(m_station)));
}

QString TTimelineView::stationText(const QString& key) const {
    const QString name = m_names.station ? m_names.station(key) : QString();
    return name.isEmpty() ? key : tr("%1 (%2)").arg(name, key);
}

// Names feed the combo, the title, the lane axis labels and the export, so all are redone.
// rebuildChart rebuilds only from the data already loaded, and applyRange places the ticks on the
// new time axis.
void TTimelineView::setNames(Names names) {
    m_names = std::move(names);
    fillStations(m_keys);
    if (!m_station.isEmpty())
        setWindowTitle(tr("Timeline - %1").arg(stationText(m_station)));
    rebuildChart();
    applyRange();
}

// Also asks for the station list again and reloads; fillStations puts the new station in the combo
// at once, before either answer arrives.
void TTimelineView::setStation(const QString& stationKey) {
    m_station = stationKey;
    setWindowTitle(tr("Timeline - %1").arg(stationText(stationKey)));
    fillStations(m_keys);
    listStations();
    reload();
}

void TTimelineView::setSpan(Span span) {
    m_span = span;
    cboSpan->setCurrentIndex(span);
    reload();
}

// While an answer is pending no further reload starts, so a slow history gets at most one request
// at a time from here.
void TTimelineView::follow() {
    // Only a range that ends now follows the time; one panned into the
    // past stays where the operator put it.
    if (m_loading || m_station.isEmpty() || m_shownTo != m_spanTo || !isVisible())
        return;
    // Kept so the zoom survives the reload, which first resets the shown range to the whole span.
    // With the last 10 min of an hour shown, the next call shows the 10 min up to the new now.
    const qint64 length = m_shownTo - m_shownFrom;
    reload();
    setShownRange(m_spanTo - length, m_spanTo);
}

void TTimelineView::reload() {
    // The span is recomputed from the clock, so each reload moves its end to now.
    m_spanTo = m_clock();
    m_spanFrom = m_spanTo - spanLength(m_span);
    m_error.clear();
    // Every call takes a new request number, and only the answer carrying the latest one is shown.
    const quint64 request = ++m_request;
    // Shared by the empty case and the history's answer. Build gets everything read since the span
    // start minus LookbackMs and uses the events before m_spanFrom only as starting states.
    const auto show = [this](QList<history::Event> events, const QString& error) {
        m_loading = false;
        m_events = std::move(events);
        m_error = error;
        // The end is inclusive of events stamped in this very millisecond.
        m_data = timeline::Build(m_events, m_spanFrom, m_spanTo + 1);
        rebuildChart();
        // What was zoomed or panned while the answer came stays so.
        applyRange();
        emit loaded();
    };
    // Without a station or a history there is nothing to ask, so the empty result is shown at once
    // and m_loading never turns true.
    if (m_station.isEmpty() || !m_history) {
        show({}, {});
        setShownRange(m_spanFrom, m_spanTo);
        return;
    }
    m_loading = true;
    // The whole span is shown while waiting. Zooms made before the answer arrives are kept,
    // because show calls applyRange rather than setShownRange.
    setShownRange(m_spanFrom, m_spanTo);
    // Reading from LookbackMs before the span gives Build the states at its start: for the hour
    // span that is a week and an hour of events.
    m_history->events(m_station, m_spanFrom - LookbackMs, m_spanTo + 1, this,
                      [this, request, show](QList<history::Event> events, const QString& error) {
                          // An answer to an older reload is dropped, and m_loading stays true for
                          // the newest.
                          if (request == m_request)
                              show(std::move(events), error);
                      });
}

QString TTimelineView::laneText(int lane) const {
    const QString element = timeline::LaneName(lane);
    const QString label =
        m_names.element && !m_station.isEmpty() ? m_names.element(m_station, element) : QString();
    // X0 alone, or X0 followed by the label the element callback gives for the chosen station.
    return label.isEmpty() ? element : element + u' ' + label;
}

void TTimelineView::rebuildChart() {
    QChart* c = chart();
    // All series and axes are thrown away and remade from m_data. removeAxis hands each axis back
    // to the caller, hence the delete. The new time axis gets its range and labels from the
    // applyRange that each caller runs next.
    c->removeAllSeries();
    for (QAbstractAxis* axis : c->axes()) {
        c->removeAxis(axis);
        delete axis;
    }

    m_timeAxis = new QCategoryAxis;
    m_timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_timeAxis->setGridLineVisible(true);
    c->addAxis(m_timeAxis, Qt::AlignBottom);
    auto* laneAxis = new QCategoryAxis;
    laneAxis->setMin(AxisBottom);
    laneAxis->setMax(AxisTop);
    laneAxis->setStartValue(AxisBottom);
    // Categories are appended with rising end values, so the lanes go bottom up from lane 7, each
    // ending at its top: lane 7 ends at 1.0, lane 0 at 11.5, and the failed row at AxisTop.
    for (int lane = timeline::LaneCount - 1; lane >= 0; --lane)
        laneAxis->append(laneText(lane), laneBottom(lane) + LaneHeight);
    laneAxis->append(tr("failed"), AxisTop);
    laneAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionCenter);
    laneAxis->setGridLineVisible(true);
    c->addAxis(laneAxis, Qt::AlignLeft);

    const auto attach = [&](QAbstractSeries* s) {
        c->addSeries(s);
        s->attachAxis(m_timeAxis);
        s->attachAxis(laneAxis);
    };
    const auto hideMarker = [&](QAbstractSeries* s) {
        for (QLegendMarker* m : c->legend()->markers(s))
            m->setVisible(false);
    };

    // Every period gets its own area series, but only the first keeps a legend entry, so the
    // legend shows "connected" once.
    bool firstPeriod = true;
    for (const timeline::Period& p : m_data.connected) {
        // An area series does not own its edges; they go with it as children.
        auto* area = new QAreaSeries;
        auto* upper = new QLineSeries(area);
        auto* lower = new QLineSeries(area);
        // The band covers the whole height from AxisBottom to AxisTop between the period's ends.
        upper->append(double(p.from), AxisTop);
        upper->append(double(p.to), AxisTop);
        lower->append(double(p.from), AxisBottom);
        lower->append(double(p.to), AxisBottom);
        area->setUpperSeries(upper);
        area->setLowerSeries(lower);
        area->setName(tr("connected"));
        area->setColor(QColor(120, 200, 120, 60));
        area->setBorderColor(QColor(120, 200, 120, 140));
        attach(area);
        if (!firstPeriod)
            hideMarker(area);
        firstPeriod = false;
    }

    for (int lane = 0; lane < timeline::LaneCount; ++lane) {
        // Lanes 0..3 (the X elements) are green and lanes 4..7 (the Y elements) are blue.
        const QColor colour = lane < 4 ? QColor(0, 140, 0) : QColor(20, 80, 200);
        bool first = true;
        for (const timeline::Run& run : m_data.lanes[std::size_t(lane)]) {
            auto* s = new QLineSeries;
            QList<QPointF> points;
            points.reserve(run.size());
            for (const QPointF& p : run)
                points.append(QPointF(p.x(), laneBase(lane) + p.y() * StepHeight));
            s->replace(points);
            s->setPen(QPen(colour, 2));
            s->setName(lane == 0 ? tr("inputs") : tr("outputs"));
            attach(s);
            // Only the first run of lanes 0 and 4 keeps a legend marker; if that lane has no run,
            // its entry is missing.
            if (!first || (lane != 0 && lane != 4))
                hideMarker(s);
            first = false;
        }
    }

    // With no failures no scatter series is added, so no legend entry for them appears.
    if (!m_data.failures.isEmpty()) {
        auto* marks = new QScatterSeries;
        marks->setName(tr("failed command"));
        marks->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
        marks->setMarkerSize(8);
        marks->setColor(QColor(220, 0, 0));
        marks->setBorderColor(QColor(140, 0, 0));
        for (const timeline::Mark& m : m_data.failures)
            marks->append(double(m.time),
                          m.lane >= 0 ? laneBase(m.lane) + StepHeight / 2 : FailedRow + 0.5);
        attach(marks);
    }
}

// Every change of the shown range goes through here. A range under one second is widened to one
// second, one longer than the span is cut to it, and then it is moved inside the span. With the
// span 10:00 to 11:00, asking for 10:50 to 11:10 gives 10:40 to 11:00.
void TTimelineView::setShownRange(qint64 from, qint64 to) {
    const qint64 minimum = 1000; // one second
    if (to - from < minimum)
        to = from + minimum;
    const qint64 length = std::min(to - from, m_spanTo - m_spanFrom);
    from = std::clamp(from, m_spanFrom, m_spanTo - length);
    m_shownFrom = from;
    m_shownTo = from + length;
    applyRange();
    emit shownRangeChanged(m_shownFrom, m_shownTo);
}

void TTimelineView::zoom(double factor, qint64 at) {
    // at is kept inside the range, and both distances from it scale by factor. Shown 0 to 100 s,
    // at 40 s and factor 0.8 give 8 to 88 s, and at stays where it was.
    at = std::clamp(at, m_shownFrom, m_shownTo);
    const auto from = qint64(double(at) - double(at - m_shownFrom) * factor);
    const auto to = qint64(double(at) + double(m_shownTo - at) * factor);
    setShownRange(from, to);
}

void TTimelineView::pan(qint64 ms) {
    // setShownRange stops the range at the span's edges while keeping its length.
    setShownRange(m_shownFrom + ms, m_shownTo + ms);
}

void TTimelineView::applyRange() {
    // m_timeAxis is null until the first rebuildChart.
    if (m_timeAxis)
        placeTimeTicks();
    updateStatus();
}

qint64 TTimelineView::TickStepMs(qint64 lengthMs) {
    constexpr qint64 S = 1000, M = 60 * S, H = 60 * M, D = 24 * H;
    static constexpr qint64 steps[] = {S,     2 * S, 5 * S,  10 * S, 15 * S, 30 * S, M,
                                       2 * M, 5 * M, 10 * M, 15 * M, 30 * M, H,      2 * H,
                                       3 * H, 6 * H, 12 * H, D,      2 * D,  7 * D};
    // Takes the smallest step that needs at most eight labels, counting a part step as a whole
    // one. An hour needs twelve 5 min steps but six 10 min ones, so it gets 10 min; a week gets
    // one day.
    for (qint64 step : steps)
        if ((lengthMs + step - 1) / step <= 8)
            return step;
    // Beyond eight weeks the step is a whole number of weeks: 100 days give 100 / 56 + 1 = 2
    // weeks, which is eight labels.
    return 7 * D * (lengthMs / (8 * 7 * D) + 1);
}

QList<qint64> TTimelineView::RoundTicks(qint64 from, qint64 to) {
    const qint64 step = TickStepMs(to - from);
    // Round in local time: an hour step falls on the full hours of the clock
    // on the wall, a day step on midnight.
    const qint64 offset = qint64(QDateTime::fromMSecsSinceEpoch(from).offsetFromUtc()) * 1000;
    // Rounds up to the next multiple of step in local time, then back to UTC. With an offset of +1
    // h and a 10 min step, 10:07 local becomes 10:10 local. A from already on a step is kept, and
    // to is included when it falls on one.
    qint64 t = ((from + offset + step - 1) / step) * step - offset;
    QList<qint64> ticks;
    for (; t <= to; t += step)
        ticks << t;
    return ticks;
}

void TTimelineView::placeTimeTicks() {
    // Clears all categories before placing the new ticks, since each category is a label ending at
    // a time.
    for (const QString& label : m_timeAxis->categoriesLabels())
        m_timeAxis->remove(label);
    m_timeAxis->setRange(double(m_shownFrom), double(m_shownTo));
    m_timeAxis->setStartValue(double(m_shownFrom));
    const qint64 step = TickStepMs(m_shownTo - m_shownFrom);
    const bool days = m_shownTo - m_shownFrom > 24 * 3600 * 1000LL;
    // Ranges over a day show the date, steps under a minute show the seconds, and all others show
    // hours and minutes.
    const QString format = days            ? QStringLiteral("dd.MM. HH:mm")
                           : step < 60'000 ? QStringLiteral("HH:mm:ss")
                                           : QStringLiteral("HH:mm");
    for (qint64 t : RoundTicks(m_shownFrom, m_shownTo))
        m_timeAxis->append(QDateTime::fromMSecsSinceEpoch(t).toString(format), double(t));
}

void TTimelineView::updateStatus() {
    const auto text = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    };
    int shown = 0;
    // m_events also holds the lookback events before the span, so only those inside the half-open
    // shown range are counted.
    for (const history::Event& e : std::as_const(m_events))
        shown += e.timeMs >= m_shownFrom && e.timeMs < m_shownTo;
    QString status = tr("%1 - %2: %3 events, %4 failed commands")
                         .arg(text(m_shownFrom), text(m_shownTo))
                         .arg(shown)
                         .arg(std::count_if(m_data.failures.begin(), m_data.failures.end(),
                                            [this](const timeline::Mark& m) {
                                                return m.time >= m_shownFrom && m.time < m_shownTo;
                                            }));
    // An error outranks the loading and no-station messages, and any of these replaces the counts.
    if (!m_error.isEmpty())
        status = m_error;
    else if (m_loading)
        status = tr("Reading the history...");
    else if (m_station.isEmpty())
        status = tr("No station chosen.");
    lblStatus->setText(status);
}

qint64 TTimelineView::shownEnd() const {
    // Matches the span + 1 that reload passes to Build, so an export at the end of the span holds
    // the same events as the chart.
    return m_shownTo == m_spanTo ? m_spanTo + 1 : m_shownTo;
}

QByteArray TTimelineView::shownCsv() const {
    // Uses only the events already loaded; no request goes to the history.
    return timeline::Csv(m_events, m_shownFrom, shownEnd(), exportNames());
}

// Only the shown station is named, and only elements with a non-empty label get one. With neither,
// the result is empty, which leaves the CSV's name and label columns empty.
history::StationNames TTimelineView::exportNames() const {
    history::StationNames names;
    if (m_station.isEmpty())
        return names;
    if (m_names.station) {
        const QString name = m_names.station(m_station);
        if (!name.isEmpty())
            names.names.insert(m_station, name);
    }
    if (m_names.element) {
        QHash<QString, QString> labels;
        for (int lane = 0; lane < timeline::LaneCount; ++lane) {
            const QString element = timeline::LaneName(lane);
            const QString label = m_names.element(m_station, element);
            if (!label.isEmpty())
                labels.insert(element, label);
        }
        if (!labels.isEmpty())
            names.labels.insert(m_station, labels);
    }
    return names;
}

void TTimelineView::exportCsv(const QString& fileName) {
    // No dialog and no message box are shown; only exported() reports the outcome.
    startExport(fileName, false);
}

void TTimelineView::startExport(const QString& fileName, bool tellOperator) {
    if (!m_history) {
        emit exported(fileName, tr("No history is kept."));
        return;
    }
    // The history writes the file from its own store for the shown range, not from m_events. The
    // message box appears only for an export the operator started from the button.
    m_history->exportCsv(m_station, m_shownFrom, shownEnd(), fileName, this,
                         [this, fileName, tellOperator](qint64, const QString& error) {
                             if (!error.isEmpty() && tellOperator)
                                 QMessageBox::warning(
                                     this, tr("Export CSV"),
                                     tr("Cannot write %1: %2").arg(fileName, error));
                             emit exported(fileName, error);
                         },
                         exportNames());
}

void TTimelineView::exportClicked() {
    QString name = m_station;
    name.replace(u'.', u'-');
    const QString suggested =
        name + u'_' +
        QDateTime::fromMSecsSinceEpoch(m_shownFrom).toString(QStringLiteral("yyyyMMdd-HHmm")) +
        QStringLiteral(".csv");
    const QString file = QFileDialog::getSaveFileName(this, tr("Export CSV"), suggested,
                                                      tr("CSV (*.csv)"));
    // An empty name means the dialog was cancelled, so nothing is written.
    if (!file.isEmpty())
        startExport(file, true);
}
