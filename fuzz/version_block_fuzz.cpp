// Reads every input as data that may hold a version block, and also builds
// a block from it in the resource layout, to read that back. Besides memory
// safety it checks that what the reader reports has the form its callers
// rely on, that a built block reads back exactly (the first translation's
// code and the strings of its tables), and that a built block with some of
// its bytes overwritten is read without leaving the data.

#include "appinfo/file_version_info.h"
#include "appinfo/version_block.h"
#include "fuzz_check.h"

#include <QHash>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using versionblock::StringItem;
using versionblock::StringTable;
using versionblock::Translation;

// The input taken byte by byte; 0 once it runs out.
class Recipe {
public:
    Recipe(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::uint16_t u16() {
        const std::uint8_t low = byte();
        return static_cast<std::uint16_t>(low | byte() << 8);
    }
    // Printable ASCII, the only texts the writer takes.
    std::string text(std::size_t max) {
        std::string s(byte() % (max + 1), ' ');
        for (char& c : s)
            c = static_cast<char>(0x20 + byte() % 0x5F);
        return s;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// The reader gets the bytes in an allocation of their exact size, so that a
// read past them is an error the sanitizer sees.
bool read(const std::vector<char>& bytes, TVersionBlockContents& contents) {
    const std::unique_ptr<char[]> exact(new char[bytes.size()]);
    if (!bytes.empty())
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    return ReadVersionBlock(QByteArrayView(exact.get(), static_cast<qsizetype>(bytes.size())),
                            contents);
}

bool isCode(const QString& code) {
    if (code.size() != 8)
        return false;
    for (QChar c : code)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    return true;
}

void checkForm(bool found, const TVersionBlockContents& c) {
    if (!found || c.CountryCode.isEmpty()) {
        FUZZ_CHECK(c.CountryCode.isEmpty() && c.Strings.isEmpty());
        return;
    }
    FUZZ_CHECK(isCode(c.CountryCode));
    for (auto it = c.Strings.cbegin(); it != c.Strings.cend(); ++it)
        FUZZ_CHECK(it.key() == it.key().toLower());
}

QString codeOf(Translation t) {
    return QStringLiteral("%1%2")
        .arg(t.language, 4, 16, QChar(u'0'))
        .arg(t.codePage, 4, 16, QChar(u'0'))
        .toUpper();
}

// Writes a block the way the writer lays one out, with what the writer
// itself never varies left to the recipe: whether the string table or the
// translation table comes last, and whether a string's value carries its
// terminator (a value counted without one ends its node).
std::vector<std::uint8_t> writeBlock(const std::vector<Translation>& translations,
                                     const std::vector<StringTable>& tables,
                                     const std::vector<std::vector<bool>>& terminated,
                                     bool translationsFirst) {
    using namespace versionblock::detail;
    auto none = [](Bytes&) {};
    auto varFileInfo = [&](Bytes& o) {
        if (translations.empty())
            return;
        node(o, "VarFileInfo", 1, 0, none, [&](Bytes& vfi) {
            node(
                vfi, "Translation", 0, static_cast<std::uint16_t>(4 * translations.size()),
                [&](Bytes& v) {
                    for (const Translation& t : translations) {
                        put16(v, t.language);
                        put16(v, t.codePage);
                    }
                },
                none);
        });
    };
    auto stringFileInfo = [&](Bytes& o) {
        if (tables.empty())
            return;
        node(o, "StringFileInfo", 1, 0, none, [&](Bytes& sfi) {
            for (std::size_t t = 0; t < tables.size(); ++t) {
                const Translation tr = tables[t].translation;
                const std::uint32_t code = (std::uint32_t{tr.language} << 16) | tr.codePage;
                char key[9] = {};
                for (int i = 0; i < 8; ++i)
                    key[i] = hexDigit((code >> (28 - 4 * i)) & 0xF);
                node(sfi, std::string_view(key, 8), 1, 0, none, [&](Bytes& table) {
                    for (std::size_t i = 0; i < tables[t].items.size(); ++i) {
                        const StringItem& item = tables[t].items[i];
                        const bool ends = terminated[t][i];
                        node(
                            table, item.name, 1,
                            static_cast<std::uint16_t>(item.value.size() + (ends ? 1 : 0)),
                            [&](Bytes& v) {
                                for (char c : item.value)
                                    put16(v, static_cast<std::uint8_t>(c));
                                if (ends)
                                    put16(v, 0);
                            },
                            none);
                    }
                });
            }
        });
    };
    Bytes out;
    node(
        out, "VS_VERSION_INFO", 0, 52,
        [](Bytes& o) {
            put32(o, versionblock::FixedFileInfoSignature);
            for (int i = 0; i < 12; ++i)
                put32(o, 0);
        },
        [&](Bytes& o) {
            if (translationsFirst)
                varFileInfo(o);
            stringFileInfo(o);
            if (!translationsFirst)
                varFileInfo(o);
        });
    return out;
}

void roundTrip(const std::uint8_t* data, std::size_t size) {
    Recipe in(data, size);
    static const char* const KnownNames[] = {"FileVersion", "fileversion", "ProductVersion",
                                             "CompanyName", "Comments",    ""};

    const std::uint8_t shape = in.byte();
    std::vector<Translation> translations(shape % 4);
    for (Translation& t : translations)
        t = {in.u16(), in.u16()};

    // Tables for one of the translations or for a code of their own; the
    // texts are kept here, the items only look at them.
    struct Table {
        Translation translation;
        std::vector<std::string> names;
        std::vector<std::string> values;
    };
    std::vector<Table> tables(in.byte() % 4);
    std::vector<std::vector<bool>> terminated;
    for (Table& t : tables) {
        const std::uint8_t pick = in.byte();
        t.translation = !translations.empty() && pick % 2 != 0
                            ? translations[pick / 2 % translations.size()]
                            : Translation{in.u16(), in.u16()};
        const std::size_t count = in.byte() % 6;
        terminated.emplace_back();
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t k = in.byte();
            t.names.push_back(k % 8 < 6 ? KnownNames[k % 8] : in.text(12));
            t.values.push_back(in.text(24));
            terminated.back().push_back(k < 0xC0);
        }
    }
    std::vector<std::vector<StringItem>> items;
    std::vector<StringTable> specTables;
    for (const Table& t : tables) {
        items.emplace_back();
        for (std::size_t i = 0; i < t.names.size(); ++i)
            items.back().push_back({t.names[i], t.values[i]});
    }
    for (std::size_t t = 0; t < tables.size(); ++t)
        specTables.push_back({tables[t].translation, items[t]});
    const std::vector<std::uint8_t> block =
        writeBlock(translations, specTables, terminated, (shape & 0x80) != 0);

    // At any alignment after a few bytes that cannot hold a block of their
    // own, with nothing after it.
    std::vector<char> bytes(in.byte() % 8, '\x7f');
    bytes.insert(bytes.end(), block.begin(), block.end());

    QString code;
    QHash<QString, QString> strings;
    if (!translations.empty()) {
        code = codeOf(translations.front());
        for (const Table& t : tables) {
            if (codeOf(t.translation) != code)
                continue;
            for (std::size_t i = 0; i < t.names.size(); ++i) {
                const QString name = QString::fromLatin1(t.names[i]).toLower();
                if (!strings.contains(name))
                    strings.insert(name, QString::fromLatin1(t.values[i]));
            }
        }
    }
    TVersionBlockContents contents;
    FUZZ_CHECK(read(bytes, contents));
    FUZZ_CHECK(contents.CountryCode == code);
    FUZZ_CHECK(contents.Strings == strings);

    // The same block with a few bytes overwritten: lengths that claim too
    // much or too little, missing terminators, bad alignment.
    const std::size_t changes = 1 + in.byte() % 4;
    for (std::size_t i = 0; i < changes; ++i) {
        const std::size_t at = in.u16() % bytes.size();
        bytes[at] = static_cast<char>(in.byte());
    }
    TVersionBlockContents changed;
    checkForm(read(bytes, changed), changed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer's own buffer has the input's exact size.
    TVersionBlockContents contents;
    const bool found = ReadVersionBlock(
        QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
        contents);
    checkForm(found, contents);

    roundTrip(data, size);
    return 0;
}
