// Feeds every input as a reply to each PLC command. Besides memory safety it
// checks each verdict against a direct reading of the reply layout, so a
// reader that drifts by one position or accepts a non-hex digit is caught.

#include "fuzz_check.h"
#include "plc/command_logic.h"

#include <cstddef>
#include <cstdint>

namespace {

bool checksumMatches(const QByteArray& r) {
    const qsizetype n = r.size();
    if (n < 8)
        return false;
    unsigned sum = 0;
    for (qsizetype i = 0; i + 3 < n; ++i)
        sum += static_cast<unsigned char>(r[i]);
    const int hi = ModelHexDigit(r[n - 3]), lo = ModelHexDigit(r[n - 2]);
    return hi >= 0 && lo >= 0 && hi * 16 + lo == static_cast<int>(sum & 0xFF);
}

bool headerOk(const QByteArray& r, int code) {
    return checksumMatches(r) && r[0] == '\x02' && ModelHexDigit(r[1]) == 0 &&
           ModelHexDigit(r[2]) == 1 && ModelHexDigit(r[3]) == code >> 4 &&
           ModelHexDigit(r[4]) == (code & 15) && ModelHexDigit(r[5]) == 0;
}

// Four data digits follow the error digit, before the checksum; what comes
// between them and the checksum is not read.
bool dataOk(const QByteArray& r) {
    if (r.size() < 13)
        return false;
    for (int i = 6; i < 10; ++i)
        if (ModelHexDigit(r[i]) < 0)
            return false;
    return true;
}

void judge(const QByteArray& reply) {
    TCmdInGet in;
    TCmdOutGet out;
    TCmdOutSet set;
    const int inResult = in.ParseReply(reply);
    const int outResult = out.ParseReply(reply);
    const int setResult = set.ParseReply(reply);

    FUZZ_CHECK(inResult == 0 || inResult == -1);
    FUZZ_CHECK(outResult == 0 || outResult == -1);
    FUZZ_CHECK(setResult == 0 || setResult == -1);

    const bool readOk = headerOk(reply, 0x44) && dataOk(reply);
    FUZZ_CHECK((inResult == 0) == readOk);
    FUZZ_CHECK((outResult == 0) == readOk);
    FUZZ_CHECK((setResult == 0) == headerOk(reply, 0x45));
    FUZZ_CHECK(!(setResult == 0 && inResult == 0));
    if (readOk) {
        for (int i = 0; i < 4; ++i) {
            FUZZ_CHECK(in.States[i] == ModelHexDigit(reply[6 + i]));
            FUZZ_CHECK(out.States[i] == in.States[i]);
        }
    }
    FUZZ_CHECK(ChecksumOk(reply) == checksumMatches(reply));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray reply(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    judge(reply);

    // Random bytes almost never carry a valid checksum, so the same input is
    // judged once more with its checksum field set right; that lets the
    // fuzzer reach the header and data checks behind it.
    if (reply.size() >= 8) {
        QByteArray fixed = reply;
        unsigned sum = 0;
        for (qsizetype i = 0; i + 3 < fixed.size(); ++i)
            sum += static_cast<unsigned char>(fixed[i]);
        fixed[fixed.size() - 3] = HexChar(static_cast<int>(sum >> 4));
        fixed[fixed.size() - 2] = HexChar(static_cast<int>(sum));
        FUZZ_CHECK(ChecksumOk(fixed));
        judge(fixed);
    }
    return 0;
}
