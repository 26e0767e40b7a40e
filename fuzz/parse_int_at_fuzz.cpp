// ParseIntAt reads the numbers of a connection settings text (ports, sizes).
// Every start position of the text is tried and the result compared with a
// model of the rule: an optional leading '-', then decimal digits until a
// non-digit or until the value passes 1000000, the digit that passes it being
// counted but not consumed.
//
// The first input byte chooses the variant: bit 0 advance, bit 1 read the rest
// as UTF-16 (so digits of other scripts appear), else as Latin-1.

#include "fuzz_check.h"
#include "utils/lum_utils.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr int Default = 0x7FFF0000; // outside every parsed value

struct Parsed {
    int value;
    int pos;
};

Parsed modelParse(int pos, const QString& s) {
    const int n = static_cast<int>(s.size());
    int i = pos;
    const bool negative = i < n && s[i] == u'-';
    if (negative)
        ++i;
    long long value = 0;
    bool any = false;
    while (i < n && s[i] >= u'0' && s[i] <= u'9') {
        value = value * 10 + (s[i].unicode() - u'0');
        any = true;
        if (value > 1000000)
            break;
        ++i;
    }
    if (!any)
        return {Default, pos};
    return {static_cast<int>(negative ? -value : value), i};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool advance = data[0] & 1;
    const QString s = DecodeFuzzText(data + 1, size - 1, data[0] & 2);
    const int n = static_cast<int>(s.size());

    for (int start = 0; start <= n; ++start) {
        int pos = start;
        const int value = ParseIntAt(pos, s, Default, advance);
        const Parsed model = modelParse(start, s);
        FUZZ_CHECK(value == model.value);
        FUZZ_CHECK(pos == (advance ? model.pos : start));
        FUZZ_CHECK(pos >= start && pos <= n);
        FUZZ_CHECK(value == Default || (value >= -10000009 && value <= 10000009));
    }

    // A position outside the text has no next character.
    for (const int outside : {-1, n + 1}) {
        int pos = outside;
        FUZZ_CHECK(ParseIntAt(pos, s, Default, advance) == Default);
        FUZZ_CHECK(pos == outside);
    }
    return 0;
}
