#include "reply_collector.h"

namespace {
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
} // namespace

void TReplyCollector::Feed(const char* data, std::size_t count,
                           const std::function<void(const QByteArray&)>& onFrame) {
    const qint64 base = m_fed;
    m_fed = base + qint64(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char b = data[i];
        if (b == STX) {
            m_buffer.clear();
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
            i = end - 1;
            if (m_buffer.size() >= Capacity)
                drop();
            continue;
        }
        // data[i] is an ETX here.
        m_buffer.append(b);
        m_fed = base + qint64(i) + 1;
        onFrame(m_buffer);
        m_fed = base + qint64(count);
        if (m_buffer.size() >= Capacity)
            drop();
    }
}
