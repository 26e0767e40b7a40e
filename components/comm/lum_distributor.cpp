/*
 * Implements a chain of distributors that share per-channel byte buffers. A VLumTopDistributor
 * owns the communication handler, the timer and a table holding two entries per channel, receive
 * at 2k and send at 2k+1, with entries 0 and 1 for the main channel; VLumDistributor nodes hang
 * below it or below each other. Received or sent bytes are appended to the channel entry and
 * Dispatch repeatedly asks the tree for the smallest positive claim (Needed), shows newly seen
 * bytes to every watcher, hands the claimed chunk to the claimant's poll handlers and passes the
 * claim up to each parent. Deletions and releases requested while a dispatch or tick runs wait in
 * a thread-local queue until the outermost section ends.
 */
#include "comm/lum_distributor.h"

#include "comm/logging.h"
#include "comm/lum_tcp.h"
#include "toolkit/class_registry.h"
#include "toolkit/errors.h"
#include "toolkit/tick_clock.h"
#include "toolkit/timer.h"
#include "utils/lum_utils.h"

#include <QCoreApplication>
#include <algorithm>
#include <limits>

namespace {

// The chain creates its communication handler by class name; the TCP
// component is always available, the serial one registers itself when it
// is linked in.
const bool s_tcpRegistered = toolkit::RegisterClass(
    QStringLiteral("VLumTcp"), [](QObject* owner) -> QObject* { return new VLumTcp(owner); });

// Dispatches and ticks nest (a poll handler sends, which dispatches the send
// side; a receive dispatch runs a tick). Releases requested inside any of
// them wait here until the outermost has returned, so that no frame of the
// chain runs on a destroyed object.
thread_local int t_sectionDepth = 0;
// Actions queued by defer; runDeferred runs them in order once the outermost ChainSection has
// ended.
thread_local std::vector<std::function<void()>> t_deferred;

// The depth is raised while draining so that releases requested by a deferred action are queued
// again rather than run at once; each action is removed before it runs, so actions queued
// meanwhile are appended and run in the same drain.
void runDeferred() {
    ++t_sectionDepth;
    while (!t_deferred.empty()) {
        std::function<void()> action = std::move(t_deferred.front());
        t_deferred.erase(t_deferred.begin());
        action();
    }
    --t_sectionDepth;
}

// Scoped counter of nested dispatches and ticks; the destructor drains the queue only when the
// depth returns to zero.
struct ChainSection {
    ChainSection() { ++t_sectionDepth; }
    ChainSection(const ChainSection&) = delete;
    ChainSection& operator=(const ChainSection&) = delete;
    ~ChainSection() {
        if (--t_sectionDepth == 0 && !t_deferred.empty())
            runDeferred();
    }
};

void defer(std::function<void()> action) {
    t_deferred.push_back(std::move(action));
}

// Outside any section the object is deleted at once; inside, the deletion waits, and the QPointer
// turns it into a delete of null if the object was destroyed in the meantime.
void deleteSoon(QObject* object) {
    if (!object)
        return;
    if (t_sectionDepth == 0) {
        delete object;
        return;
    }
    defer([p = QPointer<QObject>(object)] { delete p.data(); });
}

QString noTopText(const char* operation) {
    return QString::fromLatin1(operation) +
           QStringLiteral(": VLumDistributor chain does not begin with VLumTopDistributor");
}

} // namespace

// Marks the handler's receive event and the timer's event as this
// distributor's, so that they are cleared only when they still are.
struct VLumTopDistributor::ReceiveThunk {
    VLumTopDistributor* top;
    void operator()(VLumCommunicationComponent* Sender, QObject* Channel, const void* Buffer,
                    std::uint16_t BufferLength) const {
        top->ReceiveHandler(Sender, Channel, Buffer, BufferLength);
    }
};

struct VLumTopDistributor::TickThunk {
    VLumTopDistributor* top;
    void operator()() const { top->TimerTick(); }
};

// --- VLumGeneralDistributor ------------------------------------------------------

VLumGeneralDistributor::VLumGeneralDistributor(QObject* owner) : QObject(owner) {}

// Poll handlers and timed callbacks are dropped first so none runs during teardown. Each child
// leaves through SetDistributor, which removes it from m_children, so taking the last one
// repeatedly ends the loop. A direction that still holds more than one channel record means a
// channel besides the main one was never deleted.
VLumGeneralDistributor::~VLumGeneralDistributor() {
    OnTimerPoll = nullptr;
    m_callbacks.clear();
    m_spareCallbacks = 0;
    while (!m_children.empty())
        m_children.back()->SetDistributor(nullptr);
    for (int direction = 1; direction >= 0; --direction)
        if (m_data[direction].Channels.size() > 1)
            DebugCheckpoint(
                QStringLiteral("VLumGeneralDistributor[=") + objectName() +
                QStringLiteral("].Destroy: Please call DeleteChannel after communication "
                               "termination"));
}

// Bit 0 of Index selects the direction and the rest the channel, and the list grows on demand:
// Index 5 means direction 1, channel 2, and the send list is grown to three records if shorter. A
// later growth can move the records, so the returned reference must not be kept across it.
VLumDistributor_ChannelRecord& VLumGeneralDistributor::channelRecord(int Index) {
    auto& channels = m_data[Index & 1].Channels;
    const auto k = static_cast<std::size_t>(Index >> 1);
    if (k >= channels.size())
        channels.resize(k + 1);
    return channels[k];
}

