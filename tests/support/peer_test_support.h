#pragma once

// Shared by the window tests that play stations and hostile peers over raw
// sockets on loopback.

#include "comm/comm_test_support.h"
#include "tests/support/station_frames.h"

#include <QApplication>
#include <QByteArray>
#include <QTest>
#include <cstddef>
#include <cstdint>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count; its header is not always
// installed, the function always is.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace peertest {

using stationframes::InGetRequest;
using stationframes::OutGetRequest;
using stationframes::Reply;

// Waits until the peer has received at least `count` bytes beyond `from`.
inline bool WaitReceived(commtest::Peer& peer, qsizetype count, int timeoutMs = 5000) {
    return QTest::qWaitFor(
        [&] {
            peer.Read();
            return peer.received.size() >= count;
        },
        timeoutMs);
}

// Heap bytes in use by the whole process.
inline std::int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

// Hostile cases open many handles; the default soft limit is often 1024.
inline void RaiseHandleLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace peertest
