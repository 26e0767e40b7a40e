// ParseToken splits connection settings texts (host:port, quoted and
// character-code tokens, parenthesised groups). The target tokenizes the whole
// text the way its callers do and checks that the position never leaves the
// text or goes back, that a call either moves on or reports the end with a
// false flag, and that a token is never longer than the text it came from.
//
// The first input byte chooses the variant: bits 0-2 the delimiter set, bit 3
// whether delimiters are consumed, bit 4 the rest as UTF-16 instead of Latin-1.

#include "fuzz_check.h"
#include "utils/lum_utils.h"

#include <cstddef>
#include <cstdint>

namespace {

// The sets of the callers, plus sets that hold the characters that open
// quoted and parenthesised tokens, and the empty set.
constexpr const char* DelimiterSets[] = {":", " ,\t", "|", ",", "", ":\"", "#,(", ")"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const char* delimiters = DelimiterSets[data[0] & 7];
    const bool consume = data[0] & 8;
    const QString s = DecodeFuzzText(data + 1, size - 1, data[0] & 16);
    const int n = static_cast<int>(s.size());

    int pos = 0;
    for (;;) {
        const int before = pos;
        bool flag = consume;
        QString token = QStringLiteral("stale");
        ParseToken(pos, s, delimiters, token, flag);
        FUZZ_CHECK(pos >= before && pos <= n);
        FUZZ_CHECK(token.size() <= n - before);
        if (before == n) {
            FUZZ_CHECK(token.isEmpty() && flag == consume);
            break;
        }
        if (pos == before) {
            // Standing still is allowed only with the end reported.
            FUZZ_CHECK(!flag);
            break;
        }
    }

    // The take-variants cut what they consumed off the front of the text.
    QString rest = s;
    for (int round = 0; round <= n && !rest.isEmpty(); ++round) {
        const QString before = rest;
        QString token;
        if (data[0] & 32)
            TakeToken(rest, token);
        else
            TakeDelimitedToken(rest, consume, delimiters, token);
        FUZZ_CHECK(before.endsWith(rest));
        FUZZ_CHECK(token.size() <= before.size());
        if (rest.size() == before.size())
            break;
    }
    return 0;
}
