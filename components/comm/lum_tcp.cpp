/*
 * A TCP communication component that listens for incoming stations and keeps one outgoing
 * connection, holding one record per connection in a list where slot 0 is the outgoing connection
 * and slots from 1 are accepted stations. Server and client sockets share one set of notification
 * handlers, and classify tells their sockets apart through each socket's back-pointer to its
 * record. While a handler section runs, which the busy count marks, notifications are queued and
 * replayed by ProcessPendingEvents once the count drops to zero. EntryGuard and RecordPin postpone
 * deleting the component or a record until no frame still uses them. A distributor's timer poll
 * retries connections, reads every socket and flushes queued output.
 */
#include "comm/lum_tcp.h"

#include "comm/logging.h"
#include "comm/lum_distributor.h"

#include "toolkit/error_handler.h"
#include "toolkit/errors.h"
#include "toolkit/tick_clock.h"
#include "utils/lum_utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <bit>
#include <sys/socket.h>

using sockets::ConnectionSocket;
using sockets::SocketRef;

namespace {

// One delivery never exceeds this, so that it fits the 16-bit length of
// the receive events.
constexpr int MaxDelivery = 60000;

// Counts records constructed minus records destroyed; LiveRecordCheck looks at it when static
// objects are destroyed.
std::atomic<int> g_liveRecords{0};

// The component that is activating its listening socket on this thread.
thread_local VLumTcp* t_startingServer = nullptr;

// Records still alive at program end point to a release that was missed.
struct LiveRecordCheck {
    // Runs during static destruction, after all normal code has finished, so any count other than
    // zero means some records were never destroyed.
    ~LiveRecordCheck() {
        if (g_liveRecords.load() != 0)
            DebugCheckpoint(QStringLiteral("nemam te"));
    }
} g_liveRecordCheck;

// Socket addresses hold IPv4 in network order; the components' numbers
// have the first octet in the most significant byte.
std::uint32_t fromNetworkOrder(std::uint32_t address) {
    if constexpr (std::endian::native == std::endian::little)
        return SwapByteOrder32(address);
    else
        return address;
}

// Accepts one optional sign and then decimal digits only, with no blanks; "-5" gives -5 and true,
// while "+", "" and "12a" give false. On a false result value is left unchanged.
bool parsePortNumber(const QString& text, int& value) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Only a sign, or an empty text, has no digits and fails.
    if (i == text.size())
        return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + (c - u'0');
        // Checked after every digit, so v never grows past one digit beyond the int range, and
        // long long cannot overflow. A magnitude of 2147483648 fails even with a minus sign.
        if (v > 2147483647LL)
            return false;
    }
    value = static_cast<int>(negative ? -v : v);
    return true;
}

} // namespace

// --- VLumTcpClient -----------------------------------------------------------------

VLumTcpClient::VLumTcpClient(VLumTcp* owner)
    : m_owner(owner), m_ownerName(owner ? owner->objectName() : QString()) {
    // The owner's name is copied once here; a null owner leaves it empty.
    ++g_liveRecords;
}

VLumTcpClient::~VLumTcpClient() { --g_liveRecords; }

int VLumTcpClient::LiveCount() { return g_liveRecords.load(); }

// With a socket bound, this is the peer's address; otherwise the Address text is parsed. Text that
// inet_addr cannot parse gives INADDR_NONE, which is all ones in either byte order.
std::uint32_t VLumTcpClient::RemoteAddress() const {
    if (m_socket)
        return fromNetworkOrder(m_socket->PeerAddressNetworkOrder());
    return fromNetworkOrder(
        static_cast<std::uint32_t>(::inet_addr(Address.toLatin1().constData())));
}

// Without a socket, the Port field is cut to 16 bits as it stands.
std::uint16_t VLumTcpClient::RemotePort() const {
    if (m_socket)
        return m_socket->PeerPort();
    return static_cast<std::uint16_t>(Port);
}

// Returns only the unsent bytes, from the head index onward.
QByteArray VLumTcpClient::PendingOutput() const { return m_pending.mid(m_pendingHead); }

void VLumTcpClient::appendPending(const char* bytes, qsizetype count) {
    if (count <= 0)
        return;
    m_pending.append(bytes, count);
}

// Sent bytes leave the front by moving a head index; the buffer is
// compacted only now and then, so a large backlog is not copied per chunk.
void VLumTcpClient::dropPending(qsizetype count) {
    m_pendingHead += count;
    // Everything sent: the buffer is emptied and the head goes back to 0, so an idle record holds
    // no memory.
    if (m_pendingHead >= m_pending.size()) {
        m_pending.clear();
        m_pendingHead = 0;
    } else if (m_pendingHead >= 65536 && m_pendingHead * 2 >= m_pending.size()) {
        // Compacts only once at least 64 KiB have been sent and they make up at least half the
        // buffer. Example: with 200000 bytes buffered and the head at 100000, the first 100000
        // bytes are removed and the head becomes 0.
        m_pending.remove(0, m_pendingHead);
        m_pendingHead = 0;
    }
}

// --- Guards --------------------------------------------------------------------------

// Marks a call into the component from outside (a socket notification or
// an application call). A release requested meanwhile (Free2) is carried
// out when the outermost one returns and no handler section is open, so the
// component never disappears under a frame of its own.
class VLumTcp::EntryGuard {
public:
    // Each guard raises the depth by one; the depth counts how many entry frames of this component
    // are on the stack.
    explicit EntryGuard(VLumTcp* component) : m_c(component) { ++m_c->m_entryDepth; }
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;
    // A deferred release waits while a handler section is still open (busy count above zero); some
    // later guard that leaves at depth zero then deletes the component. Nothing may touch the
    // component after this destructor returns.
    ~EntryGuard() {
        if (--m_c->m_entryDepth == 0 && m_c->m_releaseDeferred && m_c->m_busyCount <= 0)
            delete m_c;
    }

private:
    VLumTcp* m_c;
};