// At least one record, the main channel's, always stays; the whole subtree gets the same count.
void VLumGeneralDistributor::resizeChannels(int count) {
    for (auto& data : m_data)
        data.Channels.resize(static_cast<std::size_t>(std::max(count, 1)));
    for (VLumDistributor* child : m_children)
        child->resizeChannels(count);
}

// The cached top and the buffer pointers fetched from it belong to the
// chain this distributor hung in; after a move they would point into
// another top's buffers, or into a destroyed one.
void VLumGeneralDistributor::forgetTop() {
    // The top keeps m_top pointing at itself; every other node looks its top up again on next use.
    if (!qobject_cast<VLumTopDistributor*>(this))
        m_top = nullptr;
    for (auto& data : m_data)
        for (auto& rec : data.Channels)
            rec.Buffer = nullptr;
    for (VLumDistributor* child : m_children)
        child->forgetTop();
}

// Mirrors the table move of DeleteChannel: record k is overwritten with the last record, which is
// then removed, in both directions and through the whole subtree; a k past the end changes
// nothing.
void VLumGeneralDistributor::dropChannelRecord(int k) {
    for (auto& data : m_data) {
        auto& channels = data.Channels;
        if (static_cast<std::size_t>(k) < channels.size()) {
            channels[static_cast<std::size_t>(k)] = channels.back();
            channels.pop_back();
        }
    }
    for (VLumDistributor* child : m_children)
        child->dropChannelRecord(k);
}

// Walks up through Distributor() links until a node is not a VLumDistributor and caches it when it
// is a top; a chain ending in no top yields nullptr, which is looked up again on the next call.
VLumTopDistributor* VLumGeneralDistributor::GetTopDistributor() {
    if (m_top)
        return m_top;
    VLumGeneralDistributor* d = this;
    while (auto* chained = qobject_cast<VLumDistributor*>(d))
        d = chained->Distributor();
    m_top = qobject_cast<VLumTopDistributor*>(d);
    return m_top;
}

// Returns the channel number, not the entry index. A known channel gets both entries marked
// unreleased again; a null channel matches the main channel's entries. A new channel appends two
// entries, so with only the main channel present (two entries) the table grows to four and the
// channel gets number 1, indices 2 and 3.
int VLumGeneralDistributor::AddChannel(QObject* Channel) {
    VLumTopDistributor* top = GetTopDistributor();
    if (!top)
        throw toolkit::EError(noTopText("AddChannel"));
    const int k = top->findChannel(Channel);
    if (k >= 0) {
        top->m_table[static_cast<std::size_t>(2 * k)]->Released = false;
        top->m_table[static_cast<std::size_t>(2 * k + 1)]->Released = false;
        return k;
    }
    for (int direction = 0; direction < 2; ++direction) {
        auto entry = std::make_unique<VLumTopDistributor::TopDataRecord>();
        entry->Channel = Channel;
        top->m_table.push_back(std::move(entry));
    }
    const int added = static_cast<int>(top->m_table.size() / 2) - 1;
    // A channel object that goes away takes its buffers with it; a later
    // object at the same address must not inherit its bytes.
    if (Channel)
        top->m_table[static_cast<std::size_t>(2 * added)]->Watch = QObject::connect(
            Channel, &QObject::destroyed, top, [top, Channel] { top->DeleteChannel(Channel); });
    // Every distributor of the chain gets a record for the new channel number.
    top->resizeChannels(added + 1);
    return added;
}

QByteArray* VLumGeneralDistributor::GetComBuffer(int Index) {
    VLumTopDistributor* top = GetTopDistributor();
    if (!top)
        throw toolkit::EError(noTopText("GetComBuffer"));
    return top->GetComBuffer(Index);
}

// These read and write this distributor's own record, not the top's entry.
std::int32_t VLumGeneralDistributor::GetNeeded(int Index) {
    return channelRecord(Index).Needed;
}
void VLumGeneralDistributor::SetNeeded(int Index, std::int32_t Value) {
    channelRecord(Index).Needed = Value;
}
bool VLumGeneralDistributor::GetFailed(int Index) {
    return channelRecord(Index).Failed;
}
void VLumGeneralDistributor::SetFailed(int Index, bool Value) {
    channelRecord(Index).Failed = Value;
}

// AddChannel registers an unknown channel first, so even a read creates its entries; Direction is
// reduced to 0 or 1.
QByteArray* VLumGeneralDistributor::GetComBuffer(QObject* Channel, int Direction) {
    return GetComBuffer(2 * AddChannel(Channel) + (Direction & 1));
}
std::int32_t VLumGeneralDistributor::GetNeeded(QObject* Channel, int Direction) {
    return GetNeeded(2 * AddChannel(Channel) + (Direction & 1));
}
void VLumGeneralDistributor::SetNeeded(QObject* Channel, int Direction, std::int32_t Value) {
    SetNeeded(2 * AddChannel(Channel) + (Direction & 1), Value);
}
bool VLumGeneralDistributor::GetFailed(QObject* Channel, int Direction) {
    return GetFailed(2 * AddChannel(Channel) + (Direction & 1));
}
void VLumGeneralDistributor::SetFailed(QObject* Channel, int Direction, bool Value) {
    SetFailed(2 * AddChannel(Channel) + (Direction & 1), Value);
}

// Uses the time of this distributor's last poll as the time reference passed down to the dispatch.
void VLumGeneralDistributor::SendComData(const QByteArray& Data) {
    SendComData(m_lastTime, Data);
}

void VLumGeneralDistributor::SendComData(std::uint32_t& TheTime, const QByteArray& Data) {
    VLumTopDistributor* top = GetTopDistributor();
    if (!top)
        throw toolkit::EError(noTopText("SendComData"));
    top->SendComData(TheTime, Data);
}

