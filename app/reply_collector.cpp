#include "reply_collector.h"

namespace {
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
} // namespace

void TReplyCollector::Feed(const char* data, std::size_t count,
                           const std::function<void(const QByteArray&)>& onFrame) {
    for (std::size_t i = 0; i < count; ++i) {
        const char b = data[i];
        ++m_fed;
        if (b == STX) {
            m_buffer.resize(1);
            m_buffer[0] = STX;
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
        m_buffer.append(b);
        if (b == ETX) {
            const QByteArray frame = m_buffer;
            onFrame(frame);
        } else if (m_buffer.size() >= Capacity) {
            drop();
        }
    }
}