// Keeps a record's memory while the component still looks at it after
// calling a handler that may have removed it from the list.
class VLumTcp::RecordPin {
public:
    // A null record is allowed and pins nothing.
    explicit RecordPin(VLumTcpClient* record) : m_r(record) {
        if (m_r)
            ++m_r->m_pins;
    }
    RecordPin(const RecordPin&) = delete;
    RecordPin& operator=(const RecordPin&) = delete;
    // The last pin deletes a record that destroyRecord marked doomed while it was pinned.
    ~RecordPin() {
        if (m_r && --m_r->m_pins == 0 && m_r->m_doomed)
            delete m_r;
    }

private:
    VLumTcpClient* m_r;
};

// --- VLumTcp ------------------------------------------------------------------------

const bool VLumTcp::s_hookInstalled = (sockets::SetSocketErrorHook(&VLumTcp::ListenErrorHook), true);

// Installed as the socket layer's global error hook. It acts only on a thread that is inside
// StartServer's activation, where t_startingServer is set, and turns an address-in-use or invalid
// error into a failed start by clearing m_listening.
void VLumTcp::ListenErrorHook(int code) {
    VLumTcp* component = t_startingServer;
    if (component && (code == sockets::wsa::AddressInUse || code == sockets::wsa::Invalid))
        component->m_listening = false;
}

// Both the server and the client socket get the same handlers; each handler then decides from the
// socket whether it concerns the outgoing connection or a station.
VLumTcp::VLumTcp(QObject* owner) : VLumCommunicationComponent(owner) {
    sockets::SocketEvents events;
    events.OnConnect = [this](QObject* s, ConnectionSocket* c) { SocketConnect(s, c); };
    events.OnRead = [this](QObject* s, ConnectionSocket* c) { SocketRead(s, c); };
    events.OnWrite = [this](QObject* s, ConnectionSocket* c) { SocketWrite(s, c); };
    events.OnDisconnect = [this](QObject* s, ConnectionSocket* c) { SocketDisconnect(s, c); };
    events.OnError = [this](QObject* s, ConnectionSocket* c, sockets::TErrorEvent kind, int& code) {
        SocketError(s, c, kind, code);
    };
    m_server = new sockets::ServerSocket(events);
    m_client = new sockets::ClientSocket(events);
    createOwnDistributor();
}

VLumTcp::~VLumTcp() {
    if (!m_releaseRequested && IsConnected())
        DebugCheckpoint(objectName() +
                        QStringLiteral(": Od nyncka se vola Free2 nebo aspon StopComm, tak si to "
                                       "zapamatuj"));
    if (m_busyCount > 0)
        DebugCheckpoint(QStringLiteral("to asi neustojime"));
    // No guard may release the component a second time while it goes down.
    ++m_entryDepth;
    // The distributor goes first, so no timer poll can reach the component while it is being taken
    // down.
    dropDistributor();
    try {
        StopComm();
    } catch (const std::exception& e) {
        qCWarning(lcComm, "%s: stopping on release failed: %s", qPrintable(objectName()), e.what());
    }
    // Set only after StopComm, so StopComm's own disconnects still raise their remove events; from
    // here on every notification returns at once.
    m_destroying = true;
    m_pendingEvents.clear();
    // What is left, the outgoing record included, is freed without raising events. Each socket
    // loses its back-pointer before Close, and the hold keeps the socket alive while it closes.
    while (!m_clients.empty()) {
        VLumTcpClient* record = m_clients.back();
        m_clients.pop_back();
        if (!record)
            continue;
        if (ConnectionSocket* socket = record->Socket()) {
            SocketRef hold(socket);
            setRecordSocket(record, nullptr);
            socket->Close();
        }
        record->m_listedIn = nullptr;
        destroyRecord(record);
    }
    m_client->Dispose();
    m_server->Dispose();
}

// Deletes at once when no handler section and no entry frame is active; otherwise the outermost
// EntryGuard deletes later. When the delete happens here, the caller must not touch the component
// after the call returns.
void VLumTcp::Free2() {
    m_releaseRequested = true;
    if (m_busyCount <= 0 && m_entryDepth == 0) {
        delete this;
        return;
    }
    m_releaseDeferred = true;
}

// --- Record bookkeeping ---------------------------------------------------------------

void VLumTcp::setRecordSocket(VLumTcpClient* record, ConnectionSocket* Socket) {
    // The old socket's back-pointer is cleared only while it still points to this record, so a
    // socket that was bound to another record keeps that link.
    if (ConnectionSocket* old = record->Socket(); old && old->Data == record)
        old->Data = nullptr;
    record->m_socket = SocketRef(Socket);
    if (Socket)
        Socket->Data = record;
}

// Detaches the socket and unlists the record. A pinned record is only marked doomed, and its last
// RecordPin frees it.
void VLumTcp::destroyRecord(VLumTcpClient* record) {
    if (record->Socket())
        setRecordSocket(record, nullptr);
    record->m_listedIn = nullptr;
    if (record->m_pins > 0)
        record->m_doomed = true;
    else
        delete record;
}

// The OnCreateClient handler may supply its own record and learns through asClient whether it is
// for the outgoing connection; if it leaves Client null, a plain VLumTcpClient is made.
VLumTcpClient* VLumTcp::obtainRecord(bool asClient) {
    VLumTcpClient* Client = nullptr;
    if (auto handler = OnCreateClient)
        toolkit::RunGuarded([&] { handler(this, Client, asClient); });
    if (!Client)
        Client = new VLumTcpClient(this);
    return Client;
}

// Informational messages also come through here, distinguished only by the code passed in; the
// handler runs through RunGuarded.
void VLumTcp::raiseError(VLumTcpClient* record, const QString& desc, int code) {
    if (auto handler = OnError) {
        VLumTcpClient* Client = record;
        toolkit::RunGuarded([&] { handler(this, Client, desc, code); });
    }
}

void VLumTcp::raiseClientChange(VLumTcpClient* record, VLumItemOperation op) {
    if (auto handler = OnClientChange)
        toolkit::RunGuarded([&] { handler(this, record, op); });
}

