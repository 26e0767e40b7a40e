#pragma once

#include "controller/reply_collector.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

// Sorts the frames of many connections into those that answer the command
// under way and those that do not.
//
// Every connection has its own collector, so bytes of one station never
// complete another station's frame. A station answers its requests in the
// order it got them, so each connection keeps the requests it has not
// answered yet, oldest first: its next frame is the reply to the oldest of
// them. That frame answers the command under way only if that request
// belongs to it; a reply to an earlier command (an InGet answered late
// while the OutGet waits, which would read alike) or a frame nobody asked
// for is left to the terminal. A frame that began before a request was sent
// cannot be the reply to it (a reply sent twice in one go). A request counts
// as lost, and is no longer waited for, once its reply timer has run out.
class TReplyRouter {
public:
    // The connection's identity: the channel the TCP component reports.
    using Connection = const void*;
    // Requests a connection can owe; older ones are forgotten.
    static constexpr int MaxOwed = 16;

    struct Verdict {
        // Serial of the command whose request this frame answers, 0 when it
        // answers nothing a connection still owes.
        std::uint64_t serial = 0;
        // Other connections still owe a reply to that command.
        bool othersOwe = false;
    };
    using FrameSink = std::function<void(const QByteArray& frame, const Verdict& verdict)>;

    explicit TReplyRouter(int replyTimeoutMs);

    // The request of command `serial` has been handed to these connections.
    void RequestSent(std::uint64_t serial, const std::vector<Connection>& connections);
    // The reply timer of command `serial` ran out: its requests are lost.
    void ReplyTimedOut(std::uint64_t serial);
    // Bytes received from one connection, in order.
    void Feed(Connection connection, const char* data, std::size_t count, const FrameSink& onFrame);
    // The connection is gone; safe from inside a FrameSink.
    void Forget(Connection connection);

    // Bytes the connection sent since its last reply to a request of its own.
    std::int64_t BytesWithoutReply(Connection connection) const;
    int Owed(Connection connection) const;
    int ConnectionCount() const { return static_cast<int>(m_connections.size()); }

private:
    struct Request {
        std::uint64_t serial;
        std::uint32_t sentAt;
        std::int64_t sentAfterByte; // bytes received from the connection by then
        bool lost;
    };
    struct PerConnection {
        TReplyCollector collector;
        std::deque<Request> owed;
        std::int64_t withoutReply = 0;
        std::int64_t received = 0; // handed to Feed, also the bytes not collected yet
        bool gone = false;
    };

    PerConnection& At(Connection connection);
    bool Owes(const PerConnection& c, std::uint64_t serial) const;
    void OnFrame(Connection connection, PerConnection& c, const QByteArray& frame,
                 const FrameSink& sink);

    std::unordered_map<Connection, std::unique_ptr<PerConnection>> m_connections;
    int m_replyTimeoutMs;
    int m_feeding = 0;
};
