#pragma once

// The asynchronous socket layer under the TCP component: a listening socket,
// a connecting socket and one connection socket per connection, all driven
// by the event loop of the thread they live on. It is a thin adapter over
// QTcpServer and QTcpSocket that gives the component the notification model
// it is written for: connect, read, write, disconnect and error
// notifications, a send that takes what the system can take now and says
// when it would block, a close that raises the disconnect notification
// before it returns, and socket error codes in the Windows Sockets numbering
// (10035, 10048, 10054, ...). The connections a listening socket accepts
// are read straight from the system and watched through one readiness group
// (readiness_group.h), so that the event loop's wake-ups do not grow with
// their number.

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QSocketNotifier;
class QTcpSocket;

namespace sockets {

class ReadinessGroup;

// Socket error codes as the components number them.
namespace wsa {
inline constexpr int Access = 10013;           // permission denied
inline constexpr int Invalid = 10022;          // invalid argument
inline constexpr int TooManyOpen = 10024;      // too many open files
inline constexpr int WouldBlock = 10035;       // the call would block
inline constexpr int NotSupported = 10045;     // operation not supported
inline constexpr int AddressInUse = 10048;     // address already in use
inline constexpr int AddressNotAvail = 10049;  // cannot assign requested address
inline constexpr int NetDown = 10050;          // network is down
inline constexpr int NetUnreachable = 10051;   // network is unreachable
inline constexpr int ConnAborted = 10053;      // connection aborted
inline constexpr int ConnReset = 10054;        // connection reset by peer
inline constexpr int NoBuffers = 10055;        // no buffer space
inline constexpr int NotConnected = 10057;     // not connected
inline constexpr int Shutdown = 10058;         // cannot send after shutdown
inline constexpr int TimedOut = 10060;         // connection timed out
inline constexpr int ConnRefused = 10061;      // connection refused
inline constexpr int HostUnreachable = 10065;  // no route to host
inline constexpr int HostNotFound = 11001;     // name not known
} // namespace wsa

// The address a listening socket binds, from what a user wrote: empty or "*"
// for every address, IPv4 and IPv6 on one socket; otherwise a numeric IPv4
// or IPv6 address, the latter also in brackets ("[::1]"). "0.0.0.0" is every
// IPv4 address, "::" every IPv6 address (and no IPv4 one). Null for text
// that is neither.
std::optional<QHostAddress> ListenAddress(const QString& text);

// An address as the components show and key it: an IPv4 peer reaching an
// IPv6 socket (::ffff:a.b.c.d) is written as its IPv4 address.
QString AddressText(const QHostAddress& address);

// The number of a system error (errno) in the components' numbering; codes
// without a socket meaning are passed on unchanged.
int CodeFromErrno(int err);

// Kinds of error notification.
enum TErrorEvent : std::uint8_t {
    eeGeneral = 0,
    eeSend = 1,
    eeReceive = 2,
    eeConnect = 3,
    eeDisconnect = 4,
    eeAccept = 5,
    eeLookup = 6,
};

// The error the socket layer raises: a failing system call on a thread
// without an error hook ("Windows socket error: ..."), or an error
// notification whose handler left the code non-zero ("Asynchronous socket
// error %d").
class ESocketError : public std::runtime_error {
public:
    explicit ESocketError(const QString& message);
};

// Per-thread hook for failing socket calls of this layer. While a thread has
// one, a failing call (other than one that would block) is reported to the
// hook and the layer goes on as if it had succeeded, instead of raising
// ESocketError. Returns the previous hook of the calling thread.
using SocketErrorHook = void (*)(int code);
SocketErrorHook SetSocketErrorHook(SocketErrorHook hook);

class ConnectionSocket;

// The notifications a listening or connecting socket passes to its user for
// each of its connections. Sender is the listening or connecting socket.
struct SocketEvents {
    std::function<void(QObject* Sender, ConnectionSocket* Socket)> OnConnect;
    std::function<void(QObject* Sender, ConnectionSocket* Socket)> OnRead;
    std::function<void(QObject* Sender, ConnectionSocket* Socket)> OnWrite;
    std::function<void(QObject* Sender, ConnectionSocket* Socket)> OnDisconnect;
    // Code is passed by reference: left non-zero, the layer raises
    // ESocketError("Asynchronous socket error <code>") after the handler.
    std::function<void(QObject* Sender, ConnectionSocket* Socket, TErrorEvent Kind, int& Code)>
        OnError;
};

// One connection. Its lifetime is counted: the listening socket holds it
// while it is listed, and users that keep the pointer past a notification
// take a reference (SocketRef). It is freed when the last one goes, never
// while one of its own notifications is still running.
class ConnectionSocket : public QObject {
    Q_OBJECT

public:
    // Received bytes a connection holds in the process before the system
    // keeps the rest (and the peer, through TCP flow control, waits): what
    // one peer can make the process hold for reading stays bounded.
    static constexpr qint64 ReadBufferLimit = 64 * 1024;