// Returns 0 for the outgoing socket with record set to slot 0, which may be null, and 1 for a
// station whose back-pointer leads to a record still listed here, still bound to this socket and
// not in slot 0. Anything else, a null socket included, gives -1 with a null record.
int VLumTcp::classify(const ConnectionSocket* Socket, VLumTcpClient*& record) const {
    record = nullptr;
    if (!Socket)
        return -1;
    if (Socket == m_client->Connection()) {
        record = m_clients[0];
        return 0;
    }
    auto* candidate = static_cast<VLumTcpClient*>(Socket->Data);
    if (candidate && candidate->m_listedIn == this && candidate->Socket() == Socket &&
        candidate != m_clients[0]) {
        record = candidate;
        return 1;
    }
    return -1;
}

// Gives 0 for the outgoing socket and the station's slot otherwise, but only while that slot still
// holds the record; a removed or moved record gives -1.
int VLumTcp::IndexOfSocket(const ConnectionSocket* Socket) const {
    VLumTcpClient* record = nullptr;
    const int kind = classify(Socket, record);
    if (kind <= 0)
        return kind;
    const std::size_t slot = record->m_slot;
    return slot > 0 && slot < m_clients.size() && m_clients[slot] == record
               ? static_cast<int>(slot)
               : -1;
}

// Const only on the surface: it renumbers the mutable list. Example: [c0, A, null, B] becomes [c0,
// A, B], and B's slot goes from 3 to 2. Slot 0 is never moved.
void VLumTcp::closeHoles() const {
    if (m_holes == 0)
        return;
    std::size_t to = 1;
    for (std::size_t from = 1; from < m_clients.size(); ++from) {
        VLumTcpClient* record = m_clients[from];
        if (!record)
            continue;
        record->m_slot = to;
        m_clients[to++] = record;
    }
    m_clients.resize(to);
    m_holes = 0;
}

// A linear scan; the queue only fills while a handler section runs.
bool VLumTcp::hasPending(PendingKind kind, const ConnectionSocket* Socket) const {
    return std::any_of(m_pendingEvents.begin(), m_pendingEvents.end(),
                       [&](const VLumTcp_PendingEvent& e) {
                           return e.Kind == kind && e.Socket.get() == Socket;
                       });
}

// Data stays empty for read, write and disconnect entries; only tpeData entries carry bytes.
void VLumTcp::queue(PendingKind kind, ConnectionSocket* Socket, QByteArray data) {
    m_pendingEvents.push_back({kind, SocketRef(Socket), std::move(data)});
}

// Index counts stations only, so 0 maps to slot 1. Holes are closed first so that indices stay
// contiguous.
VLumTcpClient* VLumTcp::GetClient(int Index) const {
    if (Index >= 0 && Index < ClientCount()) {
        closeHoles();
        return m_clients[static_cast<std::size_t>(Index) + 1];
    }
    DebugCheckpoint(QStringLiteral("VLumTcp.GetClient: index je za rohem"));
    return nullptr;
}

// --- Server side ------------------------------------------------------------------------

int VLumTcp::ServerPort() const { return m_listening ? m_server->LocalPort() : m_serverPort; }

// Only stops a running server; the new port takes effect at the next StartServer.
void VLumTcp::SetServerPort(int port) {
    EntryGuard guard(this);
    if (IsConnected())
        StopServer();
    m_serverPort = port;
}

void VLumTcp::SetServerAddress(const QHostAddress& address) {
    EntryGuard guard(this);
    if (IsConnected())
        StopServer();
    m_serverAddress = address;
}

// Always stops the server first. The socket is configured even for a negative port, which then
// simply fails without activating.
bool VLumTcp::StartServer() {
    EntryGuard guard(this);
    StopServer();
    m_server->SetPort(m_serverPort);
    m_server->SetAddress(m_serverAddress);
    m_server->SetReusePort(m_reusePort);
    if (m_serverPort < 0)
        return false;
    bool result = false;
    try {
        {
            // Marks this component as the one starting on this thread for the length of Activate
            // only, and restores the previous value even when Activate throws.
            struct Registration {
                VLumTcp* previous;
                explicit Registration(VLumTcp* c) : previous(t_startingServer) {
                    t_startingServer = c;
                }
                ~Registration() { t_startingServer = previous; }
            } registration(this);
            // Assumed to succeed; ListenErrorHook clears it if activation fails with
            // address-in-use or invalid.
            m_listening = true;
            m_server->Activate();
        }
        // Set even when listening failed, so the poll retries StartServer. A thrown socket error
        // skips this line.
        m_serverWanted = true;
        result = m_listening;
        if (result) {
            // The reported state follows the outgoing connection, not the listening socket.
            m_state = m_client->Active() ? CommStateConnected : CommStateDisconnected;
            DoStateChange(nullptr, m_state);
        }
    } catch (const sockets::ESocketError&) {
        m_listening = m_server->Active();
    }
    return result;
}

void VLumTcp::StopServer() {
    EntryGuard guard(this);
    closeHoles();
    // Closing raises the disconnect notification at once; its handlers may
    // change the list, so the position is checked again every time.
    int i = static_cast<int>(m_clients.size()) - 1;
    // Works from the end; i is clamped every turn because a Close may shrink the list through its
    // disconnect handlers.
    while (i >= 1) {
        i = std::min(i, static_cast<int>(m_clients.size()) - 1);
        if (i < 1)
            break;
        VLumTcpClient* record = m_clients[static_cast<std::size_t>(i)];
        if (!record) {
            --i;
            continue;
        }
        ConnectionSocket* socket = record->Socket();
        // A listed station without a socket makes the stop throw an EError, before the server is
        // deactivated.
        if (!socket)
            throw toolkit::EError(QStringLiteral(
                "VLumTcp.StopServer: FClients[i].sock=nil, ten client tu vubec nemel byt"));
        try {
            SocketRef hold(socket);
            socket->Close();
        } catch (const std::exception& e) {
            qCWarning(lcComm, "%s: closing a station's connection failed: %s",
                      qPrintable(objectName()), e.what());
        }
        --i;
    }
    m_server->Deactivate();
    m_serverWanted = false;
    m_listening = false;
    closeHoles();
    // Stations whose disconnect is still queued (a handler is running).
    while (m_clients.size() > 1) {
        VLumTcpClient* record = m_clients.back();
        m_clients.pop_back();
        if (!record)
            continue;
        record->m_listedIn = nullptr;
        setRecordSocket(record, nullptr);
        RecordPin pin(record);
        raiseClientChange(record, vlioRemove);
        destroyRecord(record);
    }
}

