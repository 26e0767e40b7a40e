#pragma once

// The TCP member of the communication components: listens for stations
// (each station is a channel of its own, identified by its VLumTcpClient
// record) and can hold one outgoing connection (the main channel).
//
// Typical server use:
//   auto* tcp = new VLumTcp(window);
//   tcp->OnAdvancedReceiveData = [](VLumCommunicationComponent*, QObject* channel,
//                                   const void* bytes, std::uint16_t count) {...};
//   tcp->OnClientChange = [](VLumTcp* tcp, VLumTcpClient* client, VLumItemOperation op) {...};
//   tcp->SetServerPort(5700);
//   tcp->StartServer();
//   for (int i = 0; i < tcp->ClientCount(); ++i)
//       tcp->SendToClient(tcp->GetClient(i), frame);
//
// Everything runs on the GUI thread. Handlers may call back into the
// component (send, stop, release with Free2): socket events that arrive
// meanwhile are queued and delivered in order once the handler returns,
// and a release waits until no handler of the component is running.

#include "comm/comm_component.h"
#include "comm/socket_layer.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class VLumTcp;
class VLumGeneralDistributor;
class VLumDistributor;

// One connection of a VLumTcp: a station, or the outgoing connection.
// Created by the component (or handed to it by the application through
// OnCreateClient) and destroyed by it; never delete one yourself.
class VLumTcpClient : public QObject {
    Q_OBJECT

public:
    explicit VLumTcpClient(VLumTcp* owner);
    ~VLumTcpClient() override;

    VLumTcp* Owner() const { return m_owner; }
    // The component's Name when the record was created.
    QString OwnerName() const { return m_ownerName; }
    // Null once the connection is gone (already so in the vlioRemove
    // notification).
    sockets::ConnectionSocket* Socket() const { return m_socket.get(); }

    // Remote IPv4 address with the first octet in the most significant
    // byte (192.168.1.10 is 0xC0A8010A): the socket's peer while there is
    // a socket (0 when it is not connected), otherwise parsed from the
    // stored Address (0xFFFFFFFF when that is not a dotted address).
    std::uint32_t RemoteAddress() const;
    // Remote port: the socket's peer while there is a socket (0 when it is
    // not connected), otherwise the stored Port.
    std::uint16_t RemotePort() const;

    // Bytes accepted by SendToClient that the socket has not taken yet.
    QByteArray PendingOutput() const;
    qsizetype PendingOutputSize() const { return m_pending.size() - m_pendingHead; }

    bool IsOutgoing = false;
    // A send call passes at most SendChunkSize - 10 bytes.
    int SendChunkSize = 2048;
    // The remaining input was read when the connection closed.
    bool Drained = false;
    // Closed by a disconnect error.
    bool ErrorClosed = false;
    // Remote address (dotted) and port, stored when the connection was
    // established.
    QString Address;
    int Port = 0;

    // Records alive in the whole program.
    static int LiveCount();

private:
    friend class VLumTcp;

    void appendPending(const char* bytes, qsizetype count);
    void dropPending(qsizetype count);

    VLumTcp* m_owner;
    QString m_ownerName;
    sockets::SocketRef m_socket;
    QByteArray m_pending;
    qsizetype m_pendingHead = 0;
    VLumTcp* m_listedIn = nullptr;
    // Its place in the owner's list while listed.
    std::size_t m_slot = 0;
    int m_pins = 0;
    bool m_doomed = false;
};

class VLumTcp : public VLumCommunicationComponent {
    Q_OBJECT
    Q_PROPERTY(int ServerPort READ ServerPort WRITE SetServerPort)
    Q_CLASSINFO("Default.ServerPort", "-1")
    Q_PROPERTY(QString ClientHost READ ClientHost WRITE SetClientHost)
    Q_CLASSINFO("Default.ClientHost", "")
    Q_PROPERTY(int ClientPort READ ClientPort WRITE SetClientPort)
    Q_CLASSINFO("Default.ClientPort", "0")

public:
    using VLumTcpClientChange =
        std::function<void(VLumTcp* Sender, VLumTcpClient* Client, VLumItemOperation op)>;
    // Client is null on entry; leave it so and the component creates a
    // plain VLumTcpClient, or hand it a record of your own (created with the
    // component as owner), which the component then destroys.
    using VLumTcpCreateClient =
        std::function<void(VLumTcp* Sender, VLumTcpClient*& Client, bool asClient)>;
    // code classifies the message: 0 "Client connecting twice"; 1 connection
    // notices ("Connected from a.b.c.d:port", "Connected to host") and socket
    // error texts; 2 data from a socket without a record; 3 "Connecting to
    // host"; 4 and 5 "Writing to non-existing Client".
    using VLumTcpErrorEvent = std::function<void(VLumTcp* Sender, VLumTcpClient*& Client,
                                                 const QString& desc, int code)>;

