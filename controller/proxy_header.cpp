/*
 * Recognises a PROXY protocol header at the start of a connection's received bytes and extracts
 * the client's source address and port. Parse uses the first byte to choose the binary version 2
 * path or the text version 1 path, comparing only as many signature bytes as have arrived. Each
 * parser gives Incomplete until the whole header is there, Complete with the header's byte length,
 * or Invalid with a reason. Because the input is all bytes received so far, a header cut short is
 * reported as Incomplete, not Invalid.
 */
#include "proxy_header.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string_view>

namespace proxy_header {
namespace {

constexpr unsigned char V2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view V1Prefix = "PROXY ";

// Keeps the version guessed so far; 0 means neither signature matched.
Result invalid(int version, std::string why) {
    Result r;
    r.status = Status::Invalid;
    r.version = version;
    r.error = std::move(why);
    return r;
}

// The buffer is zeroed and sized for the longest dotted IPv4 text.
std::string ipv4Text(const unsigned char* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes, text, sizeof text);
    return text;
}

std::string ipv6Text(const unsigned char* bytes) {
    static constexpr unsigned char Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, Mapped, sizeof Mapped) == 0)
        return ipv4Text(bytes + 12);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return text;
}

// Decimal 0..65535, no sign, no leading zero (the format has none).
bool parsePort(std::string_view text, std::uint16_t& port) {
    // Length and leading zero are checked before any digit: "080" fails and "0" passes. "65536"
    // passes this check and is caught by the range check after the loop.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535)
        return false;
    port = std::uint16_t(value);
    return true;
}

Result parseV1(const char* data, std::size_t size) {
    const std::string_view all(data, size);
    const std::size_t end = all.find("\r\n");
    // Without CR LF the line is still incomplete, unless it already holds a bad byte or has
    // reached 107 bytes; a terminator could no longer fit after that.
    if (end == std::string_view::npos) {
        // A line feed alone, or a control byte, never belongs in the line;
        // a CR at the very end may be the start of its CR LF.
        for (std::size_t i = 0; i < size; ++i)
            if (static_cast<unsigned char>(data[i]) < 0x20 && !(i + 1 == size && data[i] == '\r'))
                return invalid(1, "a control byte in the PROXY line");
        if (size >= MaxV1Length)
            return invalid(1, "a PROXY line longer than 107 bytes");
        Result r;
        r.version = 1;
        return r;
    }
    // The length includes the CR LF: "PROXY UNKNOWN\r\n" has end 13 and length 15.
    if (end + 2 > MaxV1Length)
        return invalid(1, "a PROXY line longer than 107 bytes");
    // Skips the six-byte prefix that Parse has already matched.
    const std::string_view line = all.substr(V1Prefix.size(), end - V1Prefix.size());
    // The same bytes as while the line is still coming: a verdict must not
    // depend on whether its end has arrived yet.
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return invalid(1, "a control byte in the PROXY line");
    std::string_view fields[6];
    std::size_t count = 0;
    std::size_t at = 0;
    // Splits on every single space; the <= also takes the text after the last space. A double
    // space therefore yields an empty field, and a seventh field is refused before it could
    // overflow the array.
    while (at <= line.size()) {
        const std::size_t space = std::min(line.find(' ', at), line.size());
        if (count == 6)
            return invalid(1, "too many fields in the PROXY line");
        fields[count++] = line.substr(at, space - at);
        at = space + 1;
    }
    Result r;
    r.version = 1;
    // Set before the protocol check, so UNKNOWN lines also report their full length.
    r.length = end + 2;
    if (fields[0] == "UNKNOWN") {
        // Whatever follows UNKNOWN is to be ignored.
        r.status = Status::Complete;
        r.local = true;
        return r;
    }
    const bool v4 = fields[0] == "TCP4";
    if (!v4 && fields[0] != "TCP6")
        return invalid(1, "PROXY line with protocol \"" + std::string(fields[0].substr(0, 16)) +
                              "\", not TCP4, TCP6 or UNKNOWN");
    // Exactly five fields: the protocol, two addresses and two ports.
    if (count != 5)
        return invalid(1, "a PROXY line needs source, destination and both ports");
    for (std::size_t i = 1; i < 5; ++i)
        if (fields[i].empty())
            return invalid(1, "an empty field in the PROXY line");
    unsigned char source[16];
    unsigned char destination[16];
    const std::string src(fields[1]);
    const std::string dst(fields[2]);
    const int family = v4 ? AF_INET : AF_INET6;
    // The family comes from the protocol field, so an IPv6 address under TCP4 fails. Both
    // addresses must parse.
    if (::inet_pton(family, src.c_str(), source) != 1 ||
        ::inet_pton(family, dst.c_str(), destination) != 1)
        return invalid(1, std::string("an address in the PROXY line that is not ") +
                              (v4 ? "IPv4" : "IPv6"));
    std::uint16_t destinationPort = 0;
    // Both ports must pass parsePort; the source port is written straight into the result.
    if (!parsePort(fields[3], r.sourcePort) || !parsePort(fields[4], destinationPort))
        return invalid(1, "a port in the PROXY line that is not a number from 0 to 65535");
    r.sourceAddress = v4 ? ipv4Text(source) : ipv6Text(source);
    r.status = Status::Complete;
    return r;
}

