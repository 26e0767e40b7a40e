/*
 * Adapts TCP connections and listeners to components that expect Windows-style socket error
 * numbers and a table of event callbacks. ConnectionSocket works in one of two modes. It either
 * wraps a QTcpSocket, used for client connections and for accepted ones when no readiness group
 * could be made, or it owns a raw descriptor served by a shared ReadinessGroup. In both modes
 * reads, writes, connects, disconnects and errors reach the SocketEvents handlers with the owning
 * ServerSocket or ClientSocket as sender. Lifetime combines a reference count with a dispatch
 * count, so a connection whose last reference goes inside a notification is freed only after that
 * notification unwinds. ServerSocket accepts through a QTcpServer subclass and takes pending
 * connections in queued batches. A connection stays in its list until the connection raises its
 * disconnect.
 */
#include "comm/socket_layer.h"

#include "comm/readiness_group.h"

#include "toolkit/error_handler.h"
#include "utils/lum_utils.h"

#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace sockets {

namespace {

// One hook per thread: setting it affects only calls made on that thread, and while it is null a
// failure throws instead.
thread_local SocketErrorHook t_hook = nullptr;

// A failing socket call: to the thread's hook if it has one, otherwise an
// error for the caller. Calls that would block are not failures.
void reportFailure(int code, const char* api) {
    // A non-blocking call that cannot proceed yet is the normal case for these sockets, so it is
    // neither reported nor thrown.
    if (code == wsa::WouldBlock)
        return;
    if (SocketErrorHook hook = t_hook) {
        hook(code);
        return;
    }
    // Without a hook the caller gets an ESocketError whose text carries the system's message, the
    // number and the failing call's name.
    throw ESocketError(QStringLiteral("Windows socket error: %1 (%2), on API '%3'")
                           .arg(SystemErrorText(static_cast<std::uint32_t>(code)))
                           .arg(code)
                           .arg(QLatin1String(api)));
}

struct QtErrorCode {
    TErrorEvent kind;
    int code;
};

// Qt reports socket failures as its own error kinds; map them to the
// numbering the components use. Whether the connection had been
// established decides between a connect and a receive failure.
QtErrorCode fromQtError(QAbstractSocket::SocketError error, bool wasConnected) {
    // The kind for generic failures follows the connection state. A timeout before connecting is
    // {eeConnect, TimedOut}; after connecting it is {eeReceive, TimedOut}.
    const TErrorEvent io = wasConnected ? eeReceive : eeConnect;
    switch (error) {
    // A refusal and a failed lookup keep their own kinds whatever the state, since both can only
    // happen while connecting.
    case QAbstractSocket::ConnectionRefusedError:
        return {eeConnect, wsa::ConnRefused};
    case QAbstractSocket::HostNotFoundError:
        return {eeLookup, wsa::HostNotFound};
    case QAbstractSocket::SocketTimeoutError:
        return {io, wsa::TimedOut};
    case QAbstractSocket::SocketAccessError:
        return {io, wsa::Access};
    case QAbstractSocket::SocketResourceError:
        return {io, wsa::NoBuffers};
    case QAbstractSocket::AddressInUseError:
        return {io, wsa::AddressInUse};
    case QAbstractSocket::SocketAddressNotAvailableError:
        return {io, wsa::AddressNotAvail};
    case QAbstractSocket::UnsupportedSocketOperationError:
        return {io, wsa::NotSupported};
    case QAbstractSocket::NetworkError:
        // After connecting, a network failure reads as an aborted connection; before, as an
        // unreachable network.
        return {io, wasConnected ? wsa::ConnAborted : wsa::NetUnreachable};
    default:
        return {io, wasConnected ? wsa::ConnAborted : wsa::Invalid};
    }
}

// The numbering for listener failures differs from connections in one place: a resource shortage
// maps to TooManyOpen rather than NoBuffers.
int fromServerError(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::AddressInUseError:
        return wsa::AddressInUse;
    case QAbstractSocket::SocketAccessError:
        return wsa::Access;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return wsa::AddressNotAvail;
    case QAbstractSocket::SocketResourceError:
        return wsa::TooManyOpen;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return wsa::NotSupported;
    default:
        return wsa::Invalid;
    }
}

} // namespace

