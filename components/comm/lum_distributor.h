#pragma once

// The distributor chain: protocol logic driven by a periodic timer and by
// the bytes a communication handler moves.
//
// A tree of distributors is headed by one VLumTopDistributor, which owns a
// 20 ms timer and a communication handler (any VLumCommunicationComponent).
// VLumDistributor components hang below it. The top keeps one byte buffer
// per channel and direction (receive 0, send 1; index = 2 * channel + direction)
// and dispatches it: in the decode events every distributor may claim a
// number of leading bytes (SetNeeded / SetFailed); the smallest claim wins
// and the claimed bytes go to the poll events of the claiming distributor
// and then of each of its ancestors; every distributor sees every byte once
// through the transfer and char-poll events.
//
//   auto* top = new VLumTopDistributor(window);
//   top->CreateComHandler(QStringLiteral("VLumTcp"));   // or SetComHandler(tcp)
//   auto* frames = new VLumDistributor(window);
//   frames->SetDistributor(top);
//   frames->OnAdvancedRecvDecode = [](VLumGeneralDistributor* d, QObject* channel,
//                                     std::uint32_t&) { d->SetNeeded(channel, 0, 15); };
//   frames->OnAdvancedRecvPoll = [](VLumGeneralDistributor*, QObject* channel, std::uint32_t&,
//                                   const QByteArray& frame, bool& processed) {...};
//
// Everything runs on the GUI thread. Handlers may attach, detach and release
// distributors and the communication handler while events are being raised:
// a release (Release, SetComHandler, SetTimer) that happens inside a
// dispatch or tick is carried out when the outermost one has returned.

#include "comm/comm_component.h"
#include "toolkit/component.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace toolkit {
class Timer;
}

class VLumGeneralDistributor;
class VLumTopDistributor;
class VLumDistributor;

// One distributor's view of one channel and direction.
struct VLumDistributor_ChannelRecord {
    // The top distributor's buffer of this index, cached on first use.
    QByteArray* Buffer = nullptr;
    // Leading buffer bytes this distributor claims next; 0 = none.
    std::int32_t Needed = 0;
    // The claimed bytes are to be reported as failed.
    bool Failed = false;
};
using PVLumDistributor_ChannelRecord = VLumDistributor_ChannelRecord*;

// TheTime is the 32-bit tick count of the poll, by reference so that a
// handler that took long can hand on a fresh reading.
using TDistributorPollProc =
    std::function<void(VLumGeneralDistributor* Sender, std::uint32_t& TheTime)>;
using TDistributorAdvancedPollProc =
    std::function<void(VLumGeneralDistributor* Sender, QObject* Channel, std::uint32_t& TheTime)>;
using TDistributorDataProc =
    std::function<void(VLumGeneralDistributor* Sender, std::uint32_t& TheTime,
                       const QByteArray& Data, bool& processed)>;
using TDistributorAdvancedDataProc =
    std::function<void(VLumGeneralDistributor* Sender, QObject* Channel, std::uint32_t& TheTime,
                       const QByteArray& Data, bool& processed)>;
using TDistributorCharProc =
    std::function<void(VLumGeneralDistributor* Sender, std::uint32_t& TheTime, char Data)>;
using TDistributorAdvancedCharProc = std::function<void(
    VLumGeneralDistributor* Sender, QObject* Channel, std::uint32_t& TheTime, char Data)>;
using TDistributorTransferProc =
    std::function<void(VLumGeneralDistributor* Sender, std::uint32_t TheTime,
                       const QByteArray& Data, VLumGeneralDistributor* Lowest, bool failed)>;
using TDistributorAdvancedTransferProc =
    std::function<void(VLumGeneralDistributor* Sender, QObject* Channel, std::uint32_t& TheTime,
                       const QByteArray& Data, VLumGeneralDistributor* Lowest, bool failed)>;
// rec is valid during the call only.
using TDistributorChannelProc =
    std::function<void(VLumGeneralDistributor* Sender, QObject* Channel,
                       PVLumDistributor_ChannelRecord rec, std::uint32_t TheTime)>;
using TDistributorConfigLineProc =
    std::function<void(VLumGeneralDistributor* Sender, int code, const QString& key,
                       const QString& value, bool& processed)>;
