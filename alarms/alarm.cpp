/*
 * Runs one alarm's state machine. SetActive follows the condition, Acknowledge, Shelve and
 * Unshelve answer operator requests, and SetSuppressed follows the station going offline or coming
 * back. Most changes end in settle, which stamps changedAt and shows a Normal alarm of a
 * suppressed station as Suppressed. While Shelved or Suppressed, SetActive still records the
 * condition without moving the state, so reenter can later raise the alarm from it.
 */
#include "alarm.h"

namespace alarms {

QString StateName(AlarmState state) {
    switch (state) {
    case AlarmState::Normal:
        return QStringLiteral("normal");
    case AlarmState::Unacknowledged:
        return QStringLiteral("unacknowledged");
    case AlarmState::Acknowledged:
        return QStringLiteral("acknowledged");
    case AlarmState::ReturnedUnacknowledged:
        return QStringLiteral("returned-unacknowledged");
    case AlarmState::Shelved:
        return QStringLiteral("shelved");
    case AlarmState::Suppressed:
        return QStringLiteral("suppressed");
    }
    // Reached only for a value no enumerator names; it is then reported as normal.
    return QStringLiteral("normal");
}

bool IsStanding(AlarmState state) {
    return state == AlarmState::Unacknowledged || state == AlarmState::Acknowledged ||
           state == AlarmState::ReturnedUnacknowledged;
}

void Alarm::settle(qint64 now) {
    changedAt = now;
    // Nothing stands, and its station is offline: it shows as suppressed.
    if (state == AlarmState::Normal && suppressed)
        state = AlarmState::Suppressed;
}

// Decides from active and suppressed alone, not from the previous state: a present, unsuppressed
// condition is raised afresh with a new raisedAt and no acknowledgement, and anything else becomes
// Normal, which settle turns into Suppressed when suppressed is set.
void Alarm::reenter(qint64 now) {
    if (active && !suppressed) {
        state = AlarmState::Unacknowledged;
        raisedAt = now;
        acknowledgedAt = 0;
        by.clear();
    } else {
        state = AlarmState::Normal;
    }
    settle(now);
}

bool Alarm::SetActive(bool on, qint64 now) {
    if (on == active)
        return false;
    // Written before the switch even when the state cannot move. A shelved alarm whose condition
    // comes on returns false here but keeps active true, so Unshelve raises it.
    active = on;
    const AlarmState before = state;
    switch (state) {
    case AlarmState::Normal:
    // A returned-unacknowledged alarm whose condition comes back is raised anew, with a new
    // raisedAt.
    case AlarmState::ReturnedUnacknowledged:
        if (on) {
            state = AlarmState::Unacknowledged;
            raisedAt = now;
            acknowledgedAt = 0;
            by.clear();
        }
        break;
    case AlarmState::Unacknowledged:
        if (!on)
            state = AlarmState::ReturnedUnacknowledged;
        break;
    case AlarmState::Acknowledged:
        if (!on)
            state = AlarmState::Normal;
        break;
    case AlarmState::Shelved:
    case AlarmState::Suppressed:
        break;
    }
    if (state == before)
        return false;
    settle(now);
    return true;
}

bool Alarm::Acknowledge(const QString& who, qint64 now) {
    if (state == AlarmState::Unacknowledged)
        state = AlarmState::Acknowledged;
    else if (state == AlarmState::ReturnedUnacknowledged)
        state = AlarmState::Normal;
    else
        return false;
    by = who;
    // settle matters when a returned-unacknowledged alarm of an offline station is acknowledged:
    // it goes Normal, then Suppressed.
    acknowledgedAt = now;
    settle(now);
    return true;
}

// Works from any state, including Shelved, so a second call replaces who, why and the end. A zero
// or negative length is refused. settle is skipped, because Shelved is never turned into
// Suppressed.
bool Alarm::Shelve(const QString& who, const QString& why, qint64 until, qint64 now) {
    if (until <= now)
        return false;
    state = AlarmState::Shelved;
    by = who;
    shelvedWhy = why;
    shelvedUntil = until;
    changedAt = now;
    return true;
}

bool Alarm::Unshelve(qint64 now) {
    if (state != AlarmState::Shelved)
        return false;
    shelvedUntil = 0;
    shelvedWhy.clear();
    // reenter uses active and suppressed, which kept following the station while the alarm was
    // shelved.
    reenter(now);
    return true;
}

bool Alarm::SetSuppressed(bool on, qint64 now) {
    if (on == suppressed)
        return false;
    suppressed = on;
    // Switching on while the alarm stands only records the flag; settle applies it once the alarm
    // reaches Normal.
    if (on && state == AlarmState::Normal) {
        settle(now);
        return true;
    }
    if (!on && state == AlarmState::Suppressed) {
        reenter(now);
        return true;
    }
    return false;
}

} // namespace alarms