// Blank text or "*" means every address. A bracketed literal is accepted only when it parses as
// IPv6, and text that does not parse gives nullopt.
std::optional<QHostAddress> ListenAddress(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty() || t == u'*')
        return QHostAddress(QHostAddress::Any);
    QString literal = t;
    const bool bracketed = t.startsWith(u'[') && t.endsWith(u']');
    if (bracketed)
        literal = t.mid(1, t.size() - 2);
    QHostAddress address;
    if (!address.setAddress(literal))
        return std::nullopt;
    // Brackets go round IPv6 addresses only.
    if (bracketed && address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    return address;
}

// An IPv4-mapped IPv6 address, as a dual-stack listener reports its IPv4 peers, is shown in plain
// dotted IPv4 form; anything else is shown as Qt prints it.
QString AddressText(const QHostAddress& address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4).toString();
    return address.toString();
}

// Maps errno values to the numbering the components use. A value with no entry is returned
// unchanged, so a caller may see a raw errno. Some entries are bare numbers rather than named
// constants.
int CodeFromErrno(int err) {
    switch (err) {
    case EACCES:
        return wsa::Access;
    case EINVAL:
        return wsa::Invalid;
    case EMFILE:
    case ENFILE:
        return wsa::TooManyOpen;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Guarded because the two names share a value on some systems, and a repeated case label would
    // not compile.
    case EWOULDBLOCK:
#endif
        return wsa::WouldBlock;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
    case EBADF:
        return 10038;
    case EMSGSIZE:
        return 10040;
    case EOPNOTSUPP:
        return wsa::NotSupported;
    case EADDRINUSE:
        return wsa::AddressInUse;
    case EADDRNOTAVAIL:
        return wsa::AddressNotAvail;
    case ENETDOWN:
        return wsa::NetDown;
    case ENETUNREACH:
        return wsa::NetUnreachable;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return wsa::ConnAborted;
    case ECONNRESET:
        return wsa::ConnReset;
    case ENOBUFS:
        return wsa::NoBuffers;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return wsa::NotConnected;
    case EPIPE:
    case ESHUTDOWN:
        return wsa::Shutdown;
    case ETIMEDOUT:
        return wsa::TimedOut;
    case ECONNREFUSED:
        return wsa::ConnRefused;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return wsa::HostUnreachable;
    default:
        return err;
    }
}

ESocketError::ESocketError(const QString& message) : std::runtime_error(message.toStdString()) {}

// Returns the hook it replaces, so a caller can restore it when done.
SocketErrorHook SetSocketErrorHook(SocketErrorHook hook) {
    SocketErrorHook previous = t_hook;
    t_hook = hook;
    return previous;
}

// --- ConnectionSocket ------------------------------------------------------------

ConnectionSocket::ConnectionSocket(QObject* sender, std::shared_ptr<SocketEvents> events,
                                   QTcpSocket* socket)
    : m_sender(sender), m_events(std::move(events)), m_socket(socket) {
    // Parented to the connection, so the QTcpSocket is deleted with it.
    m_socket->setParent(this);
    wireSignals();
}

// Takes ownership of fd; the group must be non-null, since it is dereferenced below.
ConnectionSocket::ConnectionSocket(QObject* sender, std::shared_ptr<SocketEvents> events, int fd,
                                   std::shared_ptr<ReadinessGroup> group)
    : m_sender(sender), m_events(std::move(events)), m_fd(fd), m_group(std::move(group)) {
    // The peer is read once here because no QTcpSocket keeps it. If getpeername fails, the address
    // stays null and the port 0.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        m_peer.setAddress(reinterpret_cast<const sockaddr*>(&peer));
        if (peer.ss_family == AF_INET)
            m_peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6)
            m_peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The handler captures this; both the destructor and Close remove the membership before the
    // descriptor is closed, so the group never calls a dead connection.
    m_token = m_group->Add(fd, [this](ReadinessGroup::Readiness r) {
        onReady(r.readable, r.writable, r.hangUp);
    });
    // A descriptor the set cannot take is a connection that can never be
    // read: it is not kept.
    if (m_token == 0) {
        ::close(fd);
        // With m_fd at -1, Connected is false and neither Close nor the destructor touches the
        // group.
        m_fd = -1;
    }
}

// After Close, m_fd is already -1 and nothing is left to do here.
ConnectionSocket::~ConnectionSocket() {
    if (m_fd >= 0 && m_group) {
        m_group->Remove(m_token);
        ::close(m_fd);
    }
}