using TDistributorUpdateComHandlerProc = std::function<void(
    VLumGeneralDistributor* Sender, VLumCommunicationComponent*& handler, QObject*& channel)>;
using TDistributorUpdateComSendRecvProc =
    std::function<void(VLumGeneralDistributor*& Sender, QObject*& channel)>;

// A timed callback: a function bound to an object. Two callbacks are the
// same entry when object and method are the same.
struct TDistributorCallback {
    std::function<void(VLumGeneralDistributor* Sender)> Code;
    const void* Object = nullptr;
    std::array<unsigned char, 2 * sizeof(void*)> Method{};

    template <class T>
    static TDistributorCallback Bind(T* object, void (T::*method)(VLumGeneralDistributor*)) {
        static_assert(sizeof(method) <= sizeof(Method));
        TDistributorCallback c;
        c.Code = [object, method](VLumGeneralDistributor* d) { (object->*method)(d); };
        c.Object = object;
        std::memcpy(c.Method.data(), &method, sizeof(method));
        return c;
    }
    // A function identified by object and tag alone (lambdas cannot be
    // compared).
    static TDistributorCallback Keyed(const void* object, std::uintptr_t tag,
                                      std::function<void(VLumGeneralDistributor*)> code) {
        TDistributorCallback c;
        c.Code = std::move(code);
        c.Object = object;
        std::memcpy(c.Method.data(), &tag, sizeof(tag));
        return c;
    }
    bool SameAs(const TDistributorCallback& other) const {
        return Object == other.Object && Method == other.Method;
    }
};

// Per direction and distributor: the events of that direction, the channel
// records and whether the direction takes part in dispatching.
struct VLumDistributor_DataRecord {
    TDistributorPollProc Decode;
    TDistributorTransferProc Transfer;
    TDistributorDataProc Poll;
    TDistributorCharProc CharPoll;
    TDistributorAdvancedPollProc AdvancedDecode;
    TDistributorAdvancedTransferProc AdvancedTransfer;
    TDistributorAdvancedDataProc AdvancedPoll;
    TDistributorAdvancedCharProc AdvancedCharPoll;
    // A deque, so that a record handed to a handler stays where it is when
    // channels are added meanwhile.
    std::deque<VLumDistributor_ChannelRecord> Channels{1};
    bool Polling = false;
    bool Enabled = true;
};

class VLumGeneralDistributor : public QObject, public toolkit::Component {
    Q_OBJECT
    Q_PROPERTY(bool GlobalEnabled READ GlobalEnabled WRITE SetGlobalEnabled)
    Q_CLASSINFO("Default.GlobalEnabled", "true")

public:
    explicit VLumGeneralDistributor(QObject* owner = nullptr);
    ~VLumGeneralDistributor() override;

    bool GlobalEnabled() const { return m_globalEnabled; }
    void SetGlobalEnabled(bool on) { m_globalEnabled = on; }

    // Whether a direction (0 receive, 1 send) takes part in decoding,
    // transferring and claiming, for this distributor and all below it.
    bool DirectionEnabled(int Direction) const { return m_data[Direction & 1].Enabled; }
    void SetDirectionEnabled(int Direction, bool on) { m_data[Direction & 1].Enabled = on; }

    // --- Channel records (Index = 2 * channel index + direction) ----------
    // The top's buffer of Index; throws when the chain has no top.
    virtual QByteArray* GetComBuffer(int Index);
    virtual std::int32_t GetNeeded(int Index);
    virtual void SetNeeded(int Index, std::int32_t Value);
    virtual bool GetFailed(int Index);
    virtual void SetFailed(int Index, bool Value);
    virtual QByteArray* GetComBuffer(QObject* Channel, int Direction);
    virtual std::int32_t GetNeeded(QObject* Channel, int Direction);
    virtual void SetNeeded(QObject* Channel, int Direction, std::int32_t Value);
    virtual bool GetFailed(QObject* Channel, int Direction);
    virtual void SetFailed(QObject* Channel, int Direction, bool Value);

