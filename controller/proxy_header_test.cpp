/*
 * Checks proxy_header::Parse against a table of well-formed and broken headers, each given whole,
 * then feeds headers in one prefix after another. The helper v2 builds binary headers from a
 * command byte, a family byte and an address block, so each case's expected length is 16 plus its
 * block. Every case states its status, and Complete cases also state the length, whether the
 * source is local, and the source address and port.
 */
#include "proxy_header.h"

#include <gtest/gtest.h>

#include <string>

using proxy_header::Parse;
using proxy_header::Status;

namespace {

// The explicit length keeps the NUL at index 4; the char-pointer constructor alone would stop
// there.
const std::string V2Sig("\r\n\r\n\0\r\nQUIT\n", 12);

// A binary header: command byte, family byte, then the address block.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
    std::string h = V2Sig;
    h += char(command);
    h += char(family);
    // The block size goes into bytes 14 and 15, high byte first, as parseV2 reads them.
    h += char(block.size() >> 8);
    h += char(block.size() & 0xFF);
    return h + block;
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    // Taking ints lets the lists hold values above 127; each one is narrowed to one char.
    for (int b : list)
        s += char(b);
    return s;
}

// 192.0.2.7:40123 -> 198.51.100.1:5700
const std::string Tcp4Block = bytes({192, 0, 2, 7, 198, 51, 100, 1, 0x9C, 0xBB, 0x16, 0x44});
// 2001:db8::7:40124 -> 2001:db8::1:5700
const std::string Tcp6Block =
    bytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
           0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9C, 0xBC, 0x16, 0x44});
// ::ffff:10.1.2.3:7 -> ::1:5700
const std::string MappedBlock =
    bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3,
           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7, 0x16, 0x44});

// The fields after status are compared only for Complete cases.
struct Case {
    const char* name;
    std::string input;
    Status status;
    std::size_t length; // header bytes when complete
    bool local;
    const char* source; // address when complete and not local
    int port;
};

} // namespace