// Order matters: a writable report is raised first, then the read, and the hang-up last, so the
// final read notification comes before the disconnect.
void ConnectionSocket::onReady(bool readable, bool writable, bool hangUp) {
    guarded([&] {
        if (writable)
            raiseWrite();
        // Bytes the user leaves keep the descriptor readable, and it hears
        // of them again on the next turn, as it would from Qt's buffer.
        if (readable)
            raiseRead();
        // The peer is gone (closed, reset, or an error is waiting): the
        // connection ends as Qt's does when it reads the end, after the read
        // notification. The disconnect comes before the descriptor is
        // closed, so what the peer sent last can still be taken then.
        if (hangUp && m_fd >= 0)
            Close();
    });
}

// Bytes the kernel holds for the descriptor; 0 once it is closed or if the query fails.
qint64 ConnectionSocket::waitingBytes() const {
    int n = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &n) != 0)
        return 0;
    return n;
}

// Only the QTcpSocket mode gets these signals; the descriptor mode learns everything from the
// group.
void ConnectionSocket::wireSignals() {
    connect(m_socket, &QIODevice::readyRead, this, [this] { guarded([this] { raiseRead(); }); });
    connect(m_socket, &QAbstractSocket::connected, this, [this] {
        guarded([this] {
            // Recorded so that later Qt errors map to receive failures rather than connect
            // failures.
            m_wasConnected = true;
            raiseConnect();
        });
    });
    connect(m_socket, &QAbstractSocket::disconnected, this, [this] {
        guarded([this] {
            // The disconnect is raised only if Close has not already raised it, so the handler
            // hears it once.
            dropWriteNotifier();
            if (!m_disconnectRaised)
                raiseDisconnect();
        });
    });
    connect(m_socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                guarded([this, error] { onQtError(static_cast<int>(error)); });
            });
    connect(m_socket, &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) {
                // Dropping the notifier on every entry to the unconnected state, whichever signal
                // comes first, keeps it from outliving the handle.
                if (state == QAbstractSocket::UnconnectedState)
                    dropWriteNotifier();
            });
}

// Runs a notification that Qt delivered. The connection may lose its last
// reference inside; it is then freed only after Qt's own frames for it have
// unwound.
template <class F> void ConnectionSocket::guarded(F&& f) {
    // For example, with m_refs 1, a handler calls Release. The count goes 2→1 inside and returns
    // early; after the call it drops to 0 with no dispatch left, so deleteLater runs once.
    ++m_dispatching;
    ++m_refs;
    toolkit::RunGuarded(std::forward<F>(f));
    --m_refs;
    // m_freePending keeps a second unwinding from scheduling another deletion.
    if (--m_dispatching == 0 && m_refs == 0 && !m_freePending) {
        m_freePending = true;
        deleteLater();
    }
}

// Outside any notification, the last Release deletes at once; inside one, the deletion is left to
// guarded.
void ConnectionSocket::Release() {
    if (--m_refs > 0)
        return;
    if (m_dispatching > 0 || m_freePending)
        return; // the running notification frees it when it has unwound
    delete this;
}

// Clearing the flag lets a connection that is opened again raise its next disconnect.
void ConnectionSocket::open() {
    m_open = true;
    m_disconnectRaised = false;
}

qintptr ConnectionSocket::Handle() const { return m_socket ? m_socket->socketDescriptor() : m_fd; }

// In descriptor mode, open means the owner has opened it and the descriptor is still held.
bool ConnectionSocket::Connected() const {
    if (!m_socket)
        return m_open && m_fd >= 0;
    return m_open && m_socket->state() == QAbstractSocket::ConnectedState;
}

QString ConnectionSocket::RemoteAddress() const {
    if (!Connected())
        return QString();
    return AddressText(m_socket ? m_socket->peerAddress() : m_peer);
}

int ConnectionSocket::RemotePort() const { return PeerPort(); }

// Gives 0 for a peer that has no IPv4 form, and when not connected.
std::uint32_t ConnectionSocket::PeerAddressNetworkOrder() const {
    if (!Connected())
        return 0;
    bool ok = false;
    const quint32 host = (m_socket ? m_socket->peerAddress() : m_peer).toIPv4Address(&ok);
    return ok ? qToBigEndian(host) : 0;
}

