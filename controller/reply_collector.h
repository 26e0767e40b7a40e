#pragma once

#include <QByteArray>
#include <cstddef>
#include <functional>

// Cuts one connection's bytes into STX..ETX frames for the command cycle.
//
// After an ETX the collector stays inside the frame: bytes that follow
// without a new STX are appended, and the next ETX delivers everything from
// the first STX on. Replies that arrive back to back each start with their
// own STX and so are delivered separately.
//
// The buffer grows with the frame and is kept for the next one; it is
// freed when a frame is dropped. A receiver that keeps a frame it was given
// makes the next frame take a buffer of its own.
class TReplyCollector {
public:
    static constexpr int Capacity = 16384;

    // Feeds received bytes; onFrame gets each completed frame as it closes.
    void Feed(const char* data, std::size_t count,
              const std::function<void(const QByteArray&)>& onFrame);

    bool InFrame() const { return m_inFrame; }
    int Count() const { return static_cast<int>(m_buffer.size()); }
    // Bytes fed so far; inside onFrame, up to and including the frame's ETX.
    qint64 Fed() const { return m_fed; }

private:
    void drop() {
        m_buffer = QByteArray();
        m_inFrame = false;
    }

    QByteArray m_buffer;
    qint64 m_fed = 0;
    bool m_inFrame = false;
};
