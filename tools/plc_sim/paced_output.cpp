/*
 * Holds the station's answer pieces in order and writes each one out only after its own delay. add
 * appends and calls pump, which writes every piece at the front that has no delay and stops at the
 * first that has one, starting the single-shot timer for it. The timeout writes that piece and
 * pumps again, and clear stops the timer and drops whatever is still queued.
 */
#include "paced_output.h"

namespace plcsim {

PacedOutput::PacedOutput(std::function<void(const QByteArray&)> write) : m_write(std::move(write)) {
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        writeFront();
        pump();
    });
}

void PacedOutput::add(const QList<Chunk>& chunks) {
    m_pending += chunks;
    pump();
}

qsizetype PacedOutput::clear() {
    m_timer.stop();
    const qsizetype dropped = m_pending.size();
    m_pending.clear();
    return dropped;
}

void PacedOutput::pump() {
    // An active timer means the front piece is still waiting, so pieces added meanwhile queue
    // behind it instead of going out ahead of it.
    while (!m_pending.isEmpty() && !m_timer.isActive()) {
        if (m_pending.front().delayMs > 0) {
            m_timer.start(m_pending.front().delayMs);
            return;
        }
        writeFront();
    }
}

void PacedOutput::writeFront() {
    if (m_pending.isEmpty())
        return;
    const Chunk chunk = m_pending.takeFirst();
    m_write(chunk.bytes);
}

} // namespace plcsim
