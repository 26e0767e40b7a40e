/*
 * Wraps a precise QTimer so that each change of Enabled or Interval goes through update(), which
 * stops it and starts a fresh interval only while enabled with a positive interval.
 */
#include "toolkit/timer.h"

#include "toolkit/error_handler.h"

namespace toolkit {

Timer::Timer(QObject* owner) : QObject(owner) {
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // The handler runs through RunGuarded; the error-handler test relies on a failure inside
        // it being shown while the ticks go on.
        if (OnTimer)
            RunGuarded(OnTimer);
    });
}

void Timer::setEnabled(bool on) {
    m_enabled = on;
    update();
}

void Timer::setInterval(int ms) {
    m_interval = ms;
    update();
}

void Timer::update() {
    m_timer.stop();
    if (m_enabled && m_interval > 0)
        m_timer.start(m_interval);
}

} // namespace toolkit