std::uint16_t ConnectionSocket::PeerPort() const {
    if (!Connected())
        return 0;
    return m_socket ? m_socket->peerPort() : m_peerPort;
}

// In descriptor mode the length is capped as Qt's buffer would cap it. After Close only the
// remaining budget counts; for example, with 10 bytes waiting and 4 left in the budget, it reports
// 4.
qint64 ConnectionSocket::ReceiveLength() const {
    if (!m_socket) {
        const qint64 n = waitingBytes();
        // No more at once than Qt's buffer would hold, and at the end no
        // more than it would have held then.
        const qint64 budget = m_closingBudget >= 0 ? m_closingBudget : ReadBufferLimit;
        return std::min(n, budget);
    }
    return m_socket->isOpen() ? m_socket->bytesAvailable() : 0;
}

// Returns bytes read, 0 when nothing waits, or -1 for a negative count, a closed handle or a
// failed read.
int ConnectionSocket::ReceiveBuf(void* buffer, int count) {
    if (count < 0)
        return -1;
    if (!m_socket) {
        if (m_fd < 0)
            return -1;
        // The budget exists only between Close and the closing of the descriptor, that is while
        // OnDisconnect runs.
        if (m_closingBudget >= 0)
            count = int(std::min<qint64>(count, m_closingBudget));
        // A count of 0, or a spent budget, returns before recv is called.
        if (count == 0)
            return 0;
        ssize_t got;
        do {
            got = ::recv(m_fd, buffer, std::size_t(count), MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        // Nothing waiting reads as nothing, as from Qt's buffer; a failure
        // shows as the peer's end, which the group reports.
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        // The budget shrinks with every read, so the disconnect handler can take at most
        // ReadBufferLimit bytes in all.
        if (m_closingBudget >= 0)
            m_closingBudget -= got;
        return static_cast<int>(got);
    }
    if (!m_socket->isOpen())
        return -1;
    const qint64 got = m_socket->read(static_cast<char*>(buffer), count);
    return got < 0 ? -1 : static_cast<int>(got);
}

// Sending goes straight to the system: QTcpSocket would take every byte
// into a buffer of its own and never say that a send would block, which the
// TCP component needs to keep its pending output in order.
int ConnectionSocket::SendBuf(const void* buffer, int count) {
    // Returns bytes sent, 0 for an empty request, or -1 when nothing could go.
    if (count <= 0)
        return 0;
    if (!Connected())
        return -1;
    const int fd = static_cast<int>(Handle());
    ssize_t sent;
    do {
        sent = ::send(fd, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
        // A partial send asks for a write notification, so OnWrite says when the rest can follow.
        if (sent < count)
            RequestWriteNotification();
        return static_cast<int>(sent);
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        // Would-block returns -1 with a write notification requested, and raises no error.
        RequestWriteNotification();
        return -1;
    }
    // A hard failure is reported as eeSend, then the connection is closed, then the call throws
    // for any non-zero code. The hold keeps the object alive across those steps.
    SocketRef hold(this);
    int code = CodeFromErrno(err);
    if (auto handler = m_events->OnError)
        handler(m_sender, this, eeSend, code);
    Close();
    if (code != 0)
        throw ESocketError(QStringLiteral("Asynchronous socket error %1").arg(code));
    return -1;
}

// A one-shot request in both modes. The group turns write interest off after its report, and the
// notifier disables itself when it fires.
void ConnectionSocket::RequestWriteNotification() {
    if (!Connected())
        return;
    if (!m_socket) {
        m_group->WantWrite(m_token, true);
        return;
    }
    if (!m_writeNotifier) {
        m_writeNotifier = new QSocketNotifier(m_socket->socketDescriptor(), QSocketNotifier::Write,
                                              this);
        connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] {
            // Disabled before the handler runs, so a socket that stays writable does not fire
            // again until more is asked for.
            m_writeNotifier->setEnabled(false);
            guarded([this] { raiseWrite(); });
        });
    }
    m_writeNotifier->setEnabled(true);
}

// In descriptor mode only the group's write interest is cleared; the membership stays until Close
// removes it.
void ConnectionSocket::dropWriteNotifier() {
    // The handle goes away with the connection; a notifier must not outlive it.
    if (!m_socket && m_fd >= 0)
        m_group->WantWrite(m_token, false);
    if (m_writeNotifier) {
        m_writeNotifier->setEnabled(false);
        // deleteLater because this may run from inside the notifier's own activated signal.
        m_writeNotifier->deleteLater();
        m_writeNotifier = nullptr;
    }
}

// The hold keeps the object alive even when the disconnect handler releases the last other
// reference.
void ConnectionSocket::Close() {
    SocketRef hold(this);
    dropWriteNotifier();
    // The budget is set only once, and only in descriptor mode.
    if (m_open && !m_socket && m_closingBudget < 0)
        m_closingBudget = ReadBufferLimit;
    if (m_open) {
        m_open = false;
        // Raised before the handle is closed, so that the handler can still
        // take the input that is waiting.
        if (!m_disconnectRaised)
            raiseDisconnect();
    }
    if (!m_socket) {
        if (m_fd >= 0) {
            // The membership is removed before close, as the group requires, so a reused
            // descriptor number is not confused with this one.
            m_group->Remove(m_token);
            ::close(m_fd);
            m_fd = -1;
        }
        return;
    }
    // abort drops the connection and any unsent data in Qt's buffer at once.
    if (m_socket->state() != QAbstractSocket::UnconnectedState || m_socket->isOpen())
        m_socket->abort();
}

// With no handle, the code reported is the one CodeFromErrno gives for EBADF.
bool ConnectionSocket::GetOption(int level, int name, int& value) {
    const int fd = static_cast<int>(Handle());
    int v = 0;
    socklen_t length = sizeof v;
    if (fd < 0 || ::getsockopt(fd, level, name, &v, &length) != 0) {
        reportFailure(fd < 0 ? 10038 : CodeFromErrno(errno), "getsockopt");
        return false;
    }
    value = v;
    return true;
}

bool ConnectionSocket::SetOption(int level, int name, int value) {
    const int fd = static_cast<int>(Handle());
    if (fd < 0 || ::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        reportFailure(fd < 0 ? 10038 : CodeFromErrno(errno), "setsockopt");
        return false;
    }
    return true;
}

// Stops at the first option that fails, which has already been reported through reportFailure.
bool ConnectionSocket::SetKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs) {
    // The system counts in whole seconds; round up so that a short setting
    // never turns into "off".
    const auto seconds = [](std::uint32_t ms) {
        // For example, 1500 ms becomes 2 s and 1 ms becomes 1 s. Values are capped at 32767, and
        // the max(1, …) below turns 0 into 1.
        return static_cast<int>(std::min<std::uint32_t>((ms + 999) / 1000, 32767u));
    };
    return SetOption(SOL_SOCKET, SO_KEEPALIVE, 1) &&
           SetOption(IPPROTO_TCP, TCP_KEEPIDLE, std::max(1, seconds(timeMs))) &&
           SetOption(IPPROTO_TCP, TCP_KEEPINTVL, std::max(1, seconds(intervalMs)));
}

