#pragma once

#include "history/history_event.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <array>

// What the timeline draws, worked out from a station's history without any
// chart: the eight elements as step lines, the connection periods and the
// failed commands of a time range.
namespace timeline {

// Lanes 0..3 are X0..X3, 4..7 are Y0..Y3.
inline constexpr int LaneCount = 8;
int LaneOf(const QString& element);
QString LaneName(int lane);

struct Period {
    qint64 from = 0;
    qint64 to = 0;
    bool operator==(const Period&) const = default;
};

struct Mark {
    qint64 time = 0;
    int lane = -1; // -1 when the failure names no element
    QString detail;
    bool operator==(const Mark&) const = default;
};

// A run is one unbroken step line: x in ms since the epoch, y 0 or 1, a
// change drawn as two points at the same time. A lane breaks where the
// station disconnects, because nothing is known of its elements until they
// are read again.
using Run = QList<QPointF>;

struct Data {
    std::array<QList<Run>, LaneCount> lanes;
    QList<Period> connected;
    QList<Mark> failures;
};

// events: oldest first, as HistoryStore::Read gives them. Events before
// from only set the state the range starts with; events at or after to are
// ignored.
Data Build(const QList<history::Event>& events, qint64 from, qint64 to);

// The events with from <= time < to as CSV (time, station, kind, element,
// value, detail); the time in UTC, ISO 8601 with milliseconds.
QByteArray Csv(const QList<history::Event>& events, qint64 from, qint64 to,
               const history::StationNames& names = {});

} // namespace timeline
