#pragma once

#include "comm/lum_tcp.h"
#include "command_cycle.h"
#include "command_request.h"
#include "reply_collector.h"
#include "station_profile.h"

#include <QPointer>
#include <QVarLengthArray>
#include <array>
#include <cstdint>
#include <functional>

class TStationController;

// The figures kept for one station's connection.
struct TStationLinkStats {
    quint64 BytesIn = 0;
    quint64 BytesOut = 0;
    quint32 RequestsSent = 0;
    quint32 ValidReplies = 0;
    // Frames with a bad checksum or a form no command accepts.
    quint32 BadFrames = 0;
    // Frames that came after their command had finished, or a second time.
    quint32 LateReplies = 0;
    quint32 Timeouts = 0;
    // Round-trip times in milliseconds, from the send of a request to its reply.
    quint32 LastRttMs = 0;
    quint32 MaxRttMs = 0;
    double MeanRttMs = 0;
    quint32 RttCount = 0;
    // When the last valid reply came, ms since the epoch (0 never).
    qint64 LastReplyAt = 0;
};

// One connected station: its connection record in the TCP component, what
// has been counted on it, what was last read from it, and (in fleet mode)
// its own command cycle and actualization schedule. The TCP component owns
// and destroys it; the controller creates it when the component asks for a
// record.
class TStationLink : public VLumTcpClient, private TCommandCycleHost {
    Q_OBJECT

public:
    TStationLink(VLumTcp* owner, TStationController* controller);
    ~TStationLink() override;

    // Stable for the life of the connection, never reused.
    TStationId Id() const { return m_id; }
    // Milliseconds since the epoch when the station connected.
    qint64 ConnectedSince() const { return m_connectedSince; }
    // The station number of the last reply that answered a command, -1
    // before one did; replies the commands rejected do not count.
    int StationNumber() const { return m_stationNumber; }
    const TStationLinkStats& Stats() const { return m_stats; }
    // "ip:port" of a TCP connection, the device of a line station.
    QString AddressText() const;
    // Names the station across reconnections (a modem comes back from a new
    // port): "<number>_<ip>", or "<number>_<device>" on a line, with '/',
    // '+', '#' and spaces made '_' so that the key is one topic level. Empty
    // until an accepted reply showed the number.
    QString StationKey() const;
    // AddressText in Latin-1, for byte-oriented logs.
    const QByteArray& AddressLatin1() const;
    // A station on a line of its own (a serial port) rather than TCP.
    bool IsLine() const { return bool(m_lineSend); }

    // States last read (0 off, else on) and when (ms since the epoch, 0 never).
    const std::array<std::int32_t, 4>& Inputs() const { return m_inputs; }
    const std::array<std::int32_t, 4>& Outputs() const { return m_outputs; }
    qint64 InputsReadAt() const { return m_inputsReadAt; }
    qint64 OutputsReadAt() const { return m_outputsReadAt; }
    // Failure state of each element: the last command that read or switched
    // it got no valid reply.
    const std::array<bool, 4>& InputFailed() const { return m_inputFailed; }
    const std::array<bool, 4>& OutputFailed() const { return m_outputFailed; }

    // The station's own command cycle (fleet mode only).
    const TCommandCycle& Cycle() const { return m_cycle; }
    // Still listed in the component (false from the removal notice on).
    bool Listed() const { return m_listed; }
    // What the station list says of it (number 1 and no name when nothing).
    const TStationProfile& Profile() const { return m_profile; }
    // What its greeting named it; empty without one.
    const QString& Identity() const { return m_identity; }

private:
    friend class TStationController;

    // A request that went out on this connection and has had no reply yet.
    struct Outstanding {
        std::uint32_t seq;
        std::uint32_t sentAt;
        // Bytes received on the connection when it went out: a frame that
        // began before cannot be the reply (a reply sent twice in one go).
        qint64 sentAfterByte;
        // Its reply timer ran out: the command no longer waits for it, but
        // the station may still answer it.
        bool lost;
    };
    static constexpr int MaxOutstanding = 16;
    // How long a request may still bring its reply, in reply timeouts from
    // its send. A slow link answers after the resend went out (11 s against
    // a 10 s timeout); a reply later than this is taken as never coming.
    static constexpr int ReplyWindowTimeouts = 2;