// Sockets of the outgoing connection go to connectOutgoing; every other socket is a newly accepted
// station.
void VLumTcp::SocketConnect(QObject* Sender, ConnectionSocket* Socket) {
    EntryGuard guard(this);
    if (m_destroying)
        return;
    if (Socket == m_client->Connection()) {
        connectOutgoing(Socket);
        return;
    }
    Q_UNUSED(Sender);
    int sendBufferSize = 0;
    // The system's send buffer size becomes the station's chunk size, when it can be read.
    const bool haveSize = Socket->GetOption(SOL_SOCKET, SO_SNDBUF, sendBufferSize);

    VLumTcpClient* existing = nullptr;
    if (classify(Socket, existing) > 0) {
        raiseError(existing, QStringLiteral("Client connecting twice"), 0);
        return;
    }

    VLumTcpClient* record = obtainRecord(false);
    // Handlers called below may remove and destroy the record; the pin keeps its memory valid for
    // the m_listedIn checks.
    RecordPin pin(record);
    record->IsOutgoing = false;
    // The slot is the index at which the record is appended, which IndexOfSocket relies on.
    record->m_slot = m_clients.size();
    m_clients.push_back(record);
    record->m_listedIn = this;
    setRecordSocket(record, Socket);
    record->Address = Socket->RemoteAddress();
    record->Port = Socket->RemotePort();
    if (haveSize)
        record->SendChunkSize = sendBufferSize;

    raiseError(record,
               QStringLiteral("Connected from %1:%2").arg(record->Address).arg(record->Port), 1);
    // A handler may already have closed the station; nothing more is said
    // about a record that has left the list.
    if (record->m_listedIn != this)
        return;
    raiseClientChange(record, vlioAdd);
    if (record->m_listedIn != this)
        return;
    DoStateChange(record, CommStateConnected);
}

// Kind 0 (outgoing) goes to the base class's DoReceiveData without a record; kind 1 (station) goes
// to the advanced handler with its record. Counts never exceed MaxDelivery, so they fit the 16-bit
// length.
void VLumTcp::deliver(int kind, VLumTcpClient* record, const char* bytes, int count) {
    if (kind == 0) {
        DoReceiveData(bytes, static_cast<std::uint16_t>(count));
        return;
    }
    if (TAdvancedEventReceiveData handler = GetOnAdvancedReceiveData()) {
        RecordPin pin(record);
        toolkit::RunGuarded(
            [&] { handler(this, record, bytes, static_cast<std::uint16_t>(count)); });
    }
}

// A notification that arrives while a handler section runs is queued once
// per kind and socket; a direct call (no Sender) is never deferred.
bool VLumTcp::deferWhileBusy(PendingKind kind, QObject* Sender, ConnectionSocket* Socket) {
    // Queued entries are replayed by ProcessPendingEvents when the busy count returns to zero.
    if (!Sender || m_busyCount <= 0)
        return false;
    if (!hasPending(kind, Socket))
        queue(kind, Socket);
    return true;
}

void VLumTcp::SocketRead(QObject* Sender, ConnectionSocket* Socket) {
    EntryGuard guard(this);
    if (m_destroying)
        return;
    if (deferWhileBusy(tpeRead, Sender, Socket))
        return;
    // Every Socket handler that raises the busy count ends in ProcessPendingEvents, which lowers
    // it again, so the count stays balanced.
    ++m_busyCount;
    SocketRef hold(Socket);
    // The buffer is reused; a nested read (which the busy count normally
    // rules out) gets one of its own.
    std::vector<char> own;
    std::vector<char>& buffer = m_readBufferInUse ? own : m_readBuffer;
    // Only the frame that claimed the shared buffer gives it back at the end.
    const bool claimed = !m_readBufferInUse;
    m_readBufferInUse = true;
    try {
        // Received straight into the buffer: a receive that comes back short
        // has emptied the socket, so asking first how much waits would only
        // cost a system call per delivery.
        if (buffer.size() < static_cast<std::size_t>(MaxDelivery))
            buffer.resize(static_cast<std::size_t>(MaxDelivery));
        for (;;) {
            const int got = Socket->ReceiveBuf(buffer.data(), MaxDelivery);
            // Nothing waiting, or a failing receive: nothing to deliver; the
            // socket reports a failure itself.
            if (got <= 0)
                break;
            VLumTcpClient* record = nullptr;
            // Classified again for each delivery, because the previous delivery's handler may have
            // removed the record.
            const int kind = classify(Socket, record);
            if (kind < 0) {
                raiseError(nullptr, QStringLiteral("Data came from unconnected socket"), 2);
                break;
            }
            deliver(kind, record, buffer.data(), got);
            // A short receive means the socket is empty. Once a disconnect is queued for this
            // socket, reading stops, so the queue decides the order of what remains.
            if (got < MaxDelivery || hasPending(tpeDisconnect, Socket))
                break;
            // A notification takes one delivery; the rest is read on a later
            // turn, so one connection that floods cannot hold up the others.
            // Direct calls still read everything (a closing connection).
            if (Sender) {
                readLater(Socket);
                break;
            }
        }
    } catch (const std::exception& e) {
        // A thrown error becomes a debug checkpoint; releasing the buffer and ProcessPendingEvents
        // still run, so the busy count stays balanced.
        DebugCheckpoint(QString::fromUtf8(e.what()));
    }
    if (claimed)
        m_readBufferInUse = false;
    ProcessPendingEvents();
}