    // Sends through the top's handler on the main channel (or on Channel),
    // buffers the bytes on the send side and dispatches them.
    virtual void SendComData(const QByteArray& Data);
    virtual void SendComData(std::uint32_t& TheTime, const QByteArray& Data);
    virtual void SendComData(QObject* Channel, std::uint32_t& TheTime, const QByteArray& Data);

    // The channel index of Channel in the top's table, added when new.
    int AddChannel(QObject* Channel);
    // The top of the chain this distributor hangs in, or nullptr.
    VLumTopDistributor* GetTopDistributor();

    // Interval -1 removes the callback; any other interval adds it (or
    // updates it) with the start time LastTime.
    void SetTimedCallback(int Interval, bool Repeat, const TDistributorCallback& Callback);
    int TimedCallbackCount() const {
        return static_cast<int>(m_callbacks.size()) - m_spareCallbacks;
    }

    // A one-shot timeout: OnTimeout once Interval ms after LastTime.
    void ArmTimeout(std::uint32_t Interval);
    void DisarmTimeout() { m_timeoutArmed = false; }
    bool TimeoutArmed() const { return m_timeoutArmed; }

    std::uint32_t LastTime() const { return m_lastTime; }
    int ChildCount() const { return static_cast<int>(m_children.size()); }
    VLumDistributor* Child(int i) const { return m_children[static_cast<std::size_t>(i)]; }
    int ChannelCount() const { return static_cast<int>(m_data[0].Channels.size()); }

    // Releases the distributor: at once when no dispatch or tick runs,
    // otherwise it stops taking part now and is destroyed when the
    // outermost one has returned.
    void Release();

    // --- Events ------------------------------------------------------------
    TDistributorPollProc OnTimerPoll;
    TDistributorPollProc OnTimeout;
    TDistributorChannelProc OnAdvancedComDecode;
    TDistributorConfigLineProc OnConfigLinePoll;

protected:
    std::array<VLumDistributor_DataRecord, 2> m_data;

public:
    // Index 0 of each pair is the receive side, index 1 the send side.
    TDistributorPollProc& OnComRecvDecode = m_data[0].Decode;
    TDistributorPollProc& OnComSendDecode = m_data[1].Decode;
    TDistributorDataProc& OnComRecvPoll = m_data[0].Poll;
    TDistributorDataProc& OnComSendPoll = m_data[1].Poll;
    TDistributorCharProc& OnComRecvCharPoll = m_data[0].CharPoll;
    TDistributorCharProc& OnComSendCharPoll = m_data[1].CharPoll;
    TDistributorTransferProc& OnComRecvTransfer = m_data[0].Transfer;
    TDistributorTransferProc& OnComSendTransfer = m_data[1].Transfer;
    TDistributorAdvancedPollProc& OnAdvancedRecvDecode = m_data[0].AdvancedDecode;
    TDistributorAdvancedPollProc& OnAdvancedSendDecode = m_data[1].AdvancedDecode;
    TDistributorAdvancedDataProc& OnAdvancedRecvPoll = m_data[0].AdvancedPoll;
    TDistributorAdvancedDataProc& OnAdvancedSendPoll = m_data[1].AdvancedPoll;
    TDistributorAdvancedCharProc& OnAdvancedRecvCharPoll = m_data[0].AdvancedCharPoll;
    TDistributorAdvancedCharProc& OnAdvancedSendCharPoll = m_data[1].AdvancedCharPoll;
    TDistributorAdvancedTransferProc& OnAdvancedRecvTransfer = m_data[0].AdvancedTransfer;
    TDistributorAdvancedTransferProc& OnAdvancedSendTransfer = m_data[1].AdvancedTransfer;

protected:
    friend class VLumTopDistributor;
    friend class VLumDistributor;

    struct TimedEntry {
        TDistributorCallback Callback;
        std::uint32_t Start = 0;
        std::uint32_t Interval = 0;
        bool Repeat = false;
    };

    VLumDistributor_ChannelRecord& channelRecord(int Index);
    void resizeChannels(int count);
    void forgetTop();
    void dropChannelRecord(int k);

