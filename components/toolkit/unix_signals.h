#pragma once

#include <QObject>

#include <functional>
#include <vector>
#include <initializer_list>

namespace toolkit {

// Turns POSIX signals into calls on the event loop of the thread that makes
// it. A signal handler may do almost nothing, so it only writes the signal's
// number into a pipe; a socket notifier reads it and calls the handler with
// that number from the loop, where closing windows or flushing files is
// safe. One instance per process; it restores the previous dispositions
// when destroyed.
class UnixSignals : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(int signal)>;

    UnixSignals(std::initializer_list<int> signalNumbers, Handler handler, QObject* parent = nullptr);
    ~UnixSignals() override;

    // False when the pipe could not be made; the signals then keep their
    // default action.
    bool isActive() const { return m_active; }

private:
    void drain();

    Handler m_handler;
    std::vector<int> m_signals;
    bool m_active = false;
};

} // namespace toolkit
