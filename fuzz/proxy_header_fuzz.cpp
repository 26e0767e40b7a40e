// The PROXY header is the first thing anybody who reaches the station port
// sends, trusted balancer or not, so any bytes must be judged without harm.
// Properties: a complete header never claims more bytes than it was given
// or than the format allows; its source is an address the system reads
// back; the verdict on a prefix never contradicts the verdict on the whole
// (bytes that arrive in pieces are judged as if they came at once); and a
// complete header followed by station bytes is judged the same.

#include "controller/proxy_header.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

using proxy_header::Status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const proxy_header::Result whole = proxy_header::Parse(bytes, size);
    if (whole.status == Status::Complete) {
        FUZZ_CHECK(whole.length > 0 && whole.length <= size);
        FUZZ_CHECK(whole.length <= (whole.version == 1 ? proxy_header::MaxV1Length
                                                       : proxy_header::MaxV2Length));
        if (!whole.local) {
            unsigned char buffer[16];
            const std::string& a = whole.sourceAddress;
            FUZZ_CHECK(::inet_pton(AF_INET, a.c_str(), buffer) == 1 ||
                       ::inet_pton(AF_INET6, a.c_str(), buffer) == 1);
        }
        FUZZ_CHECK(!whole.healthCheck || whole.local);
        // Station bytes after the header do not change it.
        const proxy_header::Result exact = proxy_header::Parse(bytes, whole.length);
        FUZZ_CHECK(exact.status == Status::Complete && exact.length == whole.length &&
                   exact.sourceAddress == whole.sourceAddress &&
                   exact.sourcePort == whole.sourcePort && exact.local == whole.local);
    }
    if (whole.status == Status::Invalid)
        FUZZ_CHECK(!whole.error.empty());
    if (whole.status == Status::Incomplete)
        FUZZ_CHECK(size < proxy_header::MaxV2Length);
    // Every shorter prefix is still waiting or already judged the same way.
    for (std::size_t cut = 0; cut < size; cut += 1 + cut / 8) {
        const proxy_header::Result shorter = proxy_header::Parse(bytes, cut);
        if (shorter.status == Status::Invalid)
            FUZZ_CHECK(whole.status == Status::Invalid);
        if (shorter.status == Status::Complete)
            FUZZ_CHECK(whole.status == Status::Complete && whole.length == shorter.length);
    }
    return 0;
}