void ConnectionSocket::raiseConnect() {
    SocketRef hold(this);
    if (auto handler = m_events->OnConnect)
        handler(m_sender, this);
}

void ConnectionSocket::raiseRead() {
    if (!m_open)
        return;
    SocketRef hold(this);
    if (auto handler = m_events->OnRead)
        handler(m_sender, this);
}

void ConnectionSocket::raiseWrite() {
    if (!Connected())
        return;
    SocketRef hold(this);
    if (auto handler = m_events->OnWrite)
        handler(m_sender, this);
}

// Disconnects go to the handler whether or not the connection had opened, unlike reads, which need
// m_open.
void ConnectionSocket::raiseDisconnect() {
    SocketRef hold(this);
    // Set before the handler runs, so a Close called from inside it does not raise the disconnect
    // again.
    m_disconnectRaised = true;
    m_open = false;
    if (auto handler = m_events->OnDisconnect)
        handler(m_sender, this);
    if (m_onClosed) {
        // Moved out and cleared before the call, so the owner's forget runs once even if this is
        // re-entered.
        auto closed = std::move(m_onClosed);
        m_onClosed = nullptr;
        closed(this);
    }
}

// The handler hears the error first; any non-zero code then also throws.
void ConnectionSocket::raiseError(TErrorEvent kind, int code) {
    SocketRef hold(this);
    if (auto handler = m_events->OnError)
        handler(m_sender, this, kind, code);
    if (code != 0)
        throw ESocketError(QStringLiteral("Asynchronous socket error %1").arg(code));
}

