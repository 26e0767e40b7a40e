#pragma once

// Shared by the window tests that play stations and hostile peers over raw
// sockets on loopback.

#include "comm/comm_test_support.h"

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

inline const QByteArray InGetRequest("\x02"
                                     "0144"
                                     "04X0000"
                                     "47\x03");
inline const QByteArray OutGetRequest("\x02"
                                      "0144"
                                      "04Y0000"
                                      "48\x03");

// A reply frame: STX, station 01, code, error 0, data digits, checksum, ETX.
inline QByteArray Reply(const char* code, const char* data) {
    QByteArray body = QByteArray("\x02"
                                 "01") +
                      code + '0' + data;
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    return body + QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0') + '\x03';
}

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
