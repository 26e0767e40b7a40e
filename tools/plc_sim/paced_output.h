#pragma once

#include "simulated_station.h"

#include <QByteArray>
#include <QList>
#include <QTimer>
#include <functional>

namespace plcsim {

// The station's answer pieces on their way out: each piece waits its delay,
// then goes to write, in order. Shared by the TCP and the serial transport.
class PacedOutput {
public:
    explicit PacedOutput(std::function<void(const QByteArray&)> write);

    void add(const QList<Chunk>& chunks);
    // Stops and forgets what has not gone out; returns how many pieces that was.
    qsizetype clear();
    qsizetype size() const { return m_pending.size(); }

private:
    void pump();
    void writeFront();

    std::function<void(const QByteArray&)> m_write;
    QTimer m_timer;
    QList<Chunk> m_pending;
};

} // namespace plcsim