Result parseV2(const unsigned char* data, std::size_t size) {
    Result r;
    r.version = 2;
    // Fewer than 16 bytes cannot hold the fixed part, so the result stays Incomplete.
    if (size < 16)
        return r;
    // Byte 12, right after the signature, holds the version in its high nibble and the command in
    // its low nibble. Command 0 is treated below as LOCAL and command 1 as PROXY.
    const unsigned version = data[12] >> 4;
    const unsigned command = data[12] & 0x0F;
    if (version != 2)
        return invalid(2, "a binary PROXY header of version " + std::to_string(version));
    if (command > 1)
        return invalid(2, "a binary PROXY header with command " + std::to_string(command));
    // The length field is big-endian in bytes 14 and 15 and counts only the bytes after the fixed
    // 16, so a 12-byte TCP4 block gives 28. Checking the limit here rejects an oversize header
    // from its first 16 bytes alone.
    const std::size_t length = 16 + ((std::size_t(data[14]) << 8) | data[15]);
    if (length > MaxV2Length)
        return invalid(2, "a binary PROXY header of " + std::to_string(length) +
                              " bytes, more than " + std::to_string(MaxV2Length));
    // Byte 13 holds the address family in its high nibble and the transport in its low nibble.
    const unsigned family = data[13] >> 4;
    const unsigned transport = data[13] & 0x0F;
    if (family > 3 || transport > 2)
        return invalid(2, "a binary PROXY header with an unknown address family");
    // The smallest address block for each family is 12, 36 or 216 bytes; family 0 needs none.
    const std::size_t needed = family == 1 ? 12 : family == 2 ? 36 : family == 3 ? 216 : 0;
    // A short address block is wrong as soon as the length is known.
    if (command == 1 && transport != 0 && length - 16 < needed)
        return invalid(2, "a binary PROXY header too short for its addresses");
    // The whole header must have arrived only once every field read so far is known to be well
    // formed.
    if (size < length)
        return r;
    r.length = length;
    r.status = Status::Complete;
    if (command == 0) {
        r.local = true;
        r.healthCheck = true;
        return r;
    }
    const unsigned char* block = data + 16;
    if (transport == 0 || family == 0 || family == 3) {
        // No IP source to give: the balancer's own address stands.
        r.local = true;
        return r;
    }
    // The ports follow the two addresses, big-endian: bytes 8-9 after two 4-byte addresses, or
    // bytes 32-33 after two 16-byte ones. Any extension bytes beyond them are covered by length
    // and skipped.
    if (family == 1) {
        r.sourceAddress = ipv4Text(block);
        r.sourcePort = std::uint16_t((block[8] << 8) | block[9]);
    } else {
        r.sourceAddress = ipv6Text(block);
        r.sourcePort = std::uint16_t((block[32] << 8) | block[33]);
    }
    return r;
}

} // namespace

Result Parse(const char* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // With no bytes yet, the result is the default: Incomplete with version 0.
    if (size == 0)
        return Result{};
    // A first byte equal to the binary signature's first byte commits to version 2. Only the bytes
    // present are compared, so a signature cut short stays Incomplete.
    if (bytes[0] == V2Signature[0]) {
        const std::size_t n = std::min(size, sizeof V2Signature);
        if (std::memcmp(bytes, V2Signature, n) != 0)
            return invalid(2, "no PROXY header");
        return parseV2(bytes, size);
    }
    const std::size_t n = std::min(size, V1Prefix.size());
    if (std::string_view(data, n) != V1Prefix.substr(0, n))
        return invalid(0, "no PROXY header");
    // The prefix matches so far but is not whole yet, as with "PROX".
    if (size < V1Prefix.size()) {
        Result r;
        r.version = 1;
        return r;
    }
    return parseV1(data, size);
}

} // namespace proxy_header