void VLumGeneralDistributor::SendComData(QObject* Channel, std::uint32_t& TheTime,
                                         const QByteArray& Data) {
    VLumTopDistributor* top = GetTopDistributor();
    if (!top)
        throw toolkit::EError(noTopText("SendComData"));
    top->SendComData(Channel, TheTime, Data);
}

// Callbacks are matched with SameAs among the live entries. An Interval of -1 removes a match; any
// other interval adds the callback or updates the match, restarting it from m_lastTime. A new
// registration reuses the spare entry, which sits right after the live ones, before appending.
void VLumGeneralDistributor::SetTimedCallback(int Interval, bool Repeat,
                                              const TDistributorCallback& Callback) {
    const int live = TimedCallbackCount();
    int found = -1;
    for (int i = 0; i < live; ++i)
        if (m_callbacks[static_cast<std::size_t>(i)].Callback.SameAs(Callback)) {
            found = i;
            break;
        }
    if (Interval == -1) {
        if (found < 0)
            return;
        m_callbacks.erase(m_callbacks.begin() + found);
        // One spare entry stays at the end for the next registration.
        if (m_spareCallbacks == 0) {
            m_callbacks.emplace_back();
            m_spareCallbacks = 1;
        }
        return;
    }
    if (found < 0) {
        if (m_spareCallbacks > 0) {
            found = live;
            --m_spareCallbacks;
        } else {
            m_callbacks.emplace_back();
            found = static_cast<int>(m_callbacks.size()) - 1;
        }
    }
    TimedEntry& e = m_callbacks[static_cast<std::size_t>(found)];
    e.Callback = Callback;
    e.Start = m_lastTime;
    e.Interval = static_cast<std::uint32_t>(Interval);
    e.Repeat = Repeat;
}

// A one-shot timeout: TimeoutPoll fires OnTimeout once the interval has passed since now and
// disarms it.
void VLumGeneralDistributor::ArmTimeout(std::uint32_t Interval) {
    m_timeoutArmed = true;
    m_timeoutStart = toolkit::TickCount();
    m_timeoutInterval = Interval;
}

// Outside any section the distributor is deleted at once. Inside one it is disabled at once
// through PrepareRelease and deleted after the outermost section; m_releasing makes further calls
// do nothing.
void VLumGeneralDistributor::Release() {
    if (m_releasing)
        return;
    if (t_sectionDepth == 0) {
        delete this;
        return;
    }
    m_releasing = true;
    PrepareRelease();
    defer([self = QPointer<VLumGeneralDistributor>(this)] { delete self.data(); });
}

// Leaves the distributor inert: no poll, timeout or timed callback runs and every dispatch walk
// skips it.
void VLumGeneralDistributor::PrepareRelease() {
    OnTimerPoll = nullptr;
    OnTimeout = nullptr;
    m_timeoutArmed = false;
    m_callbacks.clear();
    m_spareCallbacks = 0;
    m_globalEnabled = false;
    for (auto& data : m_data)
        data.Enabled = false;
}

// --- The walks of a dispatch -------------------------------------------------------

void VLumGeneralDistributor::FindLowest(int Index, VLumGeneralDistributor*& Lowest,
                                        std::int32_t& min, bool prefer) {
    if (!m_data[Index & 1].Enabled)
        return;
    const VLumDistributor_ChannelRecord& rec = channelRecord(Index);
    const std::int32_t c = rec.Needed;
    if (c > 0 && c <= min && (!prefer || c < min || !rec.Failed)) {
        Lowest = this;
        min = c;
    }
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->FindLowest(Index, Lowest, min, prefer);
}

// Each visited record is reset to Needed 0 and Failed true before its handlers run, so every
// decode handler states its claim afresh. The plain Decode runs only for the main channel. After
// each handler the walk stops if the dispatch was cancelled and re-reads the index from the
// dispatch stack, because a handler may have deleted a channel and moved this one.
void VLumGeneralDistributor::RunDecode(int Index, std::uint32_t& TheTime, VLumTopDistributor* top,
                                       std::size_t P) {
    VLumDistributor_DataRecord& data = m_data[Index & 1];
    if (!data.Enabled)
        return;
    {
        VLumDistributor_ChannelRecord& rec = channelRecord(Index);
        rec.Needed = 0;
        rec.Failed = true;
    }
    const auto channel = [&] { return top->m_table[static_cast<std::size_t>(Index)]->Channel; };
    if (Index < 2)
        if (auto handler = data.Decode) {
            handler(this, TheTime);
            if (top->cancelled(P))
                return;
            Index = top->m_dispatchStack[P];
        }
    if (auto handler = data.AdvancedDecode) {
        handler(this, channel(), TheTime);
        if (top->cancelled(P))
            return;
        Index = top->m_dispatchStack[P];
    }
    // The record's buffer pointer is fetched lazily from the top before the handler gets the
    // record.
    if (auto handler = OnAdvancedComDecode) {
        VLumDistributor_ChannelRecord& rec = channelRecord(Index);
        if (!rec.Buffer)
            rec.Buffer = GetComBuffer(Index);
        handler(this, channel(), &rec, TheTime);
        if (top->cancelled(P))
            return;
        Index = top->m_dispatchStack[P];
    }
    for (std::size_t i = 0; i < m_children.size(); ++i) {
        m_children[i]->RunDecode(Index, TheTime, top, P);
        if (top->cancelled(P))
            return;
        Index = top->m_dispatchStack[P];
    }
}

