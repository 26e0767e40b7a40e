#pragma once

// Writer of a version block in the standard version-resource layout:
//
//   VS_VERSION_INFO          fixed file info (52 bytes)
//     StringFileInfo
//       <8 hex digits>       one table per translation: language id, code page
//         <name> = <text>    UTF-16 strings, zero-terminated
//     VarFileInfo
//       Translation          pairs of 16-bit language id and code page
//
// Every node is a 16-bit length, a 16-bit value length, a 16-bit type (1 text,
// 0 binary) and a zero-terminated UTF-16 key, after which the value and each
// child start on a 4-byte boundary counted from the start of the block.
//
// Everything is constexpr so the build can put the program's own block into
// the executable as constant data, and tests can build blocks of any shape
// with the same code. Texts are ASCII.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace versionblock {

struct Translation {
    std::uint16_t language = 0;
    std::uint16_t codePage = 0;
};

struct StringItem {
    std::string_view name;
    std::string_view value;
};

struct StringTable {
    Translation translation;
    std::span<const StringItem> items;
};

struct Spec {
    std::array<std::uint16_t, 4> fileVersion{};
    std::array<std::uint16_t, 4> productVersion{};
    std::span<const StringTable> tables;
    // Written as the VarFileInfo table; an empty list leaves VarFileInfo out.
    std::span<const Translation> translations;
};

constexpr std::uint32_t FixedFileInfoSignature = 0xFEEF04BD;

// "1.3.0.7" -> {1, 3, 0, 7}; missing parts are 0.
constexpr std::array<std::uint16_t, 4> ParseVersion(std::string_view text) {
    std::array<std::uint16_t, 4> v{};
    std::size_t part = 0;
    for (char c : text) {
        if (c == '.') {
            if (++part == v.size())
                break;
        } else if (c >= '0' && c <= '9') {
            v[part] = static_cast<std::uint16_t>(v[part] * 10 + (c - '0'));
        }
    }
    return v;
}

namespace detail {

using Bytes = std::vector<std::uint8_t>;

constexpr void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

constexpr void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

constexpr void putText(Bytes& out, std::string_view text) {
    for (char c : text)
        put16(out, static_cast<std::uint8_t>(c));
    put16(out, 0);
}

constexpr void align(Bytes& out) {
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// Writes one node; value(out) writes the value, children(out) the children.
template <class Value, class Children>
constexpr void node(Bytes& out, std::string_view key, std::uint16_t type, std::uint16_t valueLength,
                    Value value, Children children) {
    align(out);
    const std::size_t start = out.size();
    put16(out, 0);
    put16(out, valueLength);
    put16(out, type);
    putText(out, key);
    align(out);
    value(out);
    children(out);
    const std::size_t length = out.size() - start;
    out[start] = static_cast<std::uint8_t>(length & 0xFF);
    out[start + 1] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
}

constexpr std::uint32_t high(const std::array<std::uint16_t, 4>& v) {
    return (std::uint32_t{v[0]} << 16) | v[1];
}
constexpr std::uint32_t low(const std::array<std::uint16_t, 4>& v) {
    return (std::uint32_t{v[2]} << 16) | v[3];
}

constexpr char hexDigit(unsigned v) {
    return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
}

} // namespace detail

constexpr std::vector<std::uint8_t> Build(const Spec& spec) {
    using namespace detail;
    auto none = [](Bytes&) {};
    Bytes out;
    node(
        out, "VS_VERSION_INFO", 0, 52,
        [&](Bytes& o) {
            put32(o, FixedFileInfoSignature);
            put32(o, 0x00010000); // structure version 1.0
            put32(o, high(spec.fileVersion));
            put32(o, low(spec.fileVersion));
            put32(o, high(spec.productVersion));
            put32(o, low(spec.productVersion));
            put32(o, 0x3F); // flags mask
            put32(o, 0);    // flags
            put32(o, 0x4);  // VOS__WINDOWS32
            put32(o, 0x1);  // VFT_APP
            put32(o, 0);    // subtype
            put32(o, 0);    // date, high
            put32(o, 0);    // date, low
        },
        [&](Bytes& o) {
            if (!spec.tables.empty()) {
                node(o, "StringFileInfo", 1, 0, none, [&](Bytes& sfi) {
                    for (const StringTable& table : spec.tables) {
                        char key[9] = {};
                        const std::uint32_t code =
                            (std::uint32_t{table.translation.language} << 16) |
                            table.translation.codePage;
                        for (int i = 0; i < 8; ++i)
                            key[i] = hexDigit((code >> (28 - 4 * i)) & 0xF);
                        node(sfi, std::string_view(key, 8), 1, 0, none, [&](Bytes& t) {
                            for (const StringItem& item : table.items)
                                node(
                                    t, item.name, 1,
                                    static_cast<std::uint16_t>(item.value.size() + 1),
                                    [&](Bytes& v) { putText(v, item.value); }, none);
                        });
                    }
                });
            }
            if (!spec.translations.empty()) {
                node(o, "VarFileInfo", 1, 0, none, [&](Bytes& vfi) {
                    node(
                        vfi, "Translation", 0,
                        static_cast<std::uint16_t>(4 * spec.translations.size()),
                        [&](Bytes& v) {
                            for (const Translation& t : spec.translations) {
                                put16(v, t.language);
                                put16(v, t.codePage);
                            }
                        },
                        none);
                });
            }
        });
    return out;
}

} // namespace versionblock