    ~ConnectionSocket() override;

    // The system handle, -1 when there is none.
    qintptr Handle() const;
    bool Connected() const;
    // Peer as text and number, from the peer name (AddressText); empty and
    // 0 when not connected.
    QString RemoteAddress() const;
    int RemotePort() const;
    // The peer's IPv4 address as it sits in the socket address (network
    // byte order), and its port in host order; zeros when not connected.
    // An IPv6 peer has no IPv4 address: 0 (its RemoteAddress names it).
    std::uint32_t PeerAddressNetworkOrder() const;
    std::uint16_t PeerPort() const;

    // Bytes that can be received now without waiting.
    qint64 ReceiveLength() const;
    // Count received, or -1.
    int ReceiveBuf(void* buffer, int count);
    // Count the system took, or -1 when it would block (or the send failed:
    // then the error notification has been raised and the socket closed).
    // A short or blocked send arms a write notification for when the
    // socket can take more.
    int SendBuf(const void* buffer, int count);
    // A write notification as soon as the socket can take bytes.
    void RequestWriteNotification();
    // Raises the disconnect notification (if the connection was open) and
    // then closes the connection.
    void Close();

    // System socket options; a failure goes to the thread's error hook.
    bool GetOption(int level, int name, int& value);
    bool SetOption(int level, int name, int value);
    // Keep-alive probes after timeMs of silence, repeated every intervalMs.
    bool SetKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs);

    // Free for the user of the socket (the TCP component keeps its record).
    void* Data = nullptr;

    void AddRef() { ++m_refs; }
    void Release();

private:
    friend class ServerSocket;
    friend class ClientSocket;

    ConnectionSocket(QObject* sender, std::shared_ptr<SocketEvents> events, QTcpSocket* socket);
    // An accepted connection's own descriptor, watched through group.
    ConnectionSocket(QObject* sender, std::shared_ptr<SocketEvents> events, int fd,
                     std::shared_ptr<ReadinessGroup> group);
    void open();
    // The group's report for a connection of its own descriptor.
    void onReady(bool readable, bool writable, bool hangUp);
    qint64 waitingBytes() const;
    void wireSignals();
    void raiseConnect();
    void raiseRead();
    void raiseWrite();
    void raiseDisconnect();
    void raiseError(TErrorEvent kind, int code);
    void dropWriteNotifier();
    void onQtError(int error);
    void onQtStateChanged(int state);
    template <class F> void guarded(F&& f);

    QObject* m_sender;
    std::shared_ptr<SocketEvents> m_events;
    // Either Qt's socket (a connecting socket's connection) or a descriptor
    // of its own in a readiness group (an accepted one).
    QTcpSocket* m_socket = nullptr;
    int m_fd = -1;
    std::shared_ptr<ReadinessGroup> m_group;
    std::uint64_t m_token = 0;
    // From the disconnect notification on, what is left to read: the
    // system may hold far more than a process buffer would have.
    qint64 m_closingBudget = -1;
    QHostAddress m_peer;
    quint16 m_peerPort = 0;
    QSocketNotifier* m_writeNotifier = nullptr;
    std::function<void(ConnectionSocket*)> m_onClosed;
    int m_refs = 1;
    int m_dispatching = 0;
    bool m_open = false;
    bool m_disconnectRaised = false;
    bool m_wasConnected = false;
    bool m_freePending = false;
};