// Shows the bytes not yet shown to every enabled distributor of the subtree: CharPoll one byte at
// a time, then Transfer with the whole block, the claimant and its failed flag. Plain handlers run
// only for the main channel; cancellation and index re-reading work as in RunDecode.
void VLumGeneralDistributor::RunTransfer(int Index, std::uint32_t& TheTime, bool failed,
                                         VLumGeneralDistributor* Lowest, const QByteArray& Data,
                                         VLumTopDistributor* top, std::size_t P) {
    VLumDistributor_DataRecord& data = m_data[Index & 1];
    if (!data.Enabled)
        return;
    const auto channel = [&] { return top->m_table[static_cast<std::size_t>(Index)]->Channel; };
    if (Index < 2)
        if (auto handler = data.CharPoll)
            for (char byte : Data) {
                handler(this, TheTime, byte);
                if (top->cancelled(P))
                    return;
            }
    Index = top->m_dispatchStack[P];
    if (auto handler = data.AdvancedCharPoll)
        for (char byte : Data) {
            handler(this, channel(), TheTime, byte);
            if (top->cancelled(P))
                return;
            Index = top->m_dispatchStack[P];
        }
    if (Index < 2)
        if (auto handler = data.Transfer) {
            handler(this, TheTime, Data, Lowest, failed);
            if (top->cancelled(P))
                return;
            Index = top->m_dispatchStack[P];
        }
    if (auto handler = data.AdvancedTransfer) {
        handler(this, channel(), TheTime, Data, Lowest, failed);
        if (top->cancelled(P))
            return;
        Index = top->m_dispatchStack[P];
    }
    for (std::size_t i = 0; i < m_children.size(); ++i) {
        m_children[i]->RunTransfer(Index, TheTime, failed, Lowest, Data, top, P);
        if (top->cancelled(P))
            return;
        Index = top->m_dispatchStack[P];
    }
}

// Unlike the other walks, the children of a disabled distributor are still cleared.
void VLumGeneralDistributor::ResetNeeds(int Index) {
    if (m_data[Index & 1].Enabled) {
        VLumDistributor_ChannelRecord& rec = channelRecord(Index);
        rec.Needed = 0;
        rec.Failed = true;
    }
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->ResetNeeds(Index);
}

// --- Polls ---------------------------------------------------------------------------

// Runs one of this distributor's poll callbacks. A poll that reaches it
// meanwhile only marks the time stale; the caller then gets a fresh reading.
template <class F> void VLumGeneralDistributor::raisePolling(std::uint32_t& TheTime, F&& raise) {
    struct Done {
        VLumGeneralDistributor* d;
        std::uint32_t& time;
        ~Done() {
            if (d->m_timeStale) {
                d->m_timeStale = false;
                time = toolkit::TickCount();
                d->m_lastTime = time;
            }
            d->m_polling = false;
        }
    };
    m_polling = true;
    Done done{this, TheTime};
    raise();
}

// Children are polled before this distributor's own handler; a nested poll arriving during the
// handler only marks the time stale.
void VLumGeneralDistributor::TimerPoll(std::uint32_t& TheTime) {
    if (!m_globalEnabled)
        return;
    if (m_polling) {
        m_timeStale = true;
        return;
    }
    m_lastTime = TheTime;
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->TimerPoll(TheTime);
    if (auto handler = OnTimerPoll)
        raisePolling(TheTime, [&] { handler(this, TheTime); });
}

void VLumGeneralDistributor::TimeoutPoll(std::uint32_t& TheTime) {
    if (!m_globalEnabled)
        return;
    if (m_polling) {
        m_timeStale = true;
        return;
    }
    m_lastTime = TheTime;
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->TimeoutPoll(TheTime);
    // Disarmed before the handler runs so that the handler may arm a new timeout.
    if (m_timeoutArmed && TicksElapsed(m_timeoutStart, m_timeoutInterval, m_lastTime)) {
        m_timeoutArmed = false;
        if (auto handler = OnTimeout)
            raisePolling(TheTime, [&] { handler(this, TheTime); });
    }
}

// Runs even when the distributor is not globally enabled. Children first, then each own entry
// whose interval has passed: a repeating entry restarts from this tick, and a one-shot entry is
// removed before its callback runs.
void VLumGeneralDistributor::TimedCallbacks(std::uint32_t& TheTime) {
    if (m_polling) {
        m_timeStale = true;
        return;
    }
    m_lastTime = TheTime;
    for (std::size_t i = 0; i < m_children.size(); ++i)
        m_children[i]->TimedCallbacks(TheTime);
    const int atStart = TimedCallbackCount();
    // The count is read each round because a callback may add or remove entries.
    for (int i = 0; i < TimedCallbackCount(); ++i) {
        TimedEntry& e = m_callbacks[static_cast<std::size_t>(i)];
        if (!TicksElapsed(e.Start, e.Interval, m_lastTime))
            continue;
        // A copy: the callback may remove or replace its own entry.
        const TDistributorCallback callback = e.Callback;
        if (e.Repeat)
            e.Start = TheTime;
        else
            SetTimedCallback(-1, false, callback);
        if (callback.Code)
            raisePolling(TheTime, [&] { callback.Code(this); });
        // Entries moved: the rest waits for the next tick.
        if (TimedCallbackCount() != atStart)
            break;
    }
}

// --- VLumTopDistributor --------------------------------------------------------------

VLumTopDistributor::VLumTopDistributor(QObject* owner) : VLumGeneralDistributor(owner) {
    // The two entries of the main channel, receive and send, exist from the start and are never
    // removed.
    m_top = this;
    m_table.push_back(std::make_unique<TopDataRecord>());
    m_table.push_back(std::make_unique<TopDataRecord>());
}