// Every form a balancer sends, and every way a header can be broken, judged
// on all the bytes at once.
TEST(ProxyHeader, JudgesEachForm) {
    const std::string v1Tcp4 = "PROXY TCP4 192.0.2.7 198.51.100.1 40123 5700\r\n";
    const std::string v1Tcp6 = "PROXY TCP6 2001:db8::7 2001:db8::1 40124 5700\r\n";
    // The 14 prefix bytes, 100 fillers and CR LF make 116 bytes, past the 107-byte limit even
    // though the line is terminated.
    const std::string longLine = "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n";
    // Sample lengths: "v1 no end" is 121 bytes without CR LF; "v2 too long" passes only 16 bytes,
    // whose length field alone exceeds the limit; extensions add 5 bytes to 28, giving 33; the
    // 216-byte unix block gives 232 and is local.
    const Case cases[] = {
        {"v1 TCP4 with station bytes after", v1Tcp4 + "\x02" "01", Status::Complete, v1Tcp4.size(),
         false, "192.0.2.7", 40123},
        {"v1 TCP6", v1Tcp6, Status::Complete, v1Tcp6.size(), false, "2001:db8::7", 40124},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Status::Complete, 15, true, "", 0},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", Status::Complete,
         35, true, "", 0},
        {"v1 port 0 and 65535", "PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n", Status::Complete,
         38, false, "10.0.0.1", 0},
        {"v1 truncated", v1Tcp4.substr(0, 30), Status::Incomplete, 0, false, "", 0},
        {"v1 signature cut short", "PROX", Status::Incomplete, 0, false, "", 0},
        {"v1 UNKNOWN with a control byte", "PROXY UNKNOWN 5100.\x04\r\n", Status::Invalid, 0,
         false, "", 0},
        {"v1 without CR", "PROXY TCP4 192.0.2.7 198.51.100.1 40123 5700\n", Status::Invalid, 0,
         false, "", 0},
        {"v1 too long", longLine, Status::Invalid, 0, false, "", 0},
        {"v1 no end within 107 bytes", "PROXY TCP4 " + std::string(110, '1'), Status::Invalid, 0,
         false, "", 0},
        {"v1 IPv6 address under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", Status::Invalid, 0, false,
         "", 0},
        {"v1 port too large", "PROXY TCP4 10.0.0.1 10.0.0.2 65536 1\r\n", Status::Invalid, 0,
         false, "", 0},
        {"v1 port with a leading zero", "PROXY TCP4 10.0.0.1 10.0.0.2 080 1\r\n",
         Status::Invalid, 0, false, "", 0},
        {"v1 missing port", "PROXY TCP4 10.0.0.1 10.0.0.2 80\r\n", Status::Invalid, 0, false,
         "", 0},
        {"v1 double space", "PROXY TCP4  10.0.0.1 10.0.0.2 80 1\r\n", Status::Invalid, 0,
         false, "", 0},
        {"v1 UDP", "PROXY UDP4 10.0.0.1 10.0.0.2 80 1\r\n", Status::Invalid, 0, false, "", 0},
        {"v1 lower case", "proxy TCP4 10.0.0.1 10.0.0.2 80 1\r\n", Status::Invalid, 0, false,
         "", 0},
        {"a station frame, no header", "\x02" "01RI00" "\x03", Status::Invalid, 0, false, "", 0},
        {"a greeting, no header", "ID:4711\r\n", Status::Invalid, 0, false, "", 0},
        {"empty", "", Status::Incomplete, 0, false, "", 0},
        {"v2 TCP4", v2(0x21, 0x11, Tcp4Block) + "\x02", Status::Complete, 28, false, "192.0.2.7",
         40123},
        {"v2 TCP6", v2(0x21, 0x21, Tcp6Block), Status::Complete, 52, false, "2001:db8::7", 40124},
        {"v2 TCP6 IPv4-mapped", v2(0x21, 0x21, MappedBlock), Status::Complete, 52, false,
         "10.1.2.3", 7},
        {"v2 TCP4 with extensions", v2(0x21, 0x11, Tcp4Block + bytes({0x04, 0, 2, 'a', 'b'})),
         Status::Complete, 33, false, "192.0.2.7", 40123},
        {"v2 LOCAL", v2(0x20, 0x00, ""), Status::Complete, 16, true, "", 0},
        {"v2 LOCAL with addresses", v2(0x20, 0x11, Tcp4Block), Status::Complete, 28, true, "", 0},
        {"v2 PROXY UNSPEC", v2(0x21, 0x00, ""), Status::Complete, 16, true, "", 0},
        {"v2 PROXY unix", v2(0x21, 0x31, std::string(216, 'u')), Status::Complete, 232, true, "",
         0},
        {"v2 truncated in the signature", V2Sig.substr(0, 7), Status::Incomplete, 0, false, "", 0},
        {"v2 truncated in the addresses", v2(0x21, 0x11, Tcp4Block).substr(0, 20),
         Status::Incomplete, 0, false, "", 0},
        {"v2 broken signature", V2Sig.substr(0, 5) + "X" + v2(0x21, 0x11, Tcp4Block).substr(6),
         Status::Invalid, 0, false, "", 0},
        {"v2 version 1", v2(0x11, 0x11, Tcp4Block), Status::Invalid, 0, false, "", 0},
        {"v2 command 2", v2(0x22, 0x11, Tcp4Block), Status::Invalid, 0, false, "", 0},
        {"v2 family 4", v2(0x21, 0x41, Tcp4Block), Status::Invalid, 0, false, "", 0},
        {"v2 TCP4 block too short", v2(0x21, 0x11, Tcp4Block.substr(0, 8)), Status::Invalid, 0,
         false, "", 0},
        {"v2 too long", v2(0x21, 0x11, Tcp4Block + std::string(2000, '\0')).substr(0, 16),
         Status::Invalid, 0, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const proxy_header::Result r = Parse(c.input.data(), c.input.size());
        // The parser's error text is printed when a status differs, to show why the case went the
        // other way.
        ASSERT_EQ(r.status, c.status) << r.error;
        if (c.status == Status::Invalid) {
            EXPECT_FALSE(r.error.empty());
        }
        if (c.status != Status::Complete)
            continue;
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.local, c.local);
        EXPECT_EQ(r.sourceAddress, c.source);
        EXPECT_EQ(r.sourcePort, c.port);
    }
}

// Bytes come in pieces as the network hands them over: every prefix of a
// header waits, and the whole gives the same answer as at once.
TEST(ProxyHeader, SplitAcrossReadsWaitsForTheRest) {
    // Covers v1, v2 TCP4 and v2 TCP6 with an extension, so a cut can fall in the signature, the
    // fixed part, the addresses or the extension.
    const std::string headers[] = {
        "PROXY TCP6 2001:db8::7 2001:db8::1 40124 5700\r\n",
        v2(0x21, 0x11, Tcp4Block),
        v2(0x21, 0x21, Tcp6Block + bytes({0x01, 0, 1, 'h'})),
    };
    for (const std::string& h : headers) {
        // Every cut from 0 bytes up to one byte short of the whole must stay Incomplete, never
        // Invalid.
        for (std::size_t cut = 0; cut < h.size(); ++cut)
            EXPECT_EQ(Parse(h.data(), cut).status, Status::Incomplete) << cut << " of " << h.size();
        // Station bytes after the header must not change the reported length.
        const std::string withFrame = h + "\x02" "01RI00" "\x03";
        const auto r = Parse(withFrame.data(), withFrame.size());
        EXPECT_EQ(r.status, Status::Complete);
        EXPECT_EQ(r.length, h.size());
    }
    // LOCAL is told apart from a source the balancer could not give.
    EXPECT_TRUE(Parse(v2(0x20, 0x00, "").data(), 16).healthCheck);
    EXPECT_FALSE(Parse(v2(0x21, 0x00, "").data(), 16).healthCheck);
}
