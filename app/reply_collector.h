#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <functional>

// Cuts the bytes of one connection into STX..ETX frames for the command
// cycle. It holds memory only while inside a frame, at most Capacity bytes,
// so an idle connection costs next to nothing.
//
// After an ETX the collector stays inside the frame: bytes that follow
// without a new STX are appended, and the next ETX delivers everything from
// the first STX on. Replies that arrive back to back each start with their
// own STX and so are delivered separately.
class TReplyCollector {
public:
    static constexpr int Capacity = 16384;

    // Feeds received bytes; onFrame gets each completed frame as it closes.
    void Feed(const char* data, std::size_t count, const std::function<void(const QByteArray&)>& onFrame);

    bool InFrame() const { return m_inFrame; }
    // Bytes fed so far; inside onFrame, up to and including the frame's ETX.
    std::int64_t Fed() const { return m_fed; }
    int Count() const { return static_cast<int>(m_buffer.size()); }

private:
    void drop() {
        m_buffer = QByteArray();
        m_inFrame = false;
    }

    QByteArray m_buffer;
    std::int64_t m_fed = 0;
    bool m_inFrame = false;
};