    // The walks of a dispatch, run on every distributor of the tree. Each
    // stops as soon as the dispatch at stack position P has been cancelled.
    void FindLowest(int Index, VLumGeneralDistributor*& Lowest, std::int32_t& min, bool prefer);
    void RunDecode(int Index, std::uint32_t& TheTime, VLumTopDistributor* top, std::size_t P);
    void RunTransfer(int Index, std::uint32_t& TheTime, bool failed, VLumGeneralDistributor* Lowest,
                     const QByteArray& Data, VLumTopDistributor* top, std::size_t P);
    void ResetNeeds(int Index);
    void TimerPoll(std::uint32_t& TheTime);
    void TimeoutPoll(std::uint32_t& TheTime);
    void TimedCallbacks(std::uint32_t& TheTime);
    template <class F> void raisePolling(std::uint32_t& TheTime, F&& raise);
    virtual void PrepareRelease();

    std::vector<VLumDistributor*> m_children;
    std::vector<TimedEntry> m_callbacks;
    int m_spareCallbacks = 0;
    QPointer<VLumTopDistributor> m_top;
    std::uint32_t m_lastTime = 0;
    std::uint32_t m_timeoutStart = 0;
    std::uint32_t m_timeoutInterval = 0;
    bool m_timeoutArmed = false;
    bool m_polling = false;
    bool m_timeStale = false;
    bool m_globalEnabled = true;
    bool m_releasing = false;
};

// The head of a distributor tree: owns the timer, the communication handler
// and the buffers.
class VLumTopDistributor : public VLumGeneralDistributor {
    Q_OBJECT
    Q_PROPERTY(bool AutomaticCreate READ AutomaticCreate WRITE SetAutomaticCreate)
    Q_CLASSINFO("Default.AutomaticCreate", "true")
    Q_PROPERTY(bool TimerEnabled READ TimerEnabled WRITE SetTimerEnabled)
    Q_CLASSINFO("Default.TimerEnabled", "true")
    Q_PROPERTY(bool ComHandlerEnabled READ ComHandlerEnabled WRITE SetComHandlerEnabled)
    Q_CLASSINFO("Default.ComHandlerEnabled", "true")
    Q_PROPERTY(bool DoTimerAfterData READ DoTimerAfterData WRITE SetDoTimerAfterData)
    Q_CLASSINFO("Default.DoTimerAfterData", "true")

public:
    // Class name of the handler created after loading when none is set.
    static QString DefaultComHandlerClass() { return QStringLiteral("TVLSComm32"); }

    explicit VLumTopDistributor(QObject* owner = nullptr);
    ~VLumTopDistributor() override;

    bool AutomaticCreate() const { return m_automaticCreate; }
    void SetAutomaticCreate(bool on) { m_automaticCreate = on; }
    bool TimerEnabled() const { return m_timerEnabled; }
    void SetTimerEnabled(bool on) { m_timerEnabled = on; }
    bool ComHandlerEnabled() const { return m_comHandlerEnabled; }
    void SetComHandlerEnabled(bool on) { m_comHandlerEnabled = on; }
    bool DoTimerAfterData() const { return m_doTimerAfterData; }
    void SetDoTimerAfterData(bool on) { m_doTimerAfterData = on; }

    toolkit::Timer* Timer() const { return m_timer; }
    void SetTimer(toolkit::Timer* timer);
    bool OwnsTimer() const { return m_ownsTimer; }
    VLumCommunicationComponent* ComHandler() const { return m_handler; }
    // Takes over the handler's OnAdvancedReceiveData. An owned handler that
    // is replaced is released with Free2.
    void SetComHandler(VLumCommunicationComponent* handler);
    bool OwnsComHandler() const { return m_ownsComHandler; }
    // Creates a handler of a registered class (see toolkit/class_registry.h;
    // "VLumTcp", and "TVLSComm32" once the serial component is linked),
    // owned by this distributor and named "VLumCOMHandler". Returns nullptr,
    // leaving the current handler in place, when the class is unknown or
    // is not a communication component.
    VLumCommunicationComponent* CreateComHandler(const QString& className);

    using VLumGeneralDistributor::GetComBuffer;
    using VLumGeneralDistributor::SendComData;
    QByteArray* GetComBuffer(int Index) override;
    void SendComData(std::uint32_t& TheTime, const QByteArray& Data) override;
    void SendComData(QObject* Channel, std::uint32_t& TheTime, const QByteArray& Data) override;

