/*
 * Checks Build, Csv and the lane names against small hand-made event lists of one station,
 * comparing whole results so that one point too many or too few fails. Times are T0 plus whole
 * minutes, so each expected point can be read off the events. ev fills the fields all tests share,
 * and steps writes a Run as (time, state) pairs.
 */
#include "timeline_data.h"

#include <gtest/gtest.h>

using history::Event;
using history::EventKind;
using timeline::Period;

namespace {

// Whole seconds, so CSV times end in .000 and T0 + 1500 ends in .500.
constexpr qint64 T0 = 1'700'000'000'000; // the range starts here
constexpr qint64 Min = 60'000;

// The defaults give no element, value -1 and no detail, which the CSV test shows as empty fields.
Event ev(qint64 t, EventKind kind, const char* element = "", int value = -1,
         const char* detail = "") {
    return Event{t,
                 QStringLiteral("1_10.0.0.7"),
                 QStringLiteral("10.0.0.7:40001"),
                 kind,
                 QString::fromLatin1(element),
                 value,
                 QString::fromLatin1(detail)};
}

// A change is written as two pairs at the same time, as Build draws it.
QList<QPointF> steps(std::initializer_list<std::pair<qint64, int>> points) {
    QList<QPointF> out;
    for (const auto& [t, v] : points)
        out.append(QPointF(double(t), v));
    return out;
}

} // namespace

TEST(TimelineData, ElementsBecomeStepLinesThatBreakWhileTheStationIsAway) {
    const qint64 from = T0, to = T0 + 60 * Min;
    const QList<Event> events = {
        // Before the range: only the state it starts with.
        ev(T0 - 30 * Min, EventKind::Connected),
        ev(T0 - 20 * Min, EventKind::InputChanged, "X1", 1),
        ev(T0 - 10 * Min, EventKind::OutputChanged, "Y3", 1),
        // In the range.
        ev(T0 + 5 * Min, EventKind::InputChanged, "X1", 0),
        ev(T0 + 6 * Min, EventKind::InputChanged, "X1", 0), // no change: no step
        ev(T0 + 7 * Min, EventKind::InputChanged, "X2", 1), // first known here
        ev(T0 + 10 * Min, EventKind::Disconnected), ev(T0 + 20 * Min, EventKind::Connected),
        ev(T0 + 21 * Min, EventKind::InputChanged, "X1", 1),
        ev(T0 + 22 * Min, EventKind::InputChanged, "Z9", 1),  // no such element
        ev(T0 + 23 * Min, EventKind::OutputChanged, "Y0", 7), // no such state
        ev(T0 + 60 * Min, EventKind::InputChanged, "X1", 0),  // at the end: outside
    };
    const timeline::Data d = timeline::Build(events, from, to);

    using Runs = QList<timeline::Run>;
    // X1 starts at 1, known from before the range. The change at +5 min gives two points, the
    // repeated 0 gives none, and the disconnect ends the run. After the reconnect X1 is unknown
    // until +21 min, then runs to the end, because the event at exactly to lies outside.
    EXPECT_EQ(d.lanes[1],
              (Runs{steps({{from, 1}, {T0 + 5 * Min, 1}, {T0 + 5 * Min, 0}, {T0 + 10 * Min, 0}}),
                    steps({{T0 + 21 * Min, 1}, {to, 1}})}));
    // X2 has no state before +7 min, so its run starts there and not at from.
    EXPECT_EQ(d.lanes[2], (Runs{steps({{T0 + 7 * Min, 1}, {T0 + 10 * Min, 1}})}));
    EXPECT_EQ(d.lanes[7], (Runs{steps({{from, 1}, {T0 + 10 * Min, 1}})}))
        << "Y3 is known from before the range until the station leaves";
    // X0 never reported, and Y0's value 7 is dropped, as Z9 is.
    EXPECT_TRUE(d.lanes[0].isEmpty());
    EXPECT_TRUE(d.lanes[4].isEmpty());
    // Connected before the range, so the first period begins at from.
    EXPECT_EQ(d.connected, (QList<Period>{{from, T0 + 10 * Min}, {T0 + 20 * Min, to}}));
}