void ConnectionSocket::onQtError(int error) {
    const auto qtError = static_cast<QAbstractSocket::SocketError>(error);
    // Qt reports the peer's orderly close (and a reset, which it reads as
    // one) as an error before its disconnected signal; for the component
    // that is just the disconnect notification that follows.
    if (qtError == QAbstractSocket::RemoteHostClosedError)
        return;
    // Errors after Close are not reported.
    if (!m_open)
        return;
    const QtErrorCode mapped = fromQtError(qtError, m_wasConnected);
    raiseError(mapped.kind, mapped.code);
}

// --- ServerSocket ----------------------------------------------------------------

namespace {

// An accepted descriptor waiting in Qt's pending list, not yet a socket Qt
// watches: it holds its place so that Qt's limit on pending connections
// still paces accepting.
class AcceptedDescriptor : public QTcpSocket {
public:
    // Owns the descriptor until take; if it is never taken, for example when the listener is
    // destroyed with it pending, the destructor closes it.
    AcceptedDescriptor(int fd, QObject* parent) : QTcpSocket(parent), m_fd(fd) {}
    ~AcceptedDescriptor() override {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int take() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace

class ServerSocket::Listener : public QTcpServer {
public:
    explicit Listener(ServerSocket* owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    // Accepted connections wait in the server's pending list; once it holds
    // AcceptsPerTurn, the server stops accepting until one is taken.
    void incomingConnection(qintptr descriptor) override {
        // With a group, the descriptor is not handed to Qt at all; it only holds its place in the
        // pending list.
        if (m_owner->m_group) {
            addPendingConnection(new AcceptedDescriptor(int(descriptor), this));
            return;
        }
        auto* qsocket = new QTcpSocket(this);
        // Caps Qt's buffer, matching the cap used by the descriptor mode.
        qsocket->setReadBufferSize(ConnectionSocket::ReadBufferLimit);
        // On failure the descriptor is closed here, since no object owns it.
        if (!qsocket->setSocketDescriptor(descriptor)) {
            delete qsocket;
            ::close(static_cast<int>(descriptor));
            return;
        }
        addPendingConnection(qsocket);
    }

private:
    ServerSocket* m_owner;
};

// m_group is null when the system refuses an epoll set; accepted connections then use the
// QTcpSocket mode.
ServerSocket::ServerSocket(const SocketEvents& events)
    : m_events(std::make_shared<SocketEvents>(events)), m_group(ReadinessGroup::Create()),
      m_listener(new Listener(this)) {
    // Qt's accept loop stops on a failure such as running out of handles;
    // accepting resumes a little later instead of never.
    connect(m_listener, &QTcpServer::acceptError, this, [this] {
        // The timer's context is the listener, so the retry is dropped if the listener is gone
        // first.
        QTimer::singleShot(100, m_listener, [l = m_listener] { l->resumeAccepting(); });
    });
    m_listener->setMaxPendingConnections(AcceptsPerTurn);
    connect(m_listener, &QTcpServer::newConnection, this, [this] {
        // A burst of newConnection signals queues a single takePending.
        if (m_takeScheduled)
            return;
        m_takeScheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { takePending(); }, Qt::QueuedConnection);
    });
}

ServerSocket::~ServerSocket() = default;

// Clearing the events table stops any more handlers from firing. Clearing m_onClosed keeps each
// connection's disconnect from calling forget on a list already emptied.
void ServerSocket::Dispose() {
    m_disposed = true;
    *m_events = SocketEvents{};
    // Moved out and then cleared explicitly, so m_connections is known empty while the connections
    // close.
    const std::vector<ConnectionSocket*> listed = std::move(m_connections);
    m_connections.clear();
    for (ConnectionSocket* socket : listed) {
        socket->m_onClosed = nullptr;
        socket->Close();
        socket->Release();
    }
    m_listener->close();
    // Inside takePending or accept, deletion is left to them, through deleteLater, when their
    // count reaches zero.
    if (m_dispatching == 0)
        delete this;
}

// Does nothing if already listening.
void ServerSocket::Activate() {
    if (m_listener->isListening())
        return;
    // A port outside 0–65535 fails as the system's bind would, through reportFailure.
    if (m_port < 0 || m_port > 65535) {
        reportFailure(wsa::Invalid, "bind");
        return;
    }
    // Qt's default backlog is replaced by the system's limit.
    m_listener->setListenBacklogSize(SystemListenBacklog());
    // Builds its own socket so SO_REUSEPORT is set before bind. Failures are reported as in the Qt
    // path: the bind, then the listen unless the bind already reported Invalid.
    if (m_reusePort) {
        if (const int err = listenOwnSocket()) {
            reportFailure(CodeFromErrno(err), "bind");
            if (CodeFromErrno(err) != wsa::Invalid)
                reportFailure(wsa::Invalid, "listen");
        }
        return;
    }
    if (!m_listener->listen(m_address, static_cast<quint16>(m_port))) {
        // Report as the system would: the failing bind, then the listen that
        // cannot work on an unbound socket.
        const int code = fromServerError(m_listener->serverError());
        reportFailure(code, "bind");
        if (code != wsa::Invalid)
            reportFailure(wsa::Invalid, "listen");
    }
}

// Returns 0 once the listener has adopted a listening socket, otherwise an errno value.
int ServerSocket::listenOwnSocket() {
    // As Qt's listener does: every address is one dual-stack IPv6 socket,
    // or IPv4 alone on a system without IPv6.
    const bool everyAddress = m_address.protocol() == QAbstractSocket::AnyIPProtocol;
    const bool ipv4 = m_address.protocol() == QAbstractSocket::IPv4Protocol;
    int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool fellBack = false;
    // Only "every address" may fall back to IPv4; a specific IPv6 address fails instead.
    if (fd < 0 && everyAddress && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fellBack = true;
    }
    if (fd < 0)
        return errno;
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // SO_REUSEADDR's result is ignored, but without SO_REUSEPORT this path has no reason to exist,
    // so its failure ends it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    // The fallback binds IPv4 any-address, since an IPv6 "any" has no IPv4 form.
    if (ipv4 || fellBack) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(quint16(m_port));
        in->sin_addr.s_addr = htonl(fellBack ? INADDR_ANY : m_address.toIPv4Address());
        length = sizeof *in;
    } else {
        // V6ONLY off makes one socket take both IPv4 and IPv6 clients; a specific address gets an
        // IPv6-only socket.
        if (everyAddress)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        else
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(quint16(m_port));
        if (!everyAddress) {
            const Q_IPV6ADDR bytes = m_address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
            bool numeric = false;
            // A scope given as a number is used as it stands; otherwise it is taken as an
            // interface name, and an unknown name yields index 0.
            const uint scope = m_address.scopeId().toUInt(&numeric);
            in6->sin6_scope_id =
                numeric ? scope : ::if_nametoindex(m_address.scopeId().toLocal8Bit().constData());
        }
        length = sizeof *in6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, SystemListenBacklog()) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // EINVAL maps to Invalid, so Activate reports this failure once, as a bind failure.
    if (!m_listener->setSocketDescriptor(fd)) {
        ::close(fd);
        return EINVAL;
    }
    return 0;
}

// References are taken first because each Close raises the disconnect, which makes forget erase
// from m_connections and release the list's reference during the loop.
void ServerSocket::Deactivate() {
    std::vector<SocketRef> listed(m_connections.begin(), m_connections.end());
    for (const SocketRef& socket : listed)
        socket->Close();
    m_listener->close();
}

// Reads the system's limit; an unreadable or non-positive value falls back to SOMAXCONN.
int ServerSocket::SystemListenBacklog() {
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (file.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int value = file.readAll().trimmed().toInt(&ok);
        if (ok && value > 0)
            return value;
    }
    return SOMAXCONN;
}

bool ServerSocket::Active() const { return m_listener->isListening(); }

int ServerSocket::LocalPort() const { return m_listener->isListening() ? m_listener->serverPort() : 0; }

// Taking at most AcceptsPerTurn per queued turn lets other events run between batches, and frees
// pending places so Qt resumes accepting.
void ServerSocket::takePending() {
    m_takeScheduled = false;
    ++m_dispatching;
    // The loop checks m_disposed each time, because a connect handler may dispose the server.
    for (int i = 0; i < AcceptsPerTurn && !m_disposed && m_listener->hasPendingConnections(); ++i)
        accept(m_listener->nextPendingConnection());
    // More still pending: another turn is queued instead of taking them now.
    if (!m_disposed && m_listener->hasPendingConnections() && !m_takeScheduled) {
        m_takeScheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { takePending(); }, Qt::QueuedConnection);
    }
    // A Dispose during the batch left deletion to this point.
    if (--m_dispatching == 0 && m_disposed)
        deleteLater();
}

// A null socket, which Qt gives when nothing is pending, is ignored.
void ServerSocket::accept(QTcpSocket* qsocket) {
    if (!qsocket)
        return;
    ++m_dispatching;
    if (m_disposed) {
        delete qsocket;
    } else {
        ConnectionSocket* socket;
        // The type tells the two modes apart: a placeholder carries a raw descriptor for the
        // group.
        if (auto* accepted = dynamic_cast<AcceptedDescriptor*>(qsocket)) {
            socket = new ConnectionSocket(this, m_events, accepted->take(), m_group);
            // take has already left the placeholder's descriptor at -1, so deleting it does not
            // close the descriptor.
            delete accepted;
        } else {
            socket = new ConnectionSocket(this, m_events, qsocket);
        }
        // The list's reference is given up when the connection raises its disconnect.
        socket->m_onClosed = [this](ConnectionSocket* s) { forget(s); };
        // An accepted connection is already connected, so later Qt errors map to receive failures.
        socket->m_wasConnected = true;
        socket->open();
        m_connections.push_back(socket);
        toolkit::RunGuarded([socket] { socket->raiseConnect(); });
    }
    if (--m_dispatching == 0 && m_disposed)
        deleteLater();
}

// A connection not in the list, for example one already dropped by Dispose, is ignored.
void ServerSocket::forget(ConnectionSocket* socket) {
    auto it = std::find(m_connections.begin(), m_connections.end(), socket);
    if (it == m_connections.end())
        return;
    m_connections.erase(it);
    socket->Release();
}

// --- ClientSocket ----------------------------------------------------------------

ClientSocket::ClientSocket(const SocketEvents& events)
    : m_events(std::make_shared<SocketEvents>(events)),
      m_connection(new ConnectionSocket(this, m_events, new QTcpSocket)) {
    // The client connection always uses the QTcpSocket mode, with the same buffer cap as accepted
    // ones.
    m_connection->m_socket->setReadBufferSize(ConnectionSocket::ReadBufferLimit);
}

ClientSocket::~ClientSocket() = default;

// Raising the attempt number makes any queued connect from Activate return without effect.
void ClientSocket::Dispose() {
    *m_events = SocketEvents{};
    ++m_attempt;
    m_active = false;
    m_connection->Close();
    m_connection->Release();
    m_connection = nullptr;
    m_disposed = true;
    if (m_dispatching == 0)
        delete this;
}

// A second call while active does nothing; Deactivate must come first.
void ClientSocket::Activate() {
    if (m_active)
        return;
    m_active = true;
    m_connection->open();
    m_connection->m_wasConnected = false;
    // Lookup and connection run later from the event loop, so that even an
    // immediate failure arrives as a notification after Activate returned.
    const unsigned attempt = ++m_attempt;
    QMetaObject::invokeMethod(
        this,
        [this, attempt] {
            // A stale attempt returns here: Deactivate, Dispose or a later Activate has raised
            // m_attempt since this was queued.
            if (attempt != m_attempt || !m_active)
                return;
            ++m_dispatching;
            ConnectionSocket* c = m_connection;
            // A bad port arrives as a connect error from the event loop, like a failure of the
            // connection itself.
            if (m_port <= 0 || m_port > 65535) {
                c->guarded([c] { c->raiseError(eeConnect, wsa::AddressNotAvail); });
            } else {
                SocketRef hold(c);
                // Only IPv4 addresses are tried for the host.
                c->m_socket->connectToHost(m_host, static_cast<quint16>(m_port),
                                           QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
            }
            if (--m_dispatching == 0 && m_disposed)
                deleteLater();
        },
        Qt::QueuedConnection);
}

// The connection object stays for a later Activate; only Dispose releases it.
void ClientSocket::Deactivate() {
    m_active = false;
    ++m_attempt;
    m_connection->Close();
}

} // namespace sockets
