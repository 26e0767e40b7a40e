// HexTextToBytes reads what an operator types into the terminal's hex line,
// so any text must convert without harm. The checks compare it with a plain
// model of the rule (pairs of digits make a byte, a lone digit is a byte of
// its own value, other printable characters pass, blanks and controls go)
// and round-trip it with BytesToHexText.

#include "fuzz_check.h"
#include "utils/lum_utils.h"

#include <cstddef>
#include <cstdint>

namespace {

QByteArray withoutBlanks(QByteArray s) {
    return s.replace(' ', QByteArray());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    const QByteArray bytes = HexTextToBytes(input);
    FUZZ_CHECK(bytes.size() <= input.size());
    FUZZ_CHECK(bytes == ModelHexTextToBytes(input));

    // Any bytes survive the trip through their hex text.
    const QByteArray text = BytesToHexText(input);
    FUZZ_CHECK(text.size() == 3 * input.size());
    FUZZ_CHECK(HexTextToBytes(text) == input);

    // Hex-only text comes back upper-case, a trailing lone digit as 0x0d.
    static constexpr char Digits[] = "0123456789ABCDEFabcdef";
    QByteArray hexOnly;
    for (const char c : input)
        hexOnly += Digits[static_cast<unsigned char>(c) % 22];
    QByteArray expected = hexOnly.toUpper();
    if (expected.size() % 2 == 1)
        expected.insert(expected.size() - 1, '0');
    FUZZ_CHECK(withoutBlanks(BytesToHexText(HexTextToBytes(hexOnly))) == expected);
    return 0;
}
