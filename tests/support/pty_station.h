#pragma once

// A station on the far end of a serial line, for tests: the program under
// test opens the slave of a pseudo-terminal pair by its path; what arrives
// on the master goes to the simulator's station logic, whose answers go back
// at the times it asks for. Needs brantle_plc_sim_lib.

#include "serial/serial_test_support.h"
#include "tools/plc_sim/simulated_station.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace serialtest {

class PtyStation {
public:
    PtyStation() : m_notifier(pty.master(), QSocketNotifier::Read) {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] {
            const qsizetype before = pty.received.size();
            pty.ReadAvailable();
            const QByteArray bytes = pty.received.mid(before);
            requests += static_cast<int>(bytes.count('\x03'));
            int at = 0;
            for (const plcsim::Chunk& chunk : station.receive(bytes)) {
                at += chunk.delayMs;
                QTimer::singleShot(at, &m_context, [this, b = chunk.bytes] { pty.Write(b); });
            }
        });
    }

    PtyPair pty;
    plcsim::SimulatedStation station;
    int requests = 0;

private:
    QObject m_context;
    QSocketNotifier m_notifier;
};

} // namespace serialtest
