// The TCP component's settings text. Any text is applied to a fresh
// component; the text the component then writes must, applied to another
// fresh component, give the same host, client port and server port (every
// negative server port means "do not listen" and is written as nothing), and
// that component must write the same text again. Hosts that hold a colon and
// client ports past the number reader's range have no text of their own and
// are skipped where noted.
//
// The first input byte's bit 0 reads the rest as UTF-16 instead of Latin-1.

#include "comm/lum_tcp.h"
#include "fuzz_check.h"

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>

namespace {

int Listening(int serverPort) {
    return serverPort >= 0 ? serverPort : -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Never destroyed, like the application of the widget targets.
    static const QCoreApplication* const app = new QCoreApplication(*argc, *argv);
    Q_UNUSED(app);
    SilenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const QString text = DecodeFuzzText(data + 1, size - 1, data[0] & 1);

    VLumTcp first;
    first.SetConfigAsString(text);
    const QString written = first.GetConfigAsString();
    // A host that still holds a colon after the ClientHost write has split
    // off a port cannot round-trip: that write would split it again.
    if (first.ClientHost().contains(u':'))
        return 0;

    VLumTcp second;
    second.SetConfigAsString(written);
    if (second.ClientHost() != first.ClientHost() ||
        Listening(second.ServerPort()) != Listening(first.ServerPort()))
        std::fprintf(stderr, "written [%s], read back [%s]\n", qPrintable(written),
                     qPrintable(second.GetConfigAsString()));
    FUZZ_CHECK(second.ClientHost() == first.ClientHost());
    FUZZ_CHECK(Listening(second.ServerPort()) == Listening(first.ServerPort()));
    // Numbers are read up to a little past 1,000,000; a client port beyond
    // (the ClientHost write takes any) has no text, but must not disturb the
    // server port after it.
    if (first.ClientPort() > 1000000 || first.ClientPort() < -1000000)
        return 0;
    FUZZ_CHECK(second.ClientPort() == first.ClientPort());
    FUZZ_CHECK(second.GetConfigAsString() == written);

    // Applying a text again changes nothing.
    first.SetConfigAsString(written);
    FUZZ_CHECK(first.GetConfigAsString() == written);
    return 0;
}