VLumTopDistributor::~VLumTopDistributor() {
    // Stops ReceiveHandler and TimerTick from doing work during teardown.
    m_destroying = true;
    // Channel objects destroyed later must not call DeleteChannel on this half-destroyed top.
    for (auto& entry : m_table)
        QObject::disconnect(entry->Watch);
    // Detaches the handler and the timer, releasing them when this top owns them.
    SetComHandler(nullptr);
    SetTimer(nullptr);
    const QString name =
        QStringLiteral("VLumTopDistributor(") + objectName() + QStringLiteral(").Destroy: ");
    if (m_table.size() > 2)
        DebugCheckpoint(
            name + QStringLiteral("Please call DeleteChannel after communication termination"));
    if (m_table[0]->Released != m_table[1]->Released)
        DebugCheckpoint(name + QStringLiteral("zmatky s freed"));
    // The main channel was never released with DeleteChannel(nullptr).
    if (!m_table[0]->Released)
        DebugCheckpoint(
            name +
            QStringLiteral("Please call DeleteChannel(nil) after communication termination"));
}

// Outside design mode and with automatic creation, a missing timer is created with a 20 ms
// interval and owned, and a missing handler is created from the default class; a missing class is
// only logged.
void VLumTopDistributor::loaded() {
    if (designMode() || !m_automaticCreate)
        return;
    if (!m_timer) {
        auto* timer = new toolkit::Timer(this);
        timer->setObjectName(QStringLiteral("VLumDistributionTimer"));
        timer->setInterval(20);
        SetTimer(timer);
        m_ownsTimer = true;
    }
    if (!m_handler && !CreateComHandler(DefaultComHandlerClass()))
        qCWarning(lcComm, "%s: no communication handler, class %s is not available",
                  qPrintable(objectName()), qPrintable(DefaultComHandlerClass()));
}

void VLumTopDistributor::notification(QObject* component, toolkit::Operation operation) {
    VLumGeneralDistributor::notification(component, operation);
    if (operation != toolkit::Operation::Remove)
        return;
    if (component == m_handler) {
        // The handler is half destroyed: asking it whether it is still
        // connected is not possible, and a gone handler is not connected.
        DeleteChannel(nullptr);
        m_ownsComHandler = false;
        m_handler = nullptr;
    }
    if (component == m_timer) {
        m_ownsTimer = false;
        m_timer = nullptr;
    }
}

// Detaches and disables the handler and the timer before the common disabling, so no receive or
// tick reaches this top while its deletion waits.
void VLumTopDistributor::PrepareRelease() {
    SetComHandler(nullptr);
    SetTimer(nullptr);
    m_comHandlerEnabled = false;
    m_timerEnabled = false;
    VLumGeneralDistributor::PrepareRelease();
}

// The old timer's event is cleared only while it still holds this top's thunk, so an event
// assigned by other code stays. An owned old timer is deleted through deleteSoon, which waits when
// the call comes from inside a tick.
void VLumTopDistributor::SetTimer(toolkit::Timer* timer) {
    if (timer == m_timer)
        return;
    if (toolkit::Timer* old = m_timer) {
        // A timer that outlives this distributor must not call into it.
        if (auto* thunk = old->OnTimer.target<TickThunk>(); thunk && thunk->top == this)
            old->OnTimer = nullptr;
        removeFreeNotification(old);
        if (m_ownsTimer) {
            m_ownsTimer = false;
            deleteSoon(old);
        }
    }
    m_timer = timer;
    if (timer) {
        freeNotification(timer);
        timer->OnTimer = TickThunk{this};
    }
}

void VLumTopDistributor::SetComHandler(VLumCommunicationComponent* handler) {
    // Setting the current handler again must not release it.
    if (handler && handler == m_handler)
        return;
    // The old handler's receive event is cleared only while it still holds this top's thunk.
    VLumCommunicationComponent* old = m_handler;
    if (old) {
        TAdvancedEventReceiveData current = old->OnAdvancedReceiveData.get();
        if (auto* thunk = current.target<ReceiveThunk>(); thunk && thunk->top == this)
            old->OnAdvancedReceiveData = TAdvancedEventReceiveData{};
        removeFreeNotification(old);
    }
    // The main channel's buffers are emptied and its running dispatches cancelled before the
    // handler changes.
    DeleteChannel(nullptr);
    if (m_ownsComHandler) {
        m_ownsComHandler = false;
        if (old) {
            // Free2 lets a handler whose own event is running wait for it;
            // a release inside a dispatch waits for the dispatch as well.
            if (t_sectionDepth == 0)
                old->Free2();
            else
                defer([p = QPointer<VLumCommunicationComponent>(old)] {
                    if (p)
                        p->Free2();
                });
        }
    }
    m_handler = handler;
    if (handler) {
        freeNotification(handler);
        handler->OnAdvancedReceiveData = TAdvancedEventReceiveData(ReceiveThunk{this});
        // The new handler starts with empty main-channel buffers.
        DeleteChannel(nullptr);
    }
}

// The object is created with this top as owner. An object that is not a communication component is
// deleted and nullptr returned. Ownership is marked only after SetComHandler, which releases the
// previous handler only when that one was owned.
VLumCommunicationComponent* VLumTopDistributor::CreateComHandler(const QString& className) {
    QObject* created = toolkit::CreateByClassName(className, this);
    auto* handler = qobject_cast<VLumCommunicationComponent*>(created);
    if (!handler) {
        delete created;
        return nullptr;
    }
    handler->setObjectName(QStringLiteral("VLumCOMHandler"));
    SetComHandler(handler);
    m_ownsComHandler = true;
    return handler;
}

