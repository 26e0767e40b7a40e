/*
 * Collects the urgent alarms the engine raises and tells them to the operator as a single desktop
 * notification and a beep. onChanged keeps each fresh raise of priority UrgentPriority or lower in
 * m_pending and starts one single-shot timer. The timer is timed so that tellings come at least
 * MinGapMs apart, unless flush is called directly. flush sorts the batch, builds its text with
 * MessageFor and passes it to the notify and beep sinks; the beep is skipped while muted. The mute
 * choice lives in user settings, and notifyDesktop sends a freedesktop Notify call only when a
 * session bus is present.
 */
#include "alarm_notifier.h"

#include "alarms/alarm_engine.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>

namespace {

const QString MuteKey = QStringLiteral("Options/Alarms/MuteSound");

// A fresh settings object on each call. The constructor and the toggled handler both go through
// it, so they read and write the same store.
QSettings store() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Lum"),
                     QStringLiteral("Brantle"));
}

// The station's name when it has one, otherwise its key.
QString stationOf(const alarms::Alarm& alarm) {
    return alarm.station.isEmpty() ? alarm.key : alarm.station;
}

// Only a bus that is there is asked: without an address libdbus would try
// to start one (autolaunch), which is neither quick nor wanted.
bool sessionBusExpected() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

} // namespace

TAlarmNotifier::TAlarmNotifier(alarms::AlarmEngine* engine, QObject* parent)
    : QObject(parent), m_engine(engine), m_mute(new QAction(tr("M&ute alarm sound"), this)),
      m_later(new QTimer(this)) {
    m_mute->setObjectName(QStringLiteral("actMuteAlarms"));
    m_mute->setCheckable(true);
    // The stored choice is loaded before toggled is connected, so loading it does not write it
    // back.
    m_mute->setChecked(store().value(MuteKey, false).toBool());
    m_mute->setStatusTip(tr("No beep when an urgent alarm is raised"));
    connect(m_mute, &QAction::toggled, this, [](bool on) { store().setValue(MuteKey, on); });
    m_later->setSingleShot(true);
    connect(m_later, &QTimer::timeout, this, &TAlarmNotifier::flush);
    m_notify = &TAlarmNotifier::notifyDesktop;
    m_beep = [] { QApplication::beep(); };
    // Without an engine, no alarm ever reaches onChanged.
    if (engine)
        connect(engine, &alarms::AlarmEngine::alarmChanged, this, &TAlarmNotifier::onChanged);
}

TAlarmNotifier::~TAlarmNotifier() = default;

bool TAlarmNotifier::muted() const {
    return m_mute->isChecked();
}

void TAlarmNotifier::onChanged(const alarms::AlarmEvent& event) {
    const alarms::Alarm& alarm = event.alarm;
    // Raised just now: unacknowledged since this very change.
    const bool raised = event.kind == alarms::AlarmEvent::Kind::Changed &&
                        alarm.state == alarms::AlarmState::Unacknowledged &&
                        alarm.raisedAt == alarm.changedAt;
    if (!raised || alarm.priority > UrgentPriority)
        return;
    m_pending.push_back(alarm);
    // A running timer will take this alarm along with the others.
    if (m_later->isActive())
        return;
    const qint64 since = QDateTime::currentMSecsSinceEpoch() - m_lastToldAt;
    // Told 500 ms ago: since is 500, so the wait is 1500 ms. Never told (m_lastToldAt is 0): since
    // is huge and clamps to 0, so the batch goes out on the next event-loop turn. A clock that
    // went backwards gives a negative since, clamped to 2000 ms.
    m_later->start(int(std::clamp<qint64>(MinGapMs - since, 0, MinGapMs)));
}

TAlarmNotifier::Message TAlarmNotifier::MessageFor(const std::vector<alarms::Alarm>& raised) {
    Message m;
    // No alarms: empty texts and not critical.
    if (raised.empty())
        return m;
    m.critical = std::any_of(raised.begin(), raised.end(),
                             [](const alarms::Alarm& a) { return a.priority <= 1; });
    if (raised.size() == 1) {
        const alarms::Alarm& a = raised.front();
        m.summary = tr("Alarm, priority %1: %2").arg(a.priority).arg(stationOf(a));
        m.body = a.text;
        return m;
    }
    // The count is written with the locale's digit grouping.
    m.summary = tr("%1 urgent alarms raised").arg(QLocale().toString(qlonglong(raised.size())));
    QStringList lines;
    for (std::size_t i = 0; i < std::min<std::size_t>(raised.size(), 3); ++i)
        lines << stationOf(raised[i]) + QStringLiteral(": ") + raised[i].text;
    if (raised.size() > 3)
        lines << tr("and %1 more").arg(QLocale().toString(qlonglong(raised.size() - 3)));
    m.body = lines.join(u'\n');
    return m;
}

void TAlarmNotifier::flush() {
    // The timer is stopped, so a direct flush is not followed by a second, empty one.
    m_later->stop();
    if (m_pending.empty())
        return;
    // m_pending is emptied before the sinks run, so alarms raised from inside a sink form the next
    // batch.
    std::vector<alarms::Alarm> raised = std::exchange(m_pending, {});
    // Most urgent first, as the list shows them.
    std::stable_sort(raised.begin(), raised.end(),
                     [](const alarms::Alarm& a, const alarms::Alarm& b) {
                         return a.priority < b.priority;
                     });
    // The time is stamped before telling; onChanged measures the next gap from it.
    m_lastToldAt = QDateTime::currentMSecsSinceEpoch();
    if (m_notify)
        m_notify(MessageFor(raised));
    if (!muted() && m_beep)
        m_beep();
}

void TAlarmNotifier::notifyDesktop(const Message& message) {
    // With no bus to ask, nothing is shown and no error is raised.
    if (!sessionBusExpected())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // Urgency: 1 normal, 2 critical (stays until the operator closes it).
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(message.critical ? 2 : 1)));
    hints.insert(QStringLiteral("category"), QStringLiteral("device.error"));
    // Notify arguments: app name, replaces-id 0 (a new notification), icon, summary, body, no
    // actions, hints, and expire timeout -1 (the server's default).
    call << QStringLiteral("Brantle") << uint(0) << QStringLiteral("dialog-warning")
         << message.summary << message.body << QStringList() << hints << int(-1);
    // Sent without waiting for the answer: a notification server that hangs
    // must not hold up the window.
    bus.send(call);
}