    explicit VLumTcp(QObject* owner = nullptr);
    ~VLumTcp() override;

    // A record was added to (vlioAdd) or removed from (vlioRemove) the
    // client list.
    VLumTcpClientChange OnClientChange;
    VLumTcpCreateClient OnCreateClient;
    VLumTcpErrorEvent OnError;

    // --- Server side -------------------------------------------------------
    // Listens on ServerPort at ServerAddress (closing the stations of an
    // earlier start first). False when ServerPort is negative or the port
    // cannot be used.
    bool StartServer();
    // Closes every station and stops listening.
    void StopServer();
    // Port to listen on (-1: do not listen). Reading gives the bound port
    // while listening, so ServerPort 0 (any free port) reads back as the
    // port the system chose.
    int ServerPort() const;
    void SetServerPort(int port);
    // The local address to listen on; by default every address, IPv4 and
    // IPv6 on one socket (sockets::ListenAddress reads it from text).
    // Stations that connect over IPv4 are named by their IPv4 address in
    // either case. Like the port, a change stops a running server.
    QHostAddress ServerAddress() const { return m_serverAddress; }
    void SetServerAddress(const QHostAddress& address);
    bool Listening() const { return m_listening; }
    // Shares the port with other processes that set it too (SO_REUSEPORT);
    // takes effect at the next StartServer.
    bool ReusePort() const { return m_reusePort; }
    void SetReusePort(bool on) { m_reusePort = on; }

    // Stations in order of arrival; GetClient(i) for 0 <= i < ClientCount().
    int ClientCount() const { return static_cast<int>(m_clients.size() - m_holes) - 1; }
    VLumTcpClient* GetClient(int Index) const;

    // Sends to a station's record (or, with nullptr, the outgoing
    // connection). Bytes the socket cannot take now are kept in the record's
    // PendingOutput and sent, in order, as the socket can take them. True
    // when the bytes were accepted.
    bool SendToClient(QObject* Client, const void* Buffer, int Count);
    bool SendToClient(QObject* Client, const QByteArray& Bytes) {
        return SendToClient(Client, Bytes.constData(), static_cast<int>(Bytes.size()));
    }

    // --- Outgoing connection (main channel) ----------------------------------
    // "host:port" sets both; see SetClientHost.
    QString ClientHost() const { return m_clientHost; }
    void SetClientHost(const QString& value);
    int ClientPort() const { return m_clientPort; }
    void SetClientPort(int port) { m_clientPort = port; }
    bool StartClient();
    void StopClient();

    // Settings without a published property.
    int RetryInterval() const { return m_retryInterval; }
    void SetRetryInterval(int ms) { m_retryInterval = ms; }
    int ReceiveBufferSize() const { return m_receiveBufferSize; }
    void SetReceiveBufferSize(int bytes) { m_receiveBufferSize = bytes; }
    int KeepAliveTime() const { return m_keepAliveTime; }
    void SetKeepAliveTime(int ms) { m_keepAliveTime = ms; }
    int KeepAliveInterval() const { return m_keepAliveInterval; }
    void SetKeepAliveInterval(int ms) { m_keepAliveInterval = ms; }

    // Retry bookkeeping for periodic work that restarts a failed listen or
    // a lost outgoing connection.
    bool ServerWanted() const { return m_serverWanted; }
    bool ClientWanted() const { return m_clientWanted; }
    std::uint32_t LastAttempt() const { return m_lastAttempt; }
    int RetryIntervalInForce() const { return m_retryInForce; }
    // Nesting depth of the component's socket handlers, and the socket
    // events waiting for it to return to zero.
    int BusyCount() const { return m_busyCount; }
    int PendingEventCount() const { return static_cast<int>(m_pendingEvents.size()); }

    // --- Communication component ----------------------------------------------
    // "host:clientport" followed by " serverport" when that is >= 0.
    QString GetConfigAsString() const override;
    void SetConfigAsString(const QString& text) override;
    void Free2() override;
    bool StartComm() override;
    void StopComm() override;
    bool SendBuffer(const void* Buffer, int Count) override;
    bool SendToChannel(QObject* Channel, const void* Buffer, int Count) override;
    bool IsConnected() const override { return m_state == CommStateConnected; }
    TCommState GetState() const override { return m_state; }