// Scans the receive entries and returns the first channel number whose channel matches, or -1.
int VLumTopDistributor::findChannel(QObject* Channel) const {
    for (std::size_t k = 0; 2 * k < m_table.size(); ++k)
        if (m_table[2 * k]->Channel == Channel)
            return static_cast<int>(k);
    return -1;
}

// Entries are held through unique_ptr, so the buffer's address survives table growth and the move
// in DeleteChannel; the distributors cache it until a channel deletion or forgetTop clears it.
QByteArray* VLumTopDistributor::GetComBuffer(int Index) {
    if (Index < 0 || static_cast<std::size_t>(Index) >= m_table.size())
        return nullptr;
    return &m_table[static_cast<std::size_t>(Index)]->Buffer;
}

// Marks with -1 every running dispatch of this index, so the walks of that dispatch stop.
void VLumTopDistributor::cancelDispatches(int Index) {
    for (int& entry : m_dispatchStack)
        if (entry == Index)
            entry = -1;
}

void VLumTopDistributor::renumberDispatches(int from, int to) {
    for (int& entry : m_dispatchStack)
        if (entry == from)
            entry = to;
}

// A null channel releases the main channel: both buffers emptied, Transferred reset, marked
// released and its dispatches cancelled, but its entries stay. Any other channel is searched from
// the end and false returned when it is not found. The last channel then moves into the freed slot
// and its running dispatches are renumbered: with four channels, deleting channel 1 turns
// dispatches of indices 6 and 7 into 2 and 3, and the table shrinks from eight entries to six.
bool VLumTopDistributor::DeleteChannel(QObject* Channel) {
    if (!Channel) {
        for (int i = 0; i < 2; ++i) {
            m_table[static_cast<std::size_t>(i)]->Buffer.clear();
            m_table[static_cast<std::size_t>(i)]->Transferred = 0;
            m_table[static_cast<std::size_t>(i)]->Released = true;
        }
        cancelDispatches(0);
        cancelDispatches(1);
        return true;
    }
    int k = -1;
    for (int i = static_cast<int>(m_table.size() / 2) - 1; i >= 0; --i)
        if (m_table[static_cast<std::size_t>(2 * i)]->Channel == Channel) {
            k = i;
            break;
        }
    if (k <= 0)
        return false;
    cancelDispatches(2 * k);
    cancelDispatches(2 * k + 1);
    const int last = static_cast<int>(m_table.size() / 2) - 1;
    // A running dispatch of the last channel goes on under its new index.
    renumberDispatches(2 * last, 2 * k);
    renumberDispatches(2 * last + 1, 2 * k + 1);
    for (auto& data : m_data)
        if (static_cast<std::size_t>(k) < data.Channels.size())
            data.Channels[static_cast<std::size_t>(k)].Buffer = nullptr;
    dropChannelRecord(k);

    // The removed entries are kept in a shared vector; inside a section the empty deferred action
    // holds the last reference, so a running dispatch's entry pointer stays valid until the
    // outermost section ends.
    auto retired = std::make_shared<std::vector<std::unique_ptr<TopDataRecord>>>();
    for (int direction = 0; direction < 2; ++direction) {
        auto& slot = m_table[static_cast<std::size_t>(2 * k + direction)];
        QObject::disconnect(slot->Watch);
        slot->Retired = true;
        retired->push_back(std::move(slot));
        slot = std::move(m_table[static_cast<std::size_t>(2 * last + direction)]);
    }
    m_table.resize(static_cast<std::size_t>(2 * last));
    // A dispatch of the deleted channel may still hold its entry.
    if (t_sectionDepth > 0)
        defer([retired] {});
    return true;
}

// Ignores data in design mode, while receiving is disabled, or during destruction. The bytes go to
// the channel's receive entry, a null channel being the main one, and are dispatched with the
// current tick; optionally a timer tick follows at once. The section makes any release requested
// by a handler wait until both have returned.
void VLumTopDistributor::ReceiveHandler(VLumCommunicationComponent* Sender, QObject* Channel,
                                        const void* Buffer, std::uint16_t BufferLength) {
    Q_UNUSED(Sender);
    if (designMode() || !m_comHandlerEnabled || m_destroying)
        return;
    ChainSection section;
    const QByteArray text(static_cast<const char*>(Buffer), BufferLength);
    const int k = AddChannel(Channel);
    m_table[static_cast<std::size_t>(2 * k)]->Buffer.append(text);
    std::uint32_t t = toolkit::TickCount();
    m_lastTime = t;
    Dispatch(2 * k, t);
    if (m_doTimerAfterData)
        TimerTick();
}

// Bytes are handed to the handler when there is one, and always recorded on the main send entry
// and dispatched so that watchers see outgoing data.
void VLumTopDistributor::SendComData(std::uint32_t& TheTime, const QByteArray& Data) {
    ChainSection section;
    if (VLumCommunicationComponent* handler = m_handler)
        handler->SendBuffer(Data.constData(), static_cast<int>(Data.size()));
    m_table[1]->Buffer.append(Data);
    Dispatch(1, TheTime);
}

