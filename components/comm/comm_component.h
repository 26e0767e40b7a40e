#pragma once

// The common base of the communication components (TCP, serial): one
// vocabulary of connection states, channels and events, so that protocol
// logic can drive any transport through the same small set of operations.

#include "toolkit/component.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <utility>

// Connection state of a channel. CommStateFirst is never reported by the TCP
// component; the serial component uses it for "nothing reported yet".
enum TCommState : std::uint8_t {
    CommStateFailed = 0,
    CommStateDisconnected = 1,
    CommStateConnected = 2,
    CommStateFirst = 3,
};

// What happened to an entry of a component's client list.
enum VLumItemOperation : std::uint8_t {
    vlioNone = 0,
    vlioAdd = 1,
    vlioUpdate = 2,
    vlioRemove = 3,
};

class VLumCommunicationComponent;

// Received bytes are valid only during the call; a handler that needs them
// later copies them. One delivery never carries more than 65535 bytes.
using TEventReceiveData =
    std::function<void(VLumCommunicationComponent* Sender, const void* Buffer,
                       std::uint16_t BufferLength)>;
using TEventChangeState = std::function<void(QObject* Sender, TCommState State)>;
using TAdvancedEventReceiveData =
    std::function<void(VLumCommunicationComponent* Sender, QObject* Channel, const void* Buffer,
                       std::uint16_t BufferLength)>;
using TAdvancedEventChangeState =
    std::function<void(VLumCommunicationComponent* Sender, QObject* Channel, TCommState State)>;

// An event member whose reading and assigning go through the owner's virtual
// accessors, so that a descendant can react when the application assigns a
// handler. Reads like a plain std::function:
//   comm->OnAdvancedReceiveData = [](auto*, QObject*, const void*, std::uint16_t) {...};
//   if (comm->OnReceiveData) ...
template <class Owner, class Fn> class EventProperty {
public:
    using Getter = Fn (Owner::*)() const;
    using Setter = void (Owner::*)(Fn);

    EventProperty(Owner* owner, Getter get, Setter set) : m_owner(owner), m_get(get), m_set(set) {}
    EventProperty(const EventProperty&) = delete;

    EventProperty& operator=(Fn handler) {
        (m_owner->*m_set)(std::move(handler));
        return *this;
    }
    EventProperty& operator=(const EventProperty& other) {
        (m_owner->*m_set)(other.get());
        return *this;
    }

    Fn get() const { return (m_owner->*m_get)(); }
    operator Fn() const { return get(); }
    explicit operator bool() const { return static_cast<bool>(get()); }

    // Raises the event if it is assigned. The handler is copied first, so a
    // handler may reassign or clear the event while it runs.
    template <class... Args> void operator()(Args&&... args) const {
        if (Fn handler = get())
            handler(std::forward<Args>(args)...);
    }

private:
    Owner* m_owner;
    Getter m_get;
    Setter m_set;
};

class VLumCommunicationComponent : public QObject, public toolkit::Component {
    Q_OBJECT
    Q_PROPERTY(bool TreatMainChannelAsNil READ TreatMainChannelAsNil WRITE SetTreatMainChannelAsNil)
    Q_CLASSINFO("Default.TreatMainChannelAsNil", "true")

public:
    explicit VLumCommunicationComponent(QObject* owner = nullptr);
    ~VLumCommunicationComponent() override;

    // True: the main channel is reported and addressed as nil (nullptr).
    // False: it is reported and addressed as the component itself.
    bool TreatMainChannelAsNil() const { return m_treatMainChannelAsNil; }
    void SetTreatMainChannelAsNil(bool value) { m_treatMainChannelAsNil = value; }

    // The accessors of the four events, in this order; the base only stores
    // and returns the handler.
    virtual TEventReceiveData GetOnReceiveData() const;
    virtual void SetOnReceiveData(TEventReceiveData handler);
    virtual TEventChangeState GetOnStateChange() const;
    virtual void SetOnStateChange(TEventChangeState handler);
    virtual TAdvancedEventReceiveData GetOnAdvancedReceiveData() const;
    virtual void SetOnAdvancedReceiveData(TAdvancedEventReceiveData handler);
    virtual TAdvancedEventChangeState GetOnAdvancedStateChange() const;
    virtual void SetOnAdvancedStateChange(TAdvancedEventChangeState handler);

    // The connection settings as one line of text, and back.
    virtual QString GetConfigAsString() const = 0;
    virtual void SetConfigAsString(const QString& text) = 0;
    // Releases the component. The base deletes it at once; components whose
    // handlers may be running defer it until the outermost one has returned.
    // Applications release communication components through Free2 (or call
    // StopComm first).
    virtual void Free2();
    virtual bool StartComm() = 0;
    virtual void StopComm() = 0;
    // Sends on the main channel; true when the bytes were accepted.
    virtual bool SendBuffer(const void* Buffer, int Count) = 0;
    // Sends on the given channel. The base knows only the main channel.
    virtual bool SendToChannel(QObject* Channel, const void* Buffer, int Count);
    virtual bool IsConnected() const = 0;
    virtual TCommState GetState() const = 0;
    virtual bool ShowConfigDialog(bool OwnedByApplication);

    // The bytes of a text on the main channel, without terminator.
    bool SendString(const QByteArray& Text);

    EventProperty<VLumCommunicationComponent, TEventReceiveData> OnReceiveData{
        this, &VLumCommunicationComponent::GetOnReceiveData,
        &VLumCommunicationComponent::SetOnReceiveData};
    EventProperty<VLumCommunicationComponent, TEventChangeState> OnStateChange{
        this, &VLumCommunicationComponent::GetOnStateChange,
        &VLumCommunicationComponent::SetOnStateChange};
    EventProperty<VLumCommunicationComponent, TAdvancedEventReceiveData> OnAdvancedReceiveData{
        this, &VLumCommunicationComponent::GetOnAdvancedReceiveData,
        &VLumCommunicationComponent::SetOnAdvancedReceiveData};
    EventProperty<VLumCommunicationComponent, TAdvancedEventChangeState> OnAdvancedStateChange{
        this, &VLumCommunicationComponent::GetOnAdvancedStateChange,
        &VLumCommunicationComponent::SetOnAdvancedStateChange};

protected:
    // The one way a descendant reports bytes received on the main channel:
    // OnReceiveData, then OnAdvancedReceiveData with the main channel.
    void DoReceiveData(const void* Buffer, std::uint16_t BufferLength);
    // A state change of a channel; nullptr is the main channel, which also
    // raises OnStateChange. Every change reaches OnAdvancedStateChange.
    void DoStateChange(QObject* Channel, TCommState State);

    // The object that designates the main channel in events and sends.
    QObject* mainChannel() { return m_treatMainChannelAsNil ? nullptr : this; }

private:
    bool m_treatMainChannelAsNil = true;
    TEventReceiveData m_onReceiveData;
    TEventChangeState m_onStateChange;
    TAdvancedEventReceiveData m_onAdvancedReceiveData;
    TAdvancedEventChangeState m_onAdvancedStateChange;
};

// The system's message text for an error code, written into Buffer (at most
// Size characters including the terminating zero) or, when Buffer is null,
// into a block allocated with malloc that the caller releases with free().
// When the system has no text, a newly allocated text (released with free())
// names both codes; nullptr only when even that allocation fails.
char* FormatLastError(std::uint32_t Code, char* Buffer, std::uint32_t Size);
