#pragma once

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace history {

// What happened to a station. The numeric values are stored in the database;
// append new kinds, never renumber.
enum class EventKind : int {
    Connected = 1,
    Disconnected = 2,
    InputChanged = 3,
    OutputChanged = 4,
    OutputSwitched = 5, // an operator's switch and its outcome
    CommandFailed = 6,
    // An alarm's state changed by itself (raised, returned, back to normal,
    // suppressed, its shelving ran out): element "X2", "offline" or
    // "commands", value the new state (alarms::AlarmState), detail the
    // state's name, priority and text.
    AlarmChanged = 7,
    // Someone acknowledged an alarm; detail adds who ("by mqtt (jana)").
    AlarmAcknowledged = 8,
    // Someone shelved an alarm (value: its state, shelved) or took it off
    // the shelf; detail adds who, for how long and why.
    AlarmShelved = 9,
};

// One row of the history. Station is the key the controller gives a station
// (stable across reconnections where it can be); address is "ip:port" of the
// connection the event came through.
struct Event {
    qint64 timeMs = 0; // milliseconds since the epoch, UTC
    QString station;
    QString address;
    EventKind kind = EventKind::Connected;
    QString element; // "X0".."Y3", or empty
    int value = -1;  // element state 0/1, or switch outcome 1 = success / 0 = failure; -1 when none
    QString detail;  // command name, reason, ...

    bool operator==(const Event&) const = default;
};

QString EventKindName(EventKind kind);

// What the operator calls stations and their elements, by station key: the
// station's name, and its elements' labels ("X0" -> "Door open").
struct StationNames {
    QHash<QString, QString> names;
    QHash<QString, QHash<QString, QString>> labels;

    bool isEmpty() const { return names.isEmpty() && labels.isEmpty(); }
};

// The CSV form of events, the same for every export: time (UTC, ISO 8601
// with milliseconds), station, kind, element, value (empty when none),
// detail, then the station's name and the element's label as names gives
// them (empty when it has none); CR LF line ends, fields with a comma, quote
// or line break quoted. The names come last so that readers of the first
// six columns read on as they did.
QByteArray CsvHeader();
QByteArray CsvLine(const Event& event, const StationNames& names = {});

} // namespace history

Q_DECLARE_METATYPE(history::Event)