// A counted reference to a connection socket.
class SocketRef {
public:
    SocketRef() = default;
    SocketRef(ConnectionSocket* s) : m_s(s) {
        if (m_s)
            m_s->AddRef();
    }
    SocketRef(const SocketRef& o) : SocketRef(o.m_s) {}
    SocketRef(SocketRef&& o) noexcept : m_s(o.m_s) { o.m_s = nullptr; }
    SocketRef& operator=(SocketRef o) noexcept {
        std::swap(m_s, o.m_s);
        return *this;
    }
    ~SocketRef() {
        if (m_s)
            m_s->Release();
    }
    ConnectionSocket* get() const { return m_s; }
    ConnectionSocket* operator->() const { return m_s; }
    explicit operator bool() const { return m_s != nullptr; }
    friend bool operator==(const SocketRef& a, const ConnectionSocket* b) { return a.m_s == b; }

private:
    ConnectionSocket* m_s = nullptr;
};

// The listening socket: on Address (by default every address, IPv4 and IPv6
// on one socket, IPv4 peers named by their IPv4 address), with the largest backlog the
// system allows, so that many stations reconnecting at once (a mobile cell
// coming back) are all queued rather than reset or delayed. At most
// AcceptsPerTurn connections are taken per event-loop turn, so a storm of
// connections cannot hold up the ones already open. Each accepted
// connection gets a ConnectionSocket that raises OnConnect at once. After
// a connection's disconnect notification the listening socket drops it from
// its list and lets it go (it is freed once nobody holds a reference).
class ServerSocket : public QObject {
    Q_OBJECT

public:
    explicit ServerSocket(const SocketEvents& events);
    // Closes everything without notifying and frees itself as soon as none
    // of its notifications is running. Use instead of delete.
    void Dispose();

    int Port() const { return m_port; }
    void SetPort(int port) { m_port = port; }
    QHostAddress Address() const { return m_address; }
    // Takes effect at the next Activate.
    void SetAddress(const QHostAddress& address) { m_address = address; }
    // SO_REUSEPORT: other processes that set it too listen on the same
    // address and port, and the system spreads new connections over them.
    // Takes effect at the next Activate.
    bool ReusePort() const { return m_reusePort; }
    void SetReusePort(bool on) { m_reusePort = on; }
    // Binds and listens. A failure goes to the thread's error hook: first
    // the failing call's code, then 10022 for the listen that cannot follow.
    void Activate();
    void Deactivate();
    bool Active() const;
    int LocalPort() const;

    const std::vector<ConnectionSocket*>& Connections() const { return m_connections; }

    // The system's maximum listen backlog (/proc/sys/net/core/somaxconn,
    // SOMAXCONN where that cannot be read).
    static int SystemListenBacklog();
    static constexpr int AcceptsPerTurn = 16;

private:
    class Listener;
    ~ServerSocket() override;
    void takePending();
    void accept(QTcpSocket* qsocket);
    void forget(ConnectionSocket* socket);
    // Binds and listens on a socket of its own (for options Qt does not
    // set) and hands it to the listener; errno's code on failure, else 0.
    int listenOwnSocket();

    std::shared_ptr<SocketEvents> m_events;
    // Null when the system has no epoll set to give; connections are then
    // Qt's sockets, each watched by the event loop.
    std::shared_ptr<ReadinessGroup> m_group;
    Listener* m_listener;
    bool m_reusePort = false;
    std::vector<ConnectionSocket*> m_connections;
    QHostAddress m_address{QHostAddress::Any};
    int m_port = 0;
    int m_dispatching = 0;
    bool m_disposed = false;
    bool m_takeScheduled = false;
};

// The connecting socket. Activate starts the name lookup and the connection
// asynchronously; errors arrive as notifications afterwards. Its one
// connection socket lives as long as the connecting socket.
class ClientSocket : public QObject {
    Q_OBJECT

public:
    explicit ClientSocket(const SocketEvents& events);
    void Dispose();

    QString Host() const { return m_host; }
    void SetHost(const QString& host) { m_host = host; }
    int Port() const { return m_port; }
    void SetPort(int port) { m_port = port; }
    void Activate();
    // Closes the connection (raising the disconnect notification when it
    // was open) and stops a connection attempt.
    void Deactivate();
    bool Active() const { return m_active; }
    ConnectionSocket* Connection() const { return m_connection; }

private:
    ~ClientSocket() override;

    std::shared_ptr<SocketEvents> m_events;
    ConnectionSocket* m_connection;
    QString m_host;
    int m_port = 0;
    unsigned m_attempt = 0;
    int m_dispatching = 0;
    bool m_active = false;
    bool m_disposed = false;
};

} // namespace sockets