    // --- Periodic work under a distributor ------------------------------------
    // Attached below a distributor chain whose top runs its timer, the
    // component retries a failed listen and a lost outgoing connection every
    // RetryInterval ms, reads input that no notification announced and sends
    // one chunk of pending output per connection on every tick.
    VLumGeneralDistributor* Distributor() const { return m_distributor; }
    void SetDistributor(VLumGeneralDistributor* distributor);
    // The private distributor that is attached below Distributor.
    VLumDistributor* OwnDistributor() const { return m_ownDistributor; }

protected:
    void loaded() override;
    void notification(QObject* component, toolkit::Operation operation) override;

    // The socket layer's notifications. Sender is the layer's object; a
    // direct call passes nullptr and is never queued.
    void SocketConnect(QObject* Sender, sockets::ConnectionSocket* Socket);
    void SocketRead(QObject* Sender, sockets::ConnectionSocket* Socket);
    void SocketWrite(QObject* Sender, sockets::ConnectionSocket* Socket);
    void SocketDisconnect(QObject* Sender, sockets::ConnectionSocket* Socket);
    void SocketError(QObject* Sender, sockets::ConnectionSocket* Socket, sockets::TErrorEvent Kind,
                     int& Code);

private:
    enum PendingKind : std::uint8_t { tpeData = 0, tpeRead = 1, tpeWrite = 2, tpeDisconnect = 3 };
    struct VLumTcp_PendingEvent {
        PendingKind Kind;
        sockets::SocketRef Socket;
        QByteArray Data;
    };
    class EntryGuard;
    class RecordPin;
    friend class EntryGuard;

    // Installed as the GUI thread's socket error hook at program start;
    // passes failures on to the component that is starting to listen.
    static void ListenErrorHook(int code);
    static const bool s_hookInstalled;

    int IndexOfSocket(const sockets::ConnectionSocket* Socket) const;
    void closeHoles() const;
    // The record a socket belongs to without searching the list: 0 for the
    // outgoing connection's socket, 1 for a listed station, -1 otherwise.
    int classify(const sockets::ConnectionSocket* Socket, VLumTcpClient*& record) const;
    bool hasPending(PendingKind kind, const sockets::ConnectionSocket* Socket) const;
    void queue(PendingKind kind, sockets::ConnectionSocket* Socket, QByteArray data = {});
    bool deferWhileBusy(PendingKind kind, QObject* Sender, sockets::ConnectionSocket* Socket);
    void ProcessPendingEvents();
    void readLater(sockets::ConnectionSocket* Socket);
    void deliver(int index, VLumTcpClient* record, const char* bytes, int count);
    void connectOutgoing(sockets::ConnectionSocket* Socket);
    VLumTcpClient* obtainRecord(bool asClient);
    void setRecordSocket(VLumTcpClient* record, sockets::ConnectionSocket* Socket);
    void unlist(VLumTcpClient* record);
    void destroyRecord(VLumTcpClient* record);
    void raiseError(VLumTcpClient* record, const QString& desc, int code);
    void raiseClientChange(VLumTcpClient* record, VLumItemOperation op);
    void createOwnDistributor();
    void dropDistributor();
    void renameOwnDistributor();
    void PollHandler(VLumGeneralDistributor* Sender, std::uint32_t& TheTime);

    sockets::ServerSocket* m_server = nullptr;
    sockets::ClientSocket* m_client = nullptr;
    // The outgoing connection's record (or nullptr) at 0, then the stations
    // in order of arrival. A station that leaves leaves a hole (nullptr)
    // instead of moving the ones after it; the holes are closed when a
    // position is asked for or when they are half the list.
    mutable std::vector<VLumTcpClient*> m_clients{nullptr};
    mutable std::size_t m_holes = 0;
    std::deque<VLumTcp_PendingEvent> m_pendingEvents;
    // Sockets with input left over from a read notification, to be read on
    // a later event-loop turn.
    std::vector<const sockets::ConnectionSocket*> m_readLater;
    std::vector<char> m_readBuffer;
    QString m_clientHost;
    QHostAddress m_serverAddress{QHostAddress::Any};
    int m_serverPort = -1;
    int m_clientPort = 0;
    TCommState m_state = CommStateDisconnected;
    int m_busyCount = 0;
    int m_entryDepth = 0;
    bool m_releaseRequested = false;
    bool m_releaseDeferred = false;
    bool m_processing = false;
    bool m_destroying = false;
    bool m_readBufferInUse = false;
    bool m_serverWanted = false;
    bool m_listening = false;
    bool m_reusePort = false;
    bool m_clientWanted = false;
    std::uint32_t m_lastAttempt = 0;
    int m_retryInForce = 0;
    int m_retryInterval = 20000;
    int m_receiveBufferSize = 8192;
    int m_keepAliveTime = -1;
    int m_keepAliveInterval = -1;
    VLumGeneralDistributor* m_distributor = nullptr;
    VLumDistributor* m_ownDistributor = nullptr;
};
