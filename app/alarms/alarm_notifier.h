#pragma once

#include "alarms/alarm.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

class QAction;
class QTimer;

namespace alarms {
class AlarmEngine;
struct AlarmEvent;
} // namespace alarms

// Tells the operator at once of an urgent alarm (priority 1 or 2) that is
// raised: a desktop notification (freedesktop Notify on the session bus)
// and a beep that the operator can mute. A fleet that falls silent raises
// thousands at once, so what is raised within one event-loop turn, and
// what comes within MinGapMs of the last telling, is told as one.
class TAlarmNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int UrgentPriority = 2;
    static constexpr int MinGapMs = 2000;

    // What is told: a title, a body and whether any of it is priority 1.
    struct Message {
        QString summary;
        QString body;
        bool critical = false;
    };
    using Sink = std::function<void(const Message&)>;

    explicit TAlarmNotifier(alarms::AlarmEngine* engine, QObject* parent = nullptr);
    ~TAlarmNotifier() override;

    // Checkable "Mute alarm sound"; its state is kept in the settings.
    QAction* muteAction() const { return m_mute; }
    bool muted() const;

    // Replace the desktop notification and the beep (tests).
    void setNotifySink(Sink sink) { m_notify = std::move(sink); }
    void setBeepSink(std::function<void()> beep) { m_beep = std::move(beep); }

    // Tells what waits now, without waiting for the gap.
    void flush();

    // The text of one telling, for the alarms raised.
    static Message MessageFor(const std::vector<alarms::Alarm>& raised);

private:
    void onChanged(const alarms::AlarmEvent& event);
    static void notifyDesktop(const Message& message);

    QPointer<alarms::AlarmEngine> m_engine;
    QAction* m_mute;
    QTimer* m_later;
    std::vector<alarms::Alarm> m_pending;
    qint64 m_lastToldAt = 0;
    Sink m_notify;
    std::function<void()> m_beep;
};
