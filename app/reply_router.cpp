#include "reply_router.h"

#include "toolkit/tick_clock.h"

#include <algorithm>

TReplyRouter::TReplyRouter(int replyTimeoutMs) : m_replyTimeoutMs(replyTimeoutMs) {}

TReplyRouter::PerConnection& TReplyRouter::At(Connection connection) {
    auto& slot = m_connections[connection];
    if (!slot)
        slot = std::make_unique<PerConnection>();
    return *slot;
}

void TReplyRouter::RequestSent(std::uint64_t serial, const std::vector<Connection>& connections) {
    const std::uint32_t now = toolkit::TickCount();
    for (Connection connection : connections) {
        PerConnection& c = At(connection);
        // Requests whose reply time has passed are taken as lost; waiting for
        // them would make every later reply of the station count as late.
        std::erase_if(c.owed, [&](const Request& r) {
            return r.lost || static_cast<std::int64_t>(now - r.sentAt) >= m_replyTimeoutMs;
        });
        if (static_cast<int>(c.owed.size()) >= MaxOwed)
            c.owed.pop_front();
        c.owed.push_back({serial, now, c.received, false});
    }
}

void TReplyRouter::ReplyTimedOut(std::uint64_t serial) {
    for (auto& [connection, c] : m_connections)
        for (Request& r : c->owed)
            if (r.serial == serial)
                r.lost = true;
}

bool TReplyRouter::Owes(const PerConnection& c, std::uint64_t serial) const {
    return std::any_of(c.owed.begin(), c.owed.end(),
                       [&](const Request& r) { return r.serial == serial && !r.lost; });
}

void TReplyRouter::Feed(Connection connection, const char* data, std::size_t count,
                        const FrameSink& onFrame) {
    PerConnection& c = At(connection);
    c.withoutReply += static_cast<std::int64_t>(count);
    c.received += static_cast<std::int64_t>(count);
    ++m_feeding;
    c.collector.Feed(data, count, [&](const QByteArray& frame) {
        if (!c.gone)
            OnFrame(connection, c, frame, onFrame);
    });
    --m_feeding;
    if (m_feeding == 0)
        std::erase_if(m_connections, [](const auto& entry) { return entry.second->gone; });
}

void TReplyRouter::OnFrame(Connection connection, PerConnection& c, const QByteArray& frame,
                           const FrameSink& sink) {
    Verdict verdict;
    const std::int64_t frameStart = c.collector.Fed() - frame.size();
    if (!c.owed.empty() && frameStart >= c.owed.front().sentAfterByte) {
        verdict.serial = c.owed.front().serial;
        c.owed.pop_front();
        c.withoutReply = 0;
        for (const auto& [other, state] : m_connections)
            if (other != connection && !state->gone && Owes(*state, verdict.serial)) {
                verdict.othersOwe = true;
                break;
            }
    }
    sink(frame, verdict);
}

void TReplyRouter::Forget(Connection connection) {
    auto it = m_connections.find(connection);
    if (it == m_connections.end())
        return;
    if (m_feeding > 0)
        it->second->gone = true; // its collector may be running; erased when feeding ends
    else
        m_connections.erase(it);
}

std::int64_t TReplyRouter::BytesWithoutReply(Connection connection) const {
    auto it = m_connections.find(connection);
    return it == m_connections.end() ? 0 : it->second->withoutReply;
}

int TReplyRouter::Owed(Connection connection) const {
    auto it = m_connections.find(connection);
    return it == m_connections.end() ? 0 : static_cast<int>(it->second->owed.size());
}
