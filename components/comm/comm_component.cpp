/*
 * Base implementation shared by the communication transports. It keeps the four event handlers
 * behind virtual accessors, dispatches received data and state changes to them, sends on the main
 * channel, and turns system error codes into text. Descendants report through DoReceiveData and
 * DoStateChange, which run each handler inside toolkit::RunGuarded. The main channel is nullptr or
 * the component itself, depending on TreatMainChannelAsNil, and sends and events use that same
 * designation.
 */
#include "comm/comm_component.h"

#include "toolkit/error_handler.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

VLumCommunicationComponent::VLumCommunicationComponent(QObject* owner) : QObject(owner) {}

VLumCommunicationComponent::~VLumCommunicationComponent() = default;

TEventReceiveData VLumCommunicationComponent::GetOnReceiveData() const { return m_onReceiveData; }
void VLumCommunicationComponent::SetOnReceiveData(TEventReceiveData handler) {
    m_onReceiveData = std::move(handler);
}
TEventChangeState VLumCommunicationComponent::GetOnStateChange() const { return m_onStateChange; }
void VLumCommunicationComponent::SetOnStateChange(TEventChangeState handler) {
    m_onStateChange = std::move(handler);
}
TAdvancedEventReceiveData VLumCommunicationComponent::GetOnAdvancedReceiveData() const {
    return m_onAdvancedReceiveData;
}
void VLumCommunicationComponent::SetOnAdvancedReceiveData(TAdvancedEventReceiveData handler) {
    m_onAdvancedReceiveData = std::move(handler);
}
TAdvancedEventChangeState VLumCommunicationComponent::GetOnAdvancedStateChange() const {
    return m_onAdvancedStateChange;
}
void VLumCommunicationComponent::SetOnAdvancedStateChange(TAdvancedEventChangeState handler) {
    m_onAdvancedStateChange = std::move(handler);
}

// Deletes the component at once; the caller must not use the pointer afterwards.
void VLumCommunicationComponent::Free2() { delete this; }

// Only the main channel is known here. With TreatMainChannelAsNil set, only nullptr is accepted,
// otherwise only this; any other channel returns false without sending.
bool VLumCommunicationComponent::SendToChannel(QObject* Channel, const void* Buffer, int Count) {
    if (Channel != mainChannel())
        return false;
    return SendBuffer(Buffer, Count);
}

// The base has no dialog and reports success.
bool VLumCommunicationComponent::ShowConfigDialog(bool) { return true; }

bool VLumCommunicationComponent::SendString(const QByteArray& Text) {
    return SendBuffer(Text.constData(), static_cast<int>(Text.size()));
}

// Handlers are application code: whatever they throw goes to the
// application-wide handler here, so that the component's own bookkeeping
// around the call always completes.
void VLumCommunicationComponent::DoReceiveData(const void* Buffer, std::uint16_t BufferLength) {
    // Handlers are read through the virtual getters into local copies, so a descendant's override
    // decides what runs.
    if (TEventReceiveData handler = GetOnReceiveData())
        toolkit::RunGuarded([&] { handler(this, Buffer, BufferLength); });
    if (TAdvancedEventReceiveData handler = GetOnAdvancedReceiveData())
        toolkit::RunGuarded([&] { handler(this, mainChannel(), Buffer, BufferLength); });
}

void VLumCommunicationComponent::DoStateChange(QObject* Channel, TCommState State) {
    // nullptr is the main channel. Only it raises the plain OnStateChange, and it is then replaced
    // by mainChannel(), so the advanced handler gets the same designation as received data.
    if (!Channel) {
        if (TEventChangeState handler = GetOnStateChange())
            toolkit::RunGuarded([&] { handler(this, State); });
        Channel = mainChannel();
    }
    if (TAdvancedEventChangeState handler = GetOnAdvancedStateChange())
        toolkit::RunGuarded([&] { handler(this, Channel, State); });
}

namespace {

// The text of a system error code, or nullptr when the system has none.
const char* systemMessage(std::uint32_t code) {
    // Codes above INT_MAX would turn negative when converted to int, so they count as having no
    // text.
    if (code > 0x7fffffffu)
        return nullptr;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // From glibc 2.32 on, this returns nullptr for unknown codes by itself.
    return strerrordesc_np(static_cast<int>(code));
#else
    // strerror gives a made-up text for unknown codes; those count as none.
    static thread_local char unknown[64];
    // Builds the text that strerror gives for an unknown code, so it can be recognised. The buffer
    // is per thread.
    std::snprintf(unknown, sizeof unknown, "Unknown error %d", static_cast<int>(code));
    const char* text = std::strerror(static_cast<int>(code));
    return std::strcmp(text, unknown) == 0 ? nullptr : text;
#endif
}

} // namespace

char* FormatLastError(std::uint32_t Code, char* Buffer, std::uint32_t Size) {
    int failure = 0;
    if (const char* text = systemMessage(Code)) {
        const std::size_t length = std::strlen(text);
        if (Buffer) {
            // length < Size leaves room for the terminator: a 10-character text needs a Size of at
            // least 11, and anything smaller gives ERANGE.
            if (length < Size) {
                std::memcpy(Buffer, text, length + 1);
                return Buffer;
            }
            failure = ERANGE;
        } else if (char* allocated = static_cast<char*>(std::malloc(length + 1))) {
            std::memcpy(allocated, text, length + 1);
            return allocated;
        } else {
            failure = ENOMEM;
        }
    } else {
        // No system text gives EINVAL.
        failure = EINVAL;
    }

    char message[96];
    const int length = std::snprintf(message, sizeof message,
                                     "FormatMessage failed on error %08X reporting error %08X",
                                     static_cast<unsigned>(failure), static_cast<unsigned>(Code));
    // calloc zeroes the block, so the length bytes copied from message are followed by a
    // terminator.
    char* block = static_cast<char*>(std::calloc(static_cast<std::size_t>(length) + 1, 1));
    if (!block) {
        std::fputs("Out of memory trying to FormatLastError\n", stderr);
        return nullptr;
    }
    std::memcpy(block, message, static_cast<std::size_t>(length));
    return block;
}