// Schedules at most one later read per socket. The queued call passes m_server as Sender, so it
// counts as a notification: it can be deferred and again reads one delivery only. The captured
// SocketRef keeps the socket alive, and Qt drops the call if the component is destroyed first.
void VLumTcp::readLater(ConnectionSocket* Socket) {
    if (std::find(m_readLater.begin(), m_readLater.end(), Socket) != m_readLater.end())
        return;
    m_readLater.push_back(Socket);
    QMetaObject::invokeMethod(
        this,
        [this, hold = SocketRef(Socket)] {
            std::erase(m_readLater, hold.get());
            SocketRead(m_server, hold.get());
        },
        Qt::QueuedConnection);
}

// With a socket, only that socket's record is flushed; with none, as from the poll, every record
// is flushed.
void VLumTcp::SocketWrite(QObject* Sender, ConnectionSocket* Socket) {
    EntryGuard guard(this);
    if (m_destroying)
        return;
    if (deferWhileBusy(tpeWrite, Sender, Socket))
        return;
    ++m_busyCount;
    SocketRef hold(Socket);
    const auto writeTo = [this](VLumTcpClient* record) {
        if (!record || record->PendingOutputSize() == 0)
            return;
        ConnectionSocket* target = record->Socket();
        if (!target) {
            DebugCheckpoint(QStringLiteral("VLumTcp.ServerClientWrite: FClients[i].sock=nil"));
            return;
        }
        // One chunk per call: the smaller of the backlog and SendChunkSize minus 10, but at least
        // 1. Example: SendChunkSize 4096 allows 4086 bytes; SendChunkSize 5 allows 1.
        const int n = static_cast<int>(
            std::min<qsizetype>(record->PendingOutputSize(), std::max(1, record->SendChunkSize - 10)));
        RecordPin pin(record);
        SocketRef targetHold(target);
        int sent = -1;
        try {
            // A throwing send leaves sent at -1, so nothing is dropped from the backlog.
            sent = target->SendBuf(record->m_pending.constData() + record->m_pendingHead, n);
        } catch (const std::exception&) {
        }
        if (sent > 0)
            record->dropPending(sent);
        // The rest goes when the socket can take more; without asking, a
        // send the system took whole would leave it waiting for nothing.
        if (record->PendingOutputSize() > 0 && record->Socket())
            record->Socket()->RequestWriteNotification();
    };
    if (Socket) {
        // One socket can write: its record is found through the socket, so
        // a write event costs the same with ten stations or ten thousand.
        VLumTcpClient* record = nullptr;
        // This also matches the outgoing socket, whose slot-0 record may be null; writeTo ignores
        // a null record.
        if (classify(Socket, record) >= 0)
            writeTo(record);
    } else {
        // Walks from the end and checks the size each turn, since a send may remove records.
        for (int i = static_cast<int>(m_clients.size()) - 1; i >= 0; --i)
            if (i < static_cast<int>(m_clients.size()))
                writeTo(m_clients[static_cast<std::size_t>(i)]);
    }
    ProcessPendingEvents();
}

void VLumTcp::SocketDisconnect(QObject* Sender, ConnectionSocket* Socket) {
    Q_UNUSED(Sender);
    EntryGuard guard(this);
    if (m_destroying)
        return;
    SocketRef hold(Socket);
    // While busy, the input still waiting is read into queued data entries, and Drained keeps it
    // from being read twice. The disconnect itself is queued behind that data.
    if (m_busyCount > 0) {
        // Take the input that is still waiting now, while the socket still
        // has it, so that it is delivered before the disconnect.
        VLumTcpClient* record = nullptr;
        if (classify(Socket, record) >= 0 && record && !record->Drained) {
            qint64 n;
            while ((n = Socket->ReceiveLength()) > 0) {
                const int wanted = static_cast<int>(std::min<qint64>(n, MaxDelivery));
                QByteArray data(wanted, Qt::Uninitialized);
                const int got = Socket->ReceiveBuf(data.data(), wanted);
                if (got <= 0)
                    break;
                data.truncate(got);
                queue(tpeData, Socket, std::move(data));
            }
            record->Drained = true;
        }
        if (!hasPending(tpeDisconnect, Socket))
            queue(tpeDisconnect, Socket);
        return;
    }

    ++m_busyCount;
    // Outside a handler section: the remaining input is read first by a direct call, which reads
    // everything, and then the record is found again.
    int i = IndexOfSocket(Socket);
    if (i >= 0) {
        VLumTcpClient* record = m_clients[static_cast<std::size_t>(i)];
        if (record && !record->Drained) {
            record->Drained = true;
            SocketRead(nullptr, Socket);
            // The handlers of that input may have changed the list.
            i = IndexOfSocket(Socket);
            record = i >= 0 ? m_clients[static_cast<std::size_t>(i)] : nullptr;
        }
        if (i >= 0) {
            // The slot is cleared instead of erased, so positions held by outer loops stay valid.
            m_clients[static_cast<std::size_t>(i)] = nullptr;
            if (i > 0) {
                // A leave storm must not move the list once per station.
                ++m_holes;
                // Compacts only when no outer entry frame is walking the list, and only once holes
                // are more than half of it. Example: 6 holes in a list of 10 give 12 > 10, so it
                // compacts.
                if (m_entryDepth == 1 && m_holes * 2 > m_clients.size())
                    closeHoles();
            }
            RecordPin pin(record);
            if (record) {
                record->m_listedIn = nullptr;
                setRecordSocket(record, nullptr);
                raiseClientChange(record, vlioRemove);
            }
            // A connection that SocketError closed after an error has already reported a failed
            // state, so no disconnected state follows. Slot 0 also updates the component's own
            // state.
            if (!(record && record->ErrorClosed)) {
                if (i == 0) {
                    m_state = CommStateDisconnected;
                    DoStateChange(nullptr, CommStateDisconnected);
                } else {
                    DoStateChange(record, CommStateDisconnected);
                }
            }
            if (record)
                destroyRecord(record);
        }
    }
    ProcessPendingEvents();
}

