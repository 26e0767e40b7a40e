#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

namespace toolkit {

// A repeating timer with the classic component semantics: it runs while
// Enabled is true and Interval is positive, and any change of Enabled,
// Interval or OnTimer restarts the interval from zero.
class Timer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool Enabled READ enabled WRITE setEnabled)
    Q_PROPERTY(int Interval READ interval WRITE setInterval)
    Q_CLASSINFO("Default.Enabled", "True")
    Q_CLASSINFO("Default.Interval", "1000")
public:
    explicit Timer(QObject* owner = nullptr);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool on);
    int interval() const { return m_interval; }
    void setInterval(int ms);
    bool isActive() const { return m_timer.isActive(); }
    // Restarts the running interval, as re-enabling does.
    void restart() { update(); }

    std::function<void()> OnTimer;

private:
    void update();

    QTimer m_timer;
    bool m_enabled = true;
    int m_interval = 1000;
};

} // namespace toolkit
