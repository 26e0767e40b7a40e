#pragma once

#include <QByteArray>
#include <array>
#include <cstddef>
#include <functional>

// Cuts the bytes of all stations into STX..ETX frames for the command cycle.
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
    int Count() const { return m_count; }

private:
    void drop() {
        m_count = 0;
        m_inFrame = false;
    }

    std::array<char, Capacity> m_buffer{};
    int m_count = 0;
    bool m_inFrame = false;
};