void VLumTcp::ProcessPendingEvents() {
    // Only the outermost handler section, the one whose decrement reaches zero, drains the queue.
    if (--m_busyCount > 0)
        return;
    // A queued disconnect runs SocketDisconnect, which ends here again; the
    // outer loop goes on with the queue instead of a nested one.
    if (m_processing)
        return;
    m_processing = true;
    // Events queued while the loop runs are handled by this same loop. A release of the component
    // stops it.
    while (!m_pendingEvents.empty() && !m_destroying) {
        VLumTcp_PendingEvent event = std::move(m_pendingEvents.front());
        m_pendingEvents.pop_front();
        ConnectionSocket* socket = event.Socket.get();
        switch (event.Kind) {
        case tpeData: {
            VLumTcpClient* record = nullptr;
            const int kind = classify(socket, record);
            // Raised around delivery so that notifications arriving during the handler are queued
            // rather than nested.
            ++m_busyCount;
            if (kind < 0)
                raiseError(nullptr, QStringLiteral("Cached data came from unconnected socket"), 2);
            else
                deliver(kind, record, event.Data.constData(), static_cast<int>(event.Data.size()));
            --m_busyCount;
            break;
        }
        case tpeRead:
        case tpeWrite:
            // Reads and writes for a socket that has a queued disconnect are dropped; the
            // disconnect reads the remaining input itself.
            if (hasPending(tpeDisconnect, socket))
                break;
            // With this raise the direct call's own ProcessPendingEvents lowers the count only
            // back to 1 and returns, and the decrement below brings it to 0.
            ++m_busyCount;
            if (event.Kind == tpeRead)
                SocketRead(nullptr, socket);
            else
                SocketWrite(nullptr, socket);
            --m_busyCount;
            break;
        case tpeDisconnect:
            // It runs with a busy count of 0, so the disconnect is carried out rather than queued
            // again; its ProcessPendingEvents returns at once because the loop is already
            // processing.
            SocketDisconnect(nullptr, socket);
            break;
        }
    }
    m_processing = false;
}

// --- Sending --------------------------------------------------------------------------

bool VLumTcp::SendToClient(QObject* Client, const void* Buffer, int Count) {
    // A null client, or the component itself unless TreatMainChannelAsNil says otherwise, means
    // the outgoing connection in slot 0. Any other object must be a record listed here. The result
    // is true when the bytes were sent or queued.
    EntryGuard guard(this);
    VLumTcpClient* record = nullptr;
    if (!Client || (Client == this && !TreatMainChannelAsNil())) {
        record = m_clients[0];
        if (!record)
            return false;
    } else {
        record = qobject_cast<VLumTcpClient*>(Client);
        if (!record || record->m_listedIn != this) {
            if (record)
                raiseError(record, QStringLiteral("Writing to non-existing Client"), 4);
            else
                raiseError(nullptr, QStringLiteral("Writing to non-existing Client"), 5);
            return false;
        }
    }
    ConnectionSocket* socket = record->Socket();
    if (!socket || !socket->Connected())
        return false;
    // A negative count becomes 0; the send is skipped, and the call returns true with nothing
    // sent.
    Count = std::max(Count, 0);
    RecordPin pin(record);
    int sent = 0;
    // When a backlog exists, everything is queued behind it so the bytes keep their order.
    // Otherwise one chunk goes straight out. Example: 10000 bytes with SendChunkSize 4096 send up
    // to 4086 now and queue the rest.
    if (record->PendingOutputSize() == 0 && Count > 0) {
        SocketRef hold(socket);
        sent = socket->SendBuf(Buffer, std::min(Count, std::max(1, record->SendChunkSize - 10)));
    }
    if (sent >= Count)
        return true;
    if (sent < 0)
        sent = 0;
    // The send may have raised notifications that removed the record; the rest is then not queued
    // and false is returned, even if some bytes went out.
    if (record->m_listedIn != this)
        return false;
    record->appendPending(static_cast<const char*>(Buffer) + sent, Count - sent);
    if (ConnectionSocket* s = record->Socket())
        s->RequestWriteNotification();
    return true;
}

// Fails when no outgoing record exists yet.
bool VLumTcp::SendBuffer(const void* Buffer, int Count) {
    if (!m_clients[0])
        return false;
    return SendToClient(nullptr, Buffer, Count);
}

bool VLumTcp::SendToChannel(QObject* Channel, const void* Buffer, int Count) {
    return SendToClient(Channel, Buffer, Count);
}

// --- Outgoing connection ------------------------------------------------------------------

void VLumTcp::SetClientHost(const QString& value) {
    // An empty text clears the host and sets the client port to 0.
    if (value.isEmpty()) {
        m_clientPort = 0;
        m_clientHost.clear();
        return;
    }
    const qsizetype length = value.size();
    if (length >= 3) {
        // Positions counted from 1; the first and the last character never
        // separate host and port.
        for (qsizetype p = length - 1; p >= 2; --p) {
            if (value[p - 1] != u':')
                continue;
            int port = 0;
            if (parsePortNumber(value.mid(p), port) && port >= 0) {
                m_clientPort = port;
                m_clientHost = value.left(p - 1);
                return;
            }
            break;
        }
    }
    m_clientHost = value;
}

