#pragma once

// The PROXY protocol header (versions 1 and 2) that a load balancer puts in
// front of a station's bytes, so that the station is known by its own
// address rather than the balancer's. Plain C++ without Qt, so that the
// fuzzer and the controller share one parser.

#include <cstddef>
#include <cstdint>
#include <string>

namespace proxy_header {

// The longest header read: a version 1 line is at most 107 bytes; a
// version 2 header may carry extensions after its addresses, but a station
// port has no use for large ones.
constexpr std::size_t MaxV1Length = 107;
constexpr std::size_t MaxV2Length = 16 + 1024;

enum class Status {
    Incomplete, // a header so far; more bytes are needed
    Complete,   // Length bytes are the header; the station's bytes follow
    Invalid,    // not a header, or a broken one (Error says why)
};

struct Result {
    Status status = Status::Incomplete;
    int version = 0;
    std::size_t length = 0;
    // No source address was given: version 1 UNKNOWN, version 2 LOCAL (a
    // balancer's own health check) or an address family other than IP.
    bool local = false;
    // Version 2 LOCAL in particular.
    bool healthCheck = false;
    // The source as text: "192.0.2.7" or "2001:db8::7" (an IPv4-mapped
    // IPv6 address is given as its IPv4 address, as the listener names
    // stations that come over IPv4).
    std::string sourceAddress;
    std::uint16_t sourcePort = 0;
    std::string error;
};

// Reads the header at the start of data (all bytes received so far).
Result Parse(const char* data, std::size_t size);

} // namespace proxy_header