    // Removes a channel's buffers (nullptr: empties the main channel's).
    // Indexes of later channels change: the last channel takes the place.
    bool DeleteChannel(QObject* Channel);
    int ChannelTableSize() const { return static_cast<int>(m_table.size()); }
    QObject* ChannelAt(int k) const { return m_table[static_cast<std::size_t>(2 * k)]->Channel; }
    // Bytes of Index already given to the transfer events.
    int Transferred(int Index) const {
        return m_table[static_cast<std::size_t>(Index)]->Transferred;
    }
    bool Released(int Index) const { return m_table[static_cast<std::size_t>(Index)]->Released; }

    // The handler's receive event while this distributor is its top.
    void ReceiveHandler(VLumCommunicationComponent* Sender, QObject* Channel, const void* Buffer,
                        std::uint16_t BufferLength);
    // The timer event: dispatch, polls and timed callbacks with the current
    // tick count.
    void TimerTick();
    void Dispatch(int Index, std::uint32_t& TheTime);

    TDistributorUpdateComHandlerProc OnUpdateHandler;
    TDistributorUpdateComSendRecvProc OnUpdateComReceive;
    TDistributorUpdateComSendRecvProc OnUpdateComSend;

protected:
    void loaded() override;
    void notification(QObject* component, toolkit::Operation operation) override;
    void PrepareRelease() override;

private:
    friend class VLumGeneralDistributor;
    struct TopDataRecord {
        bool Busy = false;
        bool DataArrived = false;
        int Transferred = 0;
        QByteArray Buffer;
        QObject* Channel = nullptr;
        bool Released = true;
        // Taken out of the table by DeleteChannel while a dispatch held it.
        bool Retired = false;
        QMetaObject::Connection Watch;
    };
    struct ReceiveThunk;
    struct TickThunk;

    int findChannel(QObject* Channel) const;
    void cancelDispatches(int Index);
    void renumberDispatches(int from, int to);
    void dispatchLoop(std::size_t P, TopDataRecord* R, std::uint32_t& TheTime);
    bool cancelled(std::size_t P) const { return m_dispatchStack[P] < 0; }

    // Heap records, so that buffer pointers cached by the distributors stay
    // valid while the table grows and when a later channel moves into a
    // deleted one's place.
    std::vector<std::unique_ptr<TopDataRecord>> m_table;
    std::vector<int> m_dispatchStack;
    toolkit::Timer* m_timer = nullptr;
    VLumCommunicationComponent* m_handler = nullptr;
    bool m_automaticCreate = true;
    bool m_timerEnabled = true;
    bool m_comHandlerEnabled = true;
    bool m_doTimerAfterData = true;
    bool m_ownsTimer = false;
    bool m_ownsComHandler = false;
    bool m_inTick = false;
    bool m_destroying = false;
};

// A distributor hanging below another one.
class VLumDistributor : public VLumGeneralDistributor {
    Q_OBJECT
    Q_PROPERTY(bool AutomaticConnect READ AutomaticConnect WRITE SetAutomaticConnect)
    Q_CLASSINFO("Default.AutomaticConnect", "true")

public:
    explicit VLumDistributor(QObject* owner = nullptr);
    ~VLumDistributor() override;

    bool AutomaticConnect() const { return m_automaticConnect; }
    void SetAutomaticConnect(bool on) { m_automaticConnect = on; }

    VLumGeneralDistributor* Distributor() const { return m_parent; }
    // Attaches below parent (nullptr detaches). A parent that is this
    // distributor or one of its descendants is refused: the result is no
    // parent.
    void SetDistributor(VLumGeneralDistributor* parent);

    using VLumGeneralDistributor::GetComBuffer;
    QByteArray* GetComBuffer(int Index) override;

protected:
    void loaded() override;
    void PrepareRelease() override;

private:
    VLumGeneralDistributor* m_parent = nullptr;
    bool m_automaticConnect = true;
};

// The first top distributor owned (directly or deeper) by Root, other than
// Exclude, visiting each component's own components before its next sibling.
VLumTopDistributor* FindTopDistributor(QObject* Root, VLumTopDistributor* Exclude);