// OnUpdateHandler is called with the current handler and channel before sending. Without a handler
// nothing is sent, recorded or dispatched; the bytes are recorded under the channel the caller
// gave.
void VLumTopDistributor::SendComData(QObject* Channel, std::uint32_t& TheTime,
                                     const QByteArray& Data) {
    ChainSection section;
    VLumCommunicationComponent* handler = m_handler;
    QObject* ch = Channel;
    if (auto update = OnUpdateHandler)
        update(this, handler, ch);
    if (!handler)
        return;
    handler->SendToChannel(ch, Data.constData(), static_cast<int>(Data.size()));
    const int k = AddChannel(Channel);
    m_table[static_cast<std::size_t>(2 * k + 1)]->Buffer.append(Data);
    Dispatch(2 * k + 1, TheTime);
}

// Does nothing in design mode, during destruction or while a release waits.
void VLumTopDistributor::TimerTick() {
    if (designMode() || m_destroying || m_releasing)
        return;
    ChainSection section;
    // Timed callbacks get the current time also when the timer work is off.
    std::uint32_t t = toolkit::TickCount();
    // Both main-channel directions are dispatched only when the timer work is enabled; m_inTick
    // keeps a tick nested in such a dispatch from starting another main dispatch, and Clear resets
    // the flag even when a handler throws.
    if (m_timerEnabled) {
        for (int Index = 0; Index < 2; ++Index) {
            if (m_inTick)
                continue;
            struct Clear {
                bool& flag;
                ~Clear() { flag = false; }
            } clear{m_inTick};
            m_inTick = true;
            Dispatch(Index, t);
        }
        TimerPoll(t);
        TimeoutPoll(t);
    }
    TimedCallbacks(t);
}

// An entry already being dispatched only gets DataArrived set, which makes the running loop go
// another round. Otherwise the index is pushed at position P of the dispatch stack, where
// deletions can cancel (-1) or renumber it. On exit the slot is marked finished (-2) and finished
// slots are trimmed from the top of the stack.
void VLumTopDistributor::Dispatch(int Index, std::uint32_t& TheTime) {
    if (Index < 0 || static_cast<std::size_t>(Index) >= m_table.size())
        return;
    TopDataRecord* R = m_table[static_cast<std::size_t>(Index)].get();
    if (R->Busy) {
        R->DataArrived = true;
        return;
    }
    ChainSection section;
    R->Busy = true;
    const std::size_t P = m_dispatchStack.size();
    m_dispatchStack.push_back(Index);
    struct End {
        VLumTopDistributor* top;
        TopDataRecord* R;
        std::size_t P;
        ~End() {
            // A deleted channel's entry is no longer in the table; the main
            // channel's entries stay and must be free for the next dispatch.
            if (!R->Retired)
                R->Busy = false;
            top->m_dispatchStack[P] = -2;
            while (!top->m_dispatchStack.empty() && top->m_dispatchStack.back() == -2)
                top->m_dispatchStack.pop_back();
        }
    } end{this, R, P};
    dispatchLoop(P, R, TheTime);
}

// Round 0 acts on the claims standing from earlier; every later round first resets this top's
// claim and runs the decode walk for fresh ones.
void VLumTopDistributor::dispatchLoop(std::size_t P, TopDataRecord* R, std::uint32_t& TheTime) {
    // The index is read from the stack each time: deleting another channel
    // may move this one to a new index.
    const auto index = [&] { return m_dispatchStack[P]; };
    for (int i = 0;; ++i) {
        R->DataArrived = false;
        if (R->Buffer.isEmpty())
            break;
        if (i > 0) {
            VLumDistributor_ChannelRecord& own = channelRecord(index());
            own.Needed = 0;
            own.Failed = true;
            RunDecode(index(), TheTime, this, P);
            if (cancelled(P))
                return;
        }
        VLumGeneralDistributor* Lowest = nullptr;
        std::int32_t min = std::numeric_limits<std::int32_t>::max();
        // The first pass favours records not marked Failed; the second runs only when the first
        // found no claimant.
        FindLowest(index(), Lowest, min, true);
        if (!Lowest)
            FindLowest(index(), Lowest, min, false);
        bool consumed = false;
        if (Lowest) {
            // The claim is cut to the buffered bytes: a claim of 10 with 4 bytes buffered takes 4.
            const int n = static_cast<int>(
                std::min<qsizetype>(Lowest->channelRecord(index()).Needed, R->Buffer.size()));
            // Only the part of the claim not yet shown is new. Example: buffer "ABCDE",
            // Transferred 0, claim 3 gives New "ABC" and Transferred 3; after the chunk is removed
            // the buffer is "DE" and Transferred 0. Had all five bytes been shown (Transferred 5),
            // New would be empty and Transferred would end at 2, so "DE" stays marked as shown.
            const QByteArray New = R->Transferred < n
                                       ? R->Buffer.mid(R->Transferred, n - R->Transferred)
                                       : QByteArray();
            const QByteArray Chunk = R->Buffer.left(n);
            // Bytes beyond the claim that were already shown stay counted,
            // so that no watcher sees them twice.
            R->Transferred = std::max(R->Transferred, n);
            RunTransfer(index(), TheTime, Lowest->channelRecord(index()).Failed, Lowest, New, this,
                        P);
            if (cancelled(P))
                return;
            if (!Chunk.isEmpty()) {
                consumed = true;
                // The claimant's Failed flag tells its poll handlers whether the chunk counts as
                // processed.
                bool processed = Lowest->channelRecord(index()).Failed;
                const int taken = std::min(n, static_cast<int>(R->Buffer.size()));
                R->Buffer.remove(0, taken);
                R->Transferred = std::max(0, R->Transferred - taken);
                VLumGeneralDistributor* d = Lowest;
                // The chunk goes to the claimant and then to each parent in turn, each getting the
                // same bytes; the claim and its failed flag move up one level each time, leaving
                // the child's record reset.
                for (;;) {
                    VLumDistributor_DataRecord& data = d->m_data[index() & 1];
                    if (index() < 2)
                        if (auto handler = data.Poll) {
                            handler(d, TheTime, Chunk, processed);
                            if (cancelled(P))
                                return;
                        }
                    if (auto handler = d->m_data[index() & 1].AdvancedPoll) {
                        handler(d, R->Channel, TheTime, Chunk, processed);
                        if (m_dispatchStack.size() > P + 1 || cancelled(P))
                            return;
                    }
                    // A poll that arrived during the handlers leaves the time stale; it is
                    // refreshed before the next level.
                    if (m_timeStale)
                        m_lastTime = toolkit::TickCount();
                    auto* chained = qobject_cast<VLumDistributor*>(d);
                    // A distributor may have detached itself in its handler.
                    VLumGeneralDistributor* p = chained ? chained->Distributor() : nullptr;
                    if (!p)
                        break;
                    VLumDistributor_ChannelRecord& dr = d->channelRecord(index());
                    VLumDistributor_ChannelRecord& pr = p->channelRecord(index());
                    pr.Needed = dr.Needed;
                    dr.Needed = 0;
                    pr.Failed = dr.Failed;
                    dr.Failed = true;
                    d = p;
                }
            }
        } else if (i > 0 && R->Transferred < R->Buffer.size()) {
            const int upTo = static_cast<int>(R->Buffer.size());
            const QByteArray New = R->Buffer.mid(R->Transferred);
            RunTransfer(index(), TheTime, true, nullptr, New, this, P);
            if (cancelled(P))
                return;
            R->Transferred = upTo;
        }
        // Another round follows while this top still holds a claim, after round 0 always, or when
        // data arrived meanwhile.
        const bool again = channelRecord(index()).Needed != 0 || i < 1 || R->DataArrived;
        // A claim nobody can serve (a negative count) must not spin here.
        if (!again || (i >= 1 && !consumed && !R->DataArrived))
            break;
    }
    // Clears all claims of the subtree; a cancelled dispatch returns earlier and skips this.
    ResetNeeds(index());
}

