/*
 * Turns a station's history events into drawable data for a time range, plus a CSV of the events
 * inside it. Build replays events in order: those before the range only set the known state, which
 * becomes the range's first points. Later ones extend per-lane step runs, connection periods and
 * failure marks, and every open run is closed at the range's end. Csv keeps the events in the
 * half-open range.
 */
#include "timeline_data.h"

#include <QDateTime>

namespace timeline {

// Maps "X0".."X3" to lanes 0-3 and "Y0".."Y3" to 4-7, e.g. "Y2" gives 6; any other name gives -1.
int LaneOf(const QString& element) {
    if (element.size() != 2)
        return -1;
    const int n = element.at(1).unicode() - u'0';
    if (n < 0 || n > 3)
        return -1;
    if (element.at(0) == u'X')
        return n;
    if (element.at(0) == u'Y')
        return 4 + n;
    return -1;
}

// Inverse of LaneOf: lane 6 gives "Y2".
QString LaneName(int lane) {
    return (lane < 4 ? QStringLiteral("X") : QStringLiteral("Y")) + QString::number(lane % 4);
}

namespace {

enum class Link { Unknown, Up, Down };

// value holds each lane's last 0 or 1, with -1 when unknown; open says whether that lane's last
// run is still being extended.
struct Builder {
    Data data;
    std::array<int, LaneCount> value{-1, -1, -1, -1, -1, -1, -1, -1};
    std::array<bool, LaneCount> open{};
    Link link = Link::Unknown;
    qint64 periodFrom = 0;

    // Each open run gets a last point at t with its current value, so its line reaches t.
    void closeLanes(qint64 t) {
        for (int l = 0; l < LaneCount; ++l) {
            if (open[l])
                data.lanes[l].last().append(QPointF(double(t), value[l]));
            open[l] = false;
        }
    }
    // A repeat of the current value adds nothing. A change adds the old and the new value at the
    // same time, which draws a vertical step: X0 at 1 changing to 0 at t adds (t,1) then (t,0).
    void change(int lane, int v, qint64 t) {
        if (open[lane]) {
            if (v == value[lane])
                return;
            data.lanes[lane].last().append(QPointF(double(t), value[lane]));
        } else {
            data.lanes[lane].append(Run());
            open[lane] = true;
        }
        data.lanes[lane].last().append(QPointF(double(t), v));
        value[lane] = v;
    }
};

} // namespace

// The loop stops at the first event at or after to, so the events are expected in time order.
Data Build(const QList<history::Event>& events, qint64 from, qint64 to) {
    using history::EventKind;
    Builder b;
    bool started = false;
    // The state reached before the range becomes the range's first points.
    const auto start = [&] {
        started = true;
        for (int l = 0; l < LaneCount; ++l)
            if (b.value[l] >= 0) {
                const int v = b.value[l];
                b.value[l] = -1;
                b.change(l, v, from);
            }
        if (b.link == Link::Up)
            b.periodFrom = from;
    };
    for (const history::Event& e : events) {
        if (e.timeMs >= to)
            break;
        // Events before the range only update the known state; the first event inside it first
        // turns that state into points at from.
        const bool before = e.timeMs < from;
        if (!before && !started)
            start();
        switch (e.kind) {
        case EventKind::Connected:
            // A repeated Connected keeps the start of the period already open.
            if (b.link != Link::Up)
                b.periodFrom = e.timeMs;
            b.link = Link::Up;
            break;
        case EventKind::Disconnected:
            if (before) {
                b.value.fill(-1);
            } else {
                // A station first seen leaving was there since the range began.
                if (b.link != Link::Down)
                    b.data.connected.append({b.link == Link::Up ? b.periodFrom : from, e.timeMs});
                b.closeLanes(e.timeMs);
                b.value.fill(-1);
            }
            b.link = Link::Down;
            break;
        case EventKind::InputChanged:
        case EventKind::OutputChanged: {
            const int lane = LaneOf(e.element);
            // Unknown elements and values other than 0 and 1 are skipped.
            if (lane < 0 || (e.value != 0 && e.value != 1))
                break;
            if (before)
                b.value[lane] = e.value;
            else
                b.change(lane, e.value, e.timeMs);
            break;
        }
        case EventKind::OutputSwitched:
        case EventKind::CommandFailed:
            // An OutputSwitched counts as a failure only with value 0; every CommandFailed does.
            // Its lane is -1 when the element names none.
            if (!before && (e.kind == EventKind::CommandFailed || e.value == 0))
                b.data.failures.append({e.timeMs, LaneOf(e.element), e.detail});
            break;
        case EventKind::AlarmChanged:
        case EventKind::AlarmAcknowledged:
        case EventKind::AlarmShelved:
            // Not drawn on the lanes.
            break;
        }
    }
    // With no event inside the range, the state reached before it still becomes the range's first
    // points.
    if (!started)
        start();
    b.closeLanes(to);
    if (b.link == Link::Up)
        b.data.connected.append({b.periodFrom, to});
    return b.data;
}

QByteArray Csv(const QList<history::Event>& events, qint64 from, qint64 to,
               const history::StationNames& names) {
    // Same half-open range as Build: an event exactly at to is left out.
    QByteArray out = history::CsvHeader();
    for (const history::Event& e : events) {
        if (e.timeMs >= from && e.timeMs < to)
            out += history::CsvLine(e, names);
    }
    return out;
}

} // namespace timeline