// Always stops the client first and starts only with a port above 0. The attempt time is recorded
// for the poll's retry timing.
bool VLumTcp::StartClient() {
    EntryGuard guard(this);
    StopClient();
    m_client->SetPort(m_clientPort);
    m_client->SetHost(m_clientHost);
    bool result = false;
    if (m_clientPort > 0) {
        try {
            m_lastAttempt = toolkit::TickCount();
            m_client->Activate();
            m_clientWanted = true;
            result = true;
            // The record is kept in slot 0 across stops; one is created only when none exists yet.
            if (!m_clients[0]) {
                VLumTcpClient* created = obtainRecord(true);
                created->IsOutgoing = true;
                m_clients[0] = created;
                created->m_listedIn = this;
            }
            m_retryInForce = m_retryInterval;
            VLumTcpClient* record = m_clients[0];
            RecordPin pin(record);
            // Binds the record to the connecting socket, so classify and the notifications find it
            // before the connection is made.
            setRecordSocket(record, m_client->Connection());
            record->Address = m_clientHost;
            record->Port = m_clientPort;
            // Provisional until connectOutgoing reads the system's send buffer size.
            record->SendChunkSize = 4096;
            raiseError(record, QStringLiteral("Connecting to ") + record->Address, 3);
        } catch (const sockets::ESocketError&) {
        }
    }
    return result;
}

// Keeps the slot-0 record for the next StartClient and only detaches its socket. m_clientWanted is
// cleared, so the poll stops retrying the connection.
void VLumTcp::StopClient() {
    EntryGuard guard(this);
    m_client->Deactivate();
    m_clientWanted = false;
    m_retryInForce = m_retryInterval;
    if (VLumTcpClient* record = m_clients[0]; record && record->Socket())
        setRecordSocket(record, nullptr);
}

void VLumTcp::connectOutgoing(ConnectionSocket* Socket) {
    int sendBufferSize = 0;
    const bool haveSize = Socket->GetOption(SOL_SOCKET, SO_SNDBUF, sendBufferSize);
    VLumTcpClient* record = m_clients[0];
    // A disconnect may have destroyed the slot-0 record since StartClient, so a new one is
    // obtained here.
    if (!record) {
        record = obtainRecord(true);
        record->IsOutgoing = true;
        m_clients[0] = record;
        record->m_listedIn = this;
    }
    RecordPin pin(record);
    setRecordSocket(record, Socket);
    record->Address = Socket->RemoteAddress();
    record->Port = Socket->RemotePort();
    if (haveSize)
        record->SendChunkSize = sendBufferSize;
    raiseError(record, QStringLiteral("Connected to ") + record->Address, 1);

    // Keep-alive and the receive buffer are tuned for the outgoing
    // connection only; failures leave the system's defaults.
    try {
        // 0 and -1 both mean not configured.
        const auto set = [](int v) { return v != 0 && v != -1; };
        if (set(m_keepAliveTime) && set(m_keepAliveInterval))
            Socket->SetKeepAlive(static_cast<std::uint32_t>(m_keepAliveTime),
                                 static_cast<std::uint32_t>(m_keepAliveInterval));
        int receiveBufferSize = 0;
        if (Socket->GetOption(SOL_SOCKET, SO_RCVBUF, receiveBufferSize) &&
            receiveBufferSize != m_receiveBufferSize)
            Socket->SetOption(SOL_SOCKET, SO_RCVBUF, m_receiveBufferSize);
    } catch (const sockets::ESocketError& e) {
        qCWarning(lcComm, "%s: the connection to %s keeps the system's options: %s",
                  qPrintable(objectName()), qPrintable(record->Address), e.what());
    }

    // A handler of the connect message may have stopped the client or replaced the record; then no
    // add event and no state change follow.
    if (m_clients[0] != record || record->Socket() != Socket)
        return;
    raiseClientChange(record, vlioAdd);
    m_state = CommStateConnected;
    DoStateChange(nullptr, CommStateConnected);
}

void VLumTcp::SocketError(QObject* Sender, ConnectionSocket* Socket, sockets::TErrorEvent Kind,
                          int& Code) {
    // Every path leaves Code at 0.
    EntryGuard guard(this);
    if (m_destroying) {
        Code = 0;
        return;
    }
    SocketRef hold(Socket);
    bool closedByError = false;
    // Aborts, resets and shutdowns on send or receive are treated as an orderly disconnect.
    // Passing Sender lets it be queued while busy.
    switch (Kind) {
    case sockets::eeSend:
    case sockets::eeReceive:
        if (Code == sockets::wsa::ConnAborted || Code == sockets::wsa::ConnReset ||
            Code == sockets::wsa::Shutdown) {
            // A reset looks exactly like an orderly close, also when the
            // close has to wait in the queue for a running handler.
            SocketDisconnect(Sender, Socket);
            Code = 0;
            return;
        }
        break;
    case sockets::eeDisconnect:
        // Marking the outgoing record keeps SocketDisconnect from reporting a plain disconnect,
        // since a failed state is reported below. Close raises that disconnect.
        if (Socket && Socket == m_client->Connection() && m_clients[0]) {
            m_clients[0]->ErrorClosed = true;
            closedByError = true;
        }
        if (Socket)
            Socket->Close();
        break;
    default:
        break;
    }

    const QString desc = SystemErrorText(static_cast<std::uint32_t>(Code));
    VLumTcpClient* record = nullptr;
    // A socket that no longer classifies, for example because the Close above already removed its
    // record, gets no message and no state change.
    if (classify(Socket, record) < 0) {
        if (closedByError)
            DebugCheckpoint(QStringLiteral("mas spatnou podminku v eeDisconnect"));
        Code = 0;
        return;
    }
    RecordPin pin(record);
    raiseError(record, desc, 1);
    // A nonzero code reports a failed state: a component-wide one for the outgoing connection or
    // an unknown record, otherwise one for the station.
    if (Code != 0) {
        if (!record || record->IsOutgoing)
            DoStateChange(nullptr, CommStateFailed);
        else
            DoStateChange(record, CommStateFailed);
        Code = 0;
    } else if (closedByError) {
        DebugCheckpoint(QStringLiteral("mas spatnou podminku v eeDisconnect"));
    }
}

// --- Communication component -----------------------------------------------------------------