    // TCommandCycleHost, for the fleet cycle.
    int ClientCount() const override { return m_listed ? 1 : 0; }
    void AddText(const QString& text, int kind) override;
    bool WantsText() const override;
    void SendRequest(const QByteArray& request) override;
    void RestartReplyTimer() override;
    void ShowQueueCount(int count) override;
    void onCommandDone(TCmd& cmd) override;

    // Notes a request of command seq sent now.
    void noteSent(std::uint32_t seq, std::uint32_t now);
    // The reply timer of command seq ran out on this connection.
    void markLost(std::uint32_t seq);
    bool awaits(std::uint32_t seq) const;
    // Forgets requests whose reply window has passed.
    void dropExpired(std::uint32_t now);
    // The station may still answer a request of a command other than seq.
    bool owesEarlier(std::uint32_t seq);
    // Milliseconds until the requests of commands other than seq are past
    // their window.
    std::uint32_t owedForMs(std::uint32_t seq) const;
    bool ReadyForNext() override;
    bool ExplainsFailures() const override { return true; }

    // The requests of the commands queued on its own cycle (fleet mode),
    // oldest first, until their results go out.
    struct QueuedRequest {
        TCommandId id;
        TCommandRequest request;
    };
    QVarLengthArray<QueuedRequest, 2> m_requests;
    // Sends to a line station; empty for TCP connections.
    std::function<bool(const char*, int)> m_lineSend;
    // Guarded: a record the component still holds may outlive the controller.
    QPointer<TStationController> m_controller;
    TReplyCollector m_collector;
    TCommandCycle m_cycle;
    QVarLengthArray<Outstanding, 2> m_outstanding;
    TStationLinkStats m_stats;
    TStationId m_id = 0;
    qint64 m_connectedSince = 0;
    QString m_lastFailure;
    QString m_lastFailureShown;
    qint64 m_lastFailureAt = 0;
    qint64 m_inputsReadAt = 0;
    qint64 m_outputsReadAt = 0;
    std::array<std::int32_t, 4> m_inputs{};
    std::array<std::int32_t, 4> m_outputs{};
    std::array<bool, 4> m_inputFailed{};
    std::array<bool, 4> m_outputFailed{};
    // Bytes received since the last reply to a request of its own.
    qint64 m_withoutReply = 0;
    int m_stationNumber = -1;
    TStationProfile m_profile;
    QString m_identity;
    // Bytes held back while its greeting may still come; the wait ends with
    // a greeting, with bytes that cannot begin one, at the size limit or at
    // the deadline (a tick count).
    QByteArray m_greeting;
    bool m_awaitingGreeting = false;
    // Bytes taken as the greeting, received but never collected.
    qint64 m_greetingTaken = 0;
    // When the wait for the greeting ends (fleet schedule), and whether the
    // first actualization waits for it.
    quint64 m_greetingDue = 0;
    bool m_firstReadDeferred = false;
    std::uint32_t m_greetingSince = 0;
    // Through a balancer: the PROXY header is still awaited (the connection
    // is no station yet), its bytes so far, and when the wait ends.
    bool m_awaitingProxy = false;
    bool m_proxyRead = false;
    QByteArray m_proxyHeader;
    quint64 m_proxyDue = 0;
    // The balancer's own address and port, once the header named the source.
    QString m_proxyAddress;
    // The texts above are asked for at every exchange (terminal lines,
    // snapshots) and change only when what they are made of does: kept with
    // what they were made from, and made again when that differs.
    struct Texts {
        QString address;
        int port = -1;
        QString identity;
        int number = -1;
        bool line = false;
        QString addressText;
        QByteArray addressLatin1;
        QString key;
    };
    mutable Texts m_texts;
    const Texts& texts() const;
    bool m_listed = false;
    bool m_closing = false;
    // Fleet schedule, in the controller's 64-bit milliseconds; 0 = none.
    // When the wait for a reply ends and when the next actualization is due
    // (see the controller's WaitQueue).
    quint64 m_replyDue = 0;
    quint64 m_actualizeDue = 0;
    quint64 m_delayStart = 0;
    // When the replies it may still owe are no longer waited for.
    quint64 m_owedDue = 0;
    // The classic command whose request passed it by while it still owed
    // replies: it gets the request once they came.
    std::uint32_t m_skippedSeq = 0;
};
