#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>

namespace alarms {

// The states of an alarm as alarm management knows them (ISA-18.2,
// IEC 62682). The numbers are stored in the history; append, never
// renumber.
enum class AlarmState : std::uint8_t {
    Normal = 0,                 // condition gone, nothing to acknowledge
    Unacknowledged = 1,         // condition present, nobody has acknowledged it
    Acknowledged = 2,           // condition present, acknowledged
    ReturnedUnacknowledged = 3, // condition gone before anybody acknowledged it
    Shelved = 4,                // taken out of the list by someone, for a time
    Suppressed = 5,             // not raised by design: its station is offline
};

// "normal", "unacknowledged", "acknowledged", "returned-unacknowledged",
// "shelved", "suppressed": the words of the broker's JSON and the history.
QString StateName(AlarmState state);
// Raised and in the list: unacknowledged, acknowledged, returned-unacknowledged.
bool IsStanding(AlarmState state);

// One alarm of one station, and its state machine. The condition (active)
// is followed even while the alarm is shelved or suppressed, so that it
// comes back in the state its condition calls for.
struct Alarm {
    // The station's key and the alarm's element: "X0".."Y3" for an element
    // alarm, "offline", or "commands" for failed commands in a row.
    QString key;
    QString element;
    // The station's name where the list gives one.
    QString station;
    int priority = 2; // 1 most urgent .. 4
    QString text;

    AlarmState state = AlarmState::Normal;
    bool active = false;
    bool suppressed = false;
    // Ms since the epoch; 0 not yet.
    qint64 raisedAt = 0;
    qint64 acknowledgedAt = 0;
    qint64 changedAt = 0;
    // Who acknowledged or shelved it ("panel", "mqtt (jana)").
    QString by;
    qint64 shelvedUntil = 0;
    QString shelvedWhy;

    // Each returns whether the state changed.
    bool SetActive(bool on, qint64 now);
    // Unacknowledged becomes acknowledged, returned-unacknowledged normal;
    // false in any other state (nothing to acknowledge).
    bool Acknowledge(const QString& who, qint64 now);
    bool Shelve(const QString& who, const QString& why, qint64 until, qint64 now);
    // Off the shelf (asked for, or its time ran out): raised again when its
    // condition is still there.
    bool Unshelve(qint64 now);
    // Its station went offline (on) or came back.
    bool SetSuppressed(bool on, qint64 now);

private:
    // The state the condition calls for, after shelving or suppression.
    void reenter(qint64 now);
    void settle(qint64 now);
};

} // namespace alarms

Q_DECLARE_METATYPE(alarms::Alarm)