bool VLumTcp::StartComm() {
    EntryGuard guard(this);
    // In design mode nothing is started, and the state is only set to disconnected.
    if (designMode()) {
        m_state = CommStateDisconnected;
        return false;
    }
    // Both are tried; one succeeding is enough for true.
    const bool server = StartServer();
    const bool client = StartClient();
    return server || client;
}

void VLumTcp::StopComm() {
    EntryGuard guard(this);
    StopServer();
    StopClient();
}

namespace {

// The host as the settings text holds it. A host that the reader would take
// apart (a colon, or a first character that opens a quoted, coded or
// parenthesised token) is written as a quoted token, quotes doubled.
QString configHostText(const QString& host) {
    // Example: the IPv6 literal fe80::1 is written as "fe80::1" inside double quotes, because its
    // colons would otherwise split host and port.
    if (!host.contains(u':') && !host.startsWith(u'"') && !host.startsWith(u'#') &&
        !host.startsWith(u'('))
        return host;
    QString quoted = host;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

} // namespace

QString VLumTcp::GetConfigAsString() const {
    // Example: host station1, client port 502 and server port 5000 give "station1:502 5000"; a
    // negative server port leaves out the blank and the number.
    QString text = configHostText(m_clientHost) + u':' + QString::number(m_clientPort);
    const int port = ServerPort();
    if (port >= 0)
        text += u' ' + QString::number(port);
    return text;
}

// Reads the form GetConfigAsString writes. SetClientHost with an empty host first resets the
// client port, which ParseIntAt then reads again.
void VLumTcp::SetConfigAsString(const QString& text) {
    EntryGuard guard(this);
    int pos = 0;
    QString host;
    bool consumeDelimiter = true;
    ParseToken(pos, text, ":", host, consumeDelimiter);
    SetClientHost(host);
    m_clientPort = ParseIntAt(pos, text, m_clientPort, true);
    // ParseIntAt stops inside a number past its range; the digits it leaves
    // belong to the client port, not to the server port after the blank.
    SkipCharsInSet(pos, text, "0123456789");
    SkipCharsInSet(pos, text, " ");
    // The current server port is passed to ParseIntAt. SetServerPort stops a running server but
    // does not restart it.
    SetServerPort(ParseIntAt(pos, text, ServerPort(), true));
}

// --- Periodic work under a distributor ---------------------------------------------------

void VLumTcp::createOwnDistributor() {
    // Not owned through the object tree: a release from inside its own poll
    // has to outlive this component until the tick has returned.
    m_ownDistributor = new VLumDistributor;
    // A temporary name; it is renamed after loading and whenever the component's name changes.
    m_ownDistributor->setObjectName(QStringLiteral("VLumTcp_Distributor"));
    // Only PollHandler uses its ticks.
    m_ownDistributor->SetAutomaticConnect(false);
    m_ownDistributor->OnTimerPoll = [this](VLumGeneralDistributor* Sender, std::uint32_t& TheTime) {
        PollHandler(Sender, TheTime);
    };
    connect(this, &QObject::objectNameChanged, this, [this] {
        if (!isLoading())
            renameOwnDistributor();
    });
}

// The poll callback is cleared before Release, so a tick that still arrives cannot call into a
// component being destroyed.
void VLumTcp::dropDistributor() {
    SetDistributor(nullptr);
    if (VLumDistributor* own = m_ownDistributor) {
        m_ownDistributor = nullptr;
        own->OnTimerPoll = nullptr;
        own->Release();
    }
}

void VLumTcp::renameOwnDistributor() {
    if (m_ownDistributor)
        m_ownDistributor->setObjectName(objectName() + QStringLiteral("_FDistributor"));
}

void VLumTcp::loaded() {
    VLumCommunicationComponent::loaded();
    renameOwnDistributor();
}

// The component's own distributor is chained under the external one, and registering for free
// notification lets notification() clear the pointer when that distributor is destroyed.
void VLumTcp::SetDistributor(VLumGeneralDistributor* distributor) {
    if (m_distributor)
        removeFreeNotification(m_distributor);
    if (m_ownDistributor)
        m_ownDistributor->SetDistributor(nullptr);
    m_distributor = distributor;
    if (!distributor)
        return;
    freeNotification(distributor);
    if (m_ownDistributor)
        m_ownDistributor->SetDistributor(distributor);
}

void VLumTcp::notification(QObject* component, toolkit::Operation operation) {
    VLumCommunicationComponent::notification(component, operation);
    if (operation == toolkit::Operation::Remove && component == m_distributor)
        m_distributor = nullptr;
}

void VLumTcp::PollHandler(VLumGeneralDistributor* Sender, std::uint32_t& TheTime) {
    Q_UNUSED(Sender);
    EntryGuard guard(this);
    if (m_destroying)
        return;
    // A retry interval of 0 turns retries off. Otherwise a retry is due when the interval in force
    // has passed since the last attempt, judged by TicksElapsed against the poll's time.
    const bool due = m_retryInterval != 0 &&
                     TicksElapsed(m_lastAttempt, static_cast<std::uint32_t>(m_retryInForce), TheTime);
    if (due) {
        m_retryInForce = m_retryInterval;
        m_lastAttempt = TheTime;
        // Reconnects only a client that was asked for and that has no connected socket.
        if (m_clientWanted) {
            VLumTcpClient* record = m_clients[0];
            if (!record || !record->Socket() || !record->Socket()->Connected())
                StartClient();
        }
        if (m_serverWanted && !m_listening)
            StartServer();
    }
    // While a handler section runs, the polling reads and writes are left out.
    if (m_busyCount != 0)
        return;
    if (m_clientWanted)
        if (ConnectionSocket* socket = m_client->Connection())
            SocketRead(nullptr, socket);
    // Reading may close stations, which changes the server's list.
    const std::vector<SocketRef> stations(m_server->Connections().begin(),
                                          m_server->Connections().end());
    for (const SocketRef& socket : stations)
        SocketRead(nullptr, socket.get());
    // A null socket makes SocketWrite flush the backlog of every record.
    SocketWrite(nullptr, nullptr);
}