TEST(TimelineData, ConnectionPeriodsAtTheEdgesOfTheRange) {
    const qint64 from = T0, to = T0 + 60 * Min;
    // A leave with no connect before it counts as connected since from; a repeated connect or
    // leave changes nothing.
    const struct {
        const char* name;
        QList<Event> events;
        QList<Period> periods;
    } cases[] = {
        {"nothing known", {}, {}},
        {"first seen leaving: there since the range began",
         {ev(T0 + 5 * Min, EventKind::Disconnected)},
         {{from, T0 + 5 * Min}}},
        {"gone before the range and back in it",
         {ev(T0 - 9 * Min, EventKind::Connected), ev(T0 - 8 * Min, EventKind::Disconnected),
          ev(T0 + 30 * Min, EventKind::Connected)},
         {{T0 + 30 * Min, to}}},
        {"connected all along", {ev(T0 - 9 * Min, EventKind::Connected)}, {{from, to}}},
        {"a second connect without a leave keeps the period",
         {ev(T0 + 1 * Min, EventKind::Connected), ev(T0 + 2 * Min, EventKind::Connected),
          ev(T0 + 3 * Min, EventKind::Disconnected), ev(T0 + 4 * Min, EventKind::Disconnected)},
         {{T0 + 1 * Min, T0 + 3 * Min}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timeline::Build(c.events, from, to).connected, c.periods) << c.name;
}

TEST(TimelineData, FailedCommandsAreMarkedOnTheirLane) {
    const QList<Event> events = {
        ev(T0 - 1 * Min, EventKind::CommandFailed, "X0", -1, "InGet"), // before the range
        ev(T0 + 1 * Min, EventKind::CommandFailed, "", -1, "InGet"),
        ev(T0 + 2 * Min, EventKind::OutputSwitched, "Y2", 1, "OutSet"), // succeeded
        ev(T0 + 3 * Min, EventKind::OutputSwitched, "Y2", 0, "OutSet"),
    };
    const timeline::Data d = timeline::Build(events, T0, T0 + 10 * Min);
    // The failure before the range is dropped and one naming no element gets lane -1. Of Y2's two
    // switches, only the one with value 0 is a mark, on lane 6.
    EXPECT_EQ(d.failures, (QList<timeline::Mark>{{T0 + 1 * Min, -1, QStringLiteral("InGet")},
                                                 {T0 + 3 * Min, 6, QStringLiteral("OutSet")}}));
}

TEST(TimelineData, CsvHoldsTheEventsOfTheRangeOnly) {
    const QList<Event> events = {
        ev(T0 - 1, EventKind::Connected),
        ev(T0, EventKind::InputChanged, "X3", 1),
        ev(T0 + 1500, EventKind::CommandFailed, "", -1, "timeout, 10 sends: \"InGet\""),
        ev(T0 + 2000, EventKind::Disconnected),
    };
    // The range [T0, T0 + 2000) leaves out the connect 1 ms before it and the leave at its end.
    // Rows end in CRLF, and a detail with a comma or quotes is quoted with its quotes doubled.
    EXPECT_EQ(timeline::Csv(events, T0, T0 + 2000),
              QByteArray("time,station,kind,element,value,detail,name,label\r\n"
                         "2023-11-14T22:13:20.000Z,1_10.0.0.7,input,X3,1,,,\r\n"
                         "2023-11-14T22:13:21.500Z,1_10.0.0.7,failed,,,"
                         "\"timeout, 10 sends: \"\"InGet\"\"\",,\r\n"));

    // Names and labels follow the station's key; an element without a
    // label, and an event of no element, leave the label empty.
    history::StationNames names;
    names.names.insert(QStringLiteral("1_10.0.0.7"), QStringLiteral("Pump station \"North\""));
    names.labels[QStringLiteral("1_10.0.0.7")].insert(QStringLiteral("X3"),
                                                      QStringLiteral("Flood, basement"));
    names.labels[QStringLiteral("1_10.0.0.7")].insert(QStringLiteral("X0"), QStringLiteral("Door"));
    // The range [T0 - 1, T0 + 1) takes the connect and the X3 change; X0's label stays unused
    // because X0 has no event here.
    EXPECT_EQ(timeline::Csv(events, T0 - 1, T0 + 1, names),
              QByteArray("time,station,kind,element,value,detail,name,label\r\n"
                         "2023-11-14T22:13:19.999Z,1_10.0.0.7,connected,,,,"
                         "\"Pump station \"\"North\"\"\",\r\n"
                         "2023-11-14T22:13:20.000Z,1_10.0.0.7,input,X3,1,,"
                         "\"Pump station \"\"North\"\"\",\"Flood, basement\"\r\n"));
}

TEST(TimelineData, LanesAreNamedAfterTheElements) {
    for (int lane = 0; lane < timeline::LaneCount; ++lane)
        EXPECT_EQ(timeline::LaneOf(timeline::LaneName(lane)), lane);
    // Empty, lowercase, out-of-range, too long and unknown names all give -1.
    for (const char* bad : {"", "X", "X4", "x0", "Y01", "A1"})
        EXPECT_EQ(timeline::LaneOf(QString::fromLatin1(bad)), -1) << bad;
}
