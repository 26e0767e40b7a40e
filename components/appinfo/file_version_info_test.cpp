/*
 * Tests TFileVersionInfo and ReadVersionBlock against version blocks built with
 * versionblock::Build or node by node, and checks Build's byte layout. VersionFileTest writes each
 * block into a file in a temporary folder and passes that path to setExecutableFile. A new
 * TFileVersionInfo first reads the test program itself, so its strings are already set before each
 * case. The failing cases therefore show that a failed read clears those strings rather than
 * keeping them.
 */
#include "appinfo/file_version_info.h"
#include "appinfo/form_placement_store.h"
#include "appinfo/version_block.h"
#include "test_messages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using versionblock::StringItem;
using versionblock::StringTable;
using versionblock::Translation;

// Copies the builder's bytes as they are into a QByteArray, so they can be joined with prefixes
// and tails.
QByteArray toBytes(const std::vector<std::uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

class VersionFileTest : public ::testing::Test {
protected:
    // A file holding prefix, then the block, then a tail, like a block among
    // an executable's data.
    QString write(const QString& name, const QByteArray& bytes) {
        // The file goes into the temporary folder and its path is returned even when opening
        // fails; the EXPECT reports that failure without stopping the test.
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    QTemporaryDir dir;
};

// Depends on the test program's own version block: a default-constructed info reads
// QCoreApplication::applicationFilePath, and these values are what that block must hold.
TEST_F(VersionFileTest, OwnExecutableCarriesTheProgramBlock) {
    TFileVersionInfo info;
    EXPECT_EQ(info.ExecutableFile(), QCoreApplication::applicationFilePath());
    EXPECT_EQ(info.CountryCode(), QStringLiteral("040504E2"));
    EXPECT_EQ(info.FileVersion(), QStringLiteral("1.3.0.7"));
    EXPECT_EQ(info.ProductVersion(), QStringLiteral("1.0.0.0"));
    EXPECT_EQ(info.ProductName(), QStringLiteral("Brantle"));
}

TEST_F(VersionFileTest, FirstTranslationChoosesTheTableWhereverItStands) {
    const StringItem english[] = {{"FileVersion", "9.9"}, {"LegalTrademarks", "TM"}};
    const StringItem czech[] = {{"FileVersion", "1.3"}, {"CompanyName", "Lum"}};
    // The tables are listed in the opposite order to the translations, so a reader that took the
    // first table would get the wrong strings.
    const StringTable tables[] = {{{0x0405, 0x04E2}, czech}, {{0x0409, 0x04B0}, english}};
    // The first translation names the table with FileVersion "9.9"; the reader must look that
    // table up by its code and not by its position.
    const Translation translations[] = {{0x0409, 0x04B0}, {0x0405, 0x04E2}};
    const QByteArray block =
        toBytes(versionblock::Build({{1, 2, 3, 4}, {1, 0, 0, 0}, tables, translations}));

    // Odd offsets: alignment inside the block counts from its own start.
    for (const QByteArray& prefix : {QByteArray(),
                                     QByteArray("\x7f"
                                                "ELF junk",
                                                9),
                                     QByteArray(1001, 'x')}) {
        // The prefixes are 0, 9 and 1001 bytes long, so the block starts both on and off a 4-byte
        // boundary. Padding inside the block must be counted from the block's own start, not from
        // the start of the file.
        TFileVersionInfo info;
        info.setExecutableFile(
            write(QStringLiteral("two.bin"), prefix + block + QByteArray(37, '\0')));
        EXPECT_EQ(info.CountryCode(), QStringLiteral("040904B0")) << prefix.size();
        EXPECT_EQ(info.FileVersion(), QStringLiteral("9.9"));
        EXPECT_EQ(info.LegalTradeMarks(), QStringLiteral("TM"))
            << "names match without regard to case";
        // CompanyName exists only in the table of the second translation, so it staying empty
        // shows that only the first translation's table is read.
        EXPECT_EQ(info.CompanyName(), QString()) << "the second translation's strings are not read";
    }
}

TEST_F(VersionFileTest, FilesWithoutAUsableBlockClearEverything) {
    const StringItem strings[] = {{"FileVersion", "5.5"}};
    const StringTable tables[] = {{{0x0405, 0x04E2}, strings}};
    const QByteArray noTranslation = toBytes(versionblock::Build({{5, 5, 0, 0}, {}, tables, {}}));
    const Translation translations[] = {{0x0405, 0x04E2}};
    QByteArray truncated = toBytes(versionblock::Build({{5, 5, 0, 0}, {}, tables, translations}));
    // Dropping the last 40 bytes leaves a header whose length points past the end of the data.
    truncated.chop(40);
    QByteArray badSignature =
        toBytes(versionblock::Build({{5, 5, 0, 0}, {}, tables, translations}));
    // Offset 40 is where the fixed info starts, as VersionBlockLayout shows (6 header bytes plus
    // the key, padded to 40).
    badSignature[40] = 0; // first byte of the fixed info's signature

    struct Case {
        const char* what;
        QString path;
    } cases[] = {
        {"no block", write(QStringLiteral("plain.bin"), QByteArray(4096, 'a'))},
        {"no translation table", write(QStringLiteral("nt.bin"), noTranslation)},
        {"cut short", write(QStringLiteral("cut.bin"), truncated)},
        {"bad signature", write(QStringLiteral("sig.bin"), badSignature)},
        {"missing file", dir.filePath(QStringLiteral("missing.exe"))},
        {"unreadable (a folder)", dir.path()},
        {"empty name", QString()},
    };
    // The missing file and the folder cannot be opened at all.
    const testsupport::ExpectedMessage unreadable(
        QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot read the version block of ")));
    for (const Case& c : cases) {
        TFileVersionInfo info;
        // Each info starts with the program's own strings; only because they are not empty does
        // the check below prove that the read cleared them.
        ASSERT_EQ(info.FileVersion(), QStringLiteral("1.3.0.7"));
        info.setExecutableFile(c.path);
        EXPECT_EQ(info.ExecutableFile(), c.path);
        for (const char* p : {"CountryCode", "CompanyName", "FileDescription", "FileVersion",
                              "InternalName", "LegalCopyright", "LegalTradeMarks",
                              "OriginalFilename", "ProductName", "ProductVersion", "Comments"})
            EXPECT_EQ(info.property(p).toString(), QString()) << c.what << ": " << p;
    }
}

TEST_F(VersionFileTest, AssigningAStringChangesOnlyThatStringUntilTheNextReading) {
    TFileVersionInfo info;
    // A setter writes only its own slot in m_values, so the other strings and the country code
    // keep what the last read gave them.
    info.setFileVersion(QStringLiteral("2.0"));
    EXPECT_EQ(info.FileVersion(), QStringLiteral("2.0"));
    EXPECT_EQ(info.ProductVersion(), QStringLiteral("1.0.0.0"));
    EXPECT_EQ(info.CountryCode(), QStringLiteral("040504E2"));
    // Setting the same path again reads the file again and overwrites the value that was assigned
    // by hand.
    info.setExecutableFile(info.ExecutableFile());
    EXPECT_EQ(info.FileVersion(), QStringLiteral("1.3.0.7"));
}

TEST(VersionBlockReader, StaysInsideTheDataWhenTheLastStringHasNoTerminator) {
    // The string table comes last and its last value, "1.3", is not
    // terminated: its text runs to the very end of the data. Readers that
    // look one character past a counted value must stop at that end.
    using namespace versionblock::detail;
    auto none = [](Bytes&) {};
    Bytes out;
    // node is given a key, a type, a value length and two writers, one for the value and one for
    // the children; here the type is 0 and the value is 52 bytes long.
    node(
        out, "VS_VERSION_INFO", 0, 52,
        [](Bytes& o) {
            put32(o, versionblock::FixedFileInfoSignature);
            // The signature and twelve zero words give 4 + 48 = 52 bytes, which matches the value
            // length given above.
            for (int i = 0; i < 12; ++i)
                put32(o, 0);
        },
        [&](Bytes& o) {
            node(o, "VarFileInfo", 1, 0, none, [&](Bytes& v) {
                node(
                    v, "Translation", 0, 4,
                    [](Bytes& t) {
                        put16(t, 0x0405);
                        put16(t, 0x04E2);
                    },
                    none);
            });
            node(o, "StringFileInfo", 1, 0, none, [&](Bytes& sfi) {
                node(sfi, "040504E2", 1, 0, none, [&](Bytes& table) {
                    // The value length 3 counts characters; the three characters are written with
                    // no terminator after them.
                    node(
                        table, "FileVersion", 1, 3,
                        [](Bytes& v) {
                            for (char c : {'1', '.', '3'})
                                put16(v, static_cast<std::uint8_t>(c));
                        },
                        none);
                });
            });
        });
    const QByteArray block = toBytes(out);
    ASSERT_EQ(block.right(6), QByteArray("1\0.\0003\0", 6)) << "the value ends the block";

    // What lies after the block in memory must not become part of the value.
    const QByteArray memory = block + QByteArray("Z\0Z\0", 4);
    TVersionBlockContents contents;
    // The view ends where the block ends, so the "Z" characters after it are outside the data. A
    // reader that looks one character past "1.3" would pick them up, or read outside the view.
    ASSERT_TRUE(ReadVersionBlock(QByteArrayView(memory).first(block.size()), contents));
    EXPECT_EQ(contents.CountryCode, QStringLiteral("040504E2"));
    EXPECT_EQ(contents.Strings.value(QStringLiteral("fileversion")), QStringLiteral("1.3"));
}

TEST(VersionBlockLayout, NodesFollowTheResourceFormat) {
    const StringItem strings[] = {{"FileVersion", "1.3.0.7"}};
    const StringTable tables[] = {{{0x0405, 0x04E2}, strings}};
    const Translation translations[] = {{0x0405, 0x04E2}};
    const QByteArray b =
        toBytes(versionblock::Build({{1, 3, 0, 7}, {1, 0, 0, 0}, tables, translations}));
    // Reads a little-endian 16-bit word at a byte offset; u32 joins two of these, with the low
    // word first.
    auto u16 = [&](qsizetype at) { return quint16(quint8(b[at]) | quint8(b[at + 1]) << 8); };
    auto u32 = [&](qsizetype at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    // The first node header holds the total length, the value length (52, the size of the fixed
    // info) and the type (0).
    EXPECT_EQ(u16(0), b.size());
    EXPECT_EQ(u16(2), 52);
    EXPECT_EQ(u16(4), 0);
    // 6 header bytes + 16 UTF-16 characters of the key = 38, aligned to 40.
    EXPECT_EQ(u32(40), 0xFEEF04BDu);
    // Build was given file version {1,3,0,7}, so the high word is 1 and 3 and the low word is 0
    // and 7. The product version {1,0,0,0} follows at 56 and 60.
    EXPECT_EQ(u32(48), 0x00010003u);
    EXPECT_EQ(u32(52), 0x00000007u);
    EXPECT_EQ(u32(56), 0x00010000u);
    EXPECT_EQ(u32(60), 0x00000000u);
    // StringFileInfo right after the fixed info (40 + 52), VarFileInfo after
    // it on the next 4-byte boundary, holding the translation.
    EXPECT_EQ(u16(96), 1);
    EXPECT_EQ(b.mid(98, 28), QByteArray("S\0t\0r\0i\0n\0g\0F\0i\0l\0e\0I\0n\0f\0o\0", 28));
    // Rounds the end of StringFileInfo up to a multiple of 4. For example, a length of 150 ends at
    // 242, so VarFileInfo starts at 244.
    const qsizetype var = (92 + u16(92) + 3) / 4 * 4;
    EXPECT_EQ(b.mid(var + 6, 22), QByteArray("V\0a\0r\0F\0i\0l\0e\0I\0n\0f\0o\0", 22));
    // VarFileInfo is the last node: it ends exactly at the end of the block, and its last four
    // bytes are the translation pair, low byte first.
    EXPECT_EQ(var + u16(var), b.size());
    EXPECT_EQ(b.right(4), QByteArray("\x05\x04\xE2\x04", 4));
}

} // namespace
