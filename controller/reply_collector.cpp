#include "reply_collector.h"

namespace {
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
} // namespace

void TReplyCollector::Feed(const char* data, std::size_t count,
                           const std::function<void(const QByteArray&)>& onFrame) {
    for (std::size_t i = 0; i < count; ++i) {
        const char b = data[i];
        // Counted byte by byte, so that Fed() is right inside onFrame even
        // when the receiver feeds this collector again from there.
        ++m_fed;
        if (b == STX) {
            // Emptied, not freed: a connection's replies are all of a size,
            // and the next one fits where the last one was.
            m_buffer.resize(0);
            m_buffer.append(STX);
            m_inFrame = true;
            continue;
        }
        if (!m_inFrame)
            continue;
        if (m_buffer.size() >= Capacity) {
            // Only possible right after an ETX landed in the last place.
            drop();
            continue;
        }
        // Plain bytes up to the next STX or ETX go in with one append.
        std::size_t end = i;
        const std::size_t room = std::size_t(Capacity - m_buffer.size());
        while (end < count && end - i < room && data[end] != STX && data[end] != ETX)
            ++end;
        if (end > i) {
            m_buffer.append(data + i, qsizetype(end - i));
            m_fed += qint64(end - i - 1);
            i = end - 1;
            if (m_buffer.size() >= Capacity)
                drop();
            continue;
        }
        // data[i] is an ETX here. The receiver gets its own copy: what it
        // does may feed this collector again.
        m_buffer.append(b);
        // An ETX in the last place leaves the frame full but open: the next
        // byte other than an STX drops it (above).
        const QByteArray frame = m_buffer;
        onFrame(frame);
    }
}