// --- VLumDistributor -----------------------------------------------------------------

VLumDistributor::VLumDistributor(QObject* owner) : VLumGeneralDistributor(owner) {}

VLumDistributor::~VLumDistributor() {
    SetDistributor(nullptr);
}

// Leaving a parent removes this node by swapping it with the parent's last child, so the sibling
// order changes, and cuts the records back to the main channel. If the new parent's chain leads
// back to this node, it stays detached. Joining grows the records to the parent's channel count
// and drops the cached top.
void VLumDistributor::SetDistributor(VLumGeneralDistributor* parent) {
    if (parent == m_parent)
        return;
    if (m_parent) {
        auto& siblings = m_parent->m_children;
        auto it = std::find(siblings.begin(), siblings.end(), this);
        if (it != siblings.end()) {
            *it = siblings.back();
            siblings.pop_back();
        }
        resizeChannels(1);
        forgetTop();
    }
    m_parent = parent;
    if (!parent)
        return;
    for (VLumGeneralDistributor* p = parent; p;) {
        if (p == this) {
            m_parent = nullptr;
            return;
        }
        auto* chained = qobject_cast<VLumDistributor*>(p);
        p = chained ? chained->m_parent : nullptr;
    }
    parent->m_children.push_back(this);
    forgetTop();
    if (parent->m_data[0].Channels.size() > 1)
        resizeChannels(static_cast<int>(parent->m_data[0].Channels.size()));
}

// Outside design mode and when automatic connection is on, an unattached distributor joins the
// first top found in its own owner tree, searching from the root, and otherwise the first one
// among the application object's descendants.
void VLumDistributor::loaded() {
    if (designMode() || m_parent || !m_automaticConnect)
        return;
    // The owner tree this distributor lives in first, then everything the
    // application object owns.
    QObject* root = this;
    while (root->parent())
        root = root->parent();
    VLumTopDistributor* top = root != this ? FindTopDistributor(root, nullptr) : nullptr;
    if (!top)
        top = FindTopDistributor(QCoreApplication::instance(), nullptr);
    if (top)
        SetDistributor(top);
}

void VLumDistributor::PrepareRelease() {
    SetDistributor(nullptr);
    VLumGeneralDistributor::PrepareRelease();
}

// The pointer is cached in the record until a channel deletion or forgetTop clears it; with no top
// an EError is thrown.
QByteArray* VLumDistributor::GetComBuffer(int Index) {
    VLumDistributor_ChannelRecord& rec = channelRecord(Index);
    if (rec.Buffer)
        return rec.Buffer;
    VLumTopDistributor* top = GetTopDistributor();
    if (!top)
        throw toolkit::EError(noTopText("GetComBuffer"));
    rec.Buffer = top->GetComBuffer(Index);
    return rec.Buffer;
}

// Depth-first search in child order: each child is checked before its descendants. Exclude itself
// is skipped but its descendants are searched; a null root gives nullptr.
VLumTopDistributor* FindTopDistributor(QObject* Root, VLumTopDistributor* Exclude) {
    if (!Root)
        return nullptr;
    for (QObject* child : Root->children()) {
        if (auto* top = qobject_cast<VLumTopDistributor*>(child); top && top != Exclude)
            return top;
        if (VLumTopDistributor* found = FindTopDistributor(child, Exclude))
            return found;
    }
    return nullptr;
}
