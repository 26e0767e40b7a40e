/*
 * Checks the log against real files in a temporary folder: what Open keeps and adds, that other
 * readers see appended bytes at once, failed opens, and how LimitSize cuts a grown file.
 */
#include "terminal/term_log_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class TermLogFileTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    static QByteArray contents(const QString& file) {
        QFile f(file);
        // A file that cannot be opened reads as "<missing>", so the expected-contents checks fail
        // visibly.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    static void write(const QString& file, const QByteArray& data) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    QTemporaryDir dir;
};

TEST_F(TermLogFileTest, OpeningAppendsTheRunSeparatorAndKeepsOldContent) {
    const QString file = path("log.txt");
    {
        TTermLogFile log;
        ASSERT_TRUE(log.Open(file));
        log.Append("first");
    }
    TTermLogFile log;
    ASSERT_TRUE(log.Open(file));
    log.Append("second");
    EXPECT_EQ(contents(file), QByteArray("\r\n\r\nfirst\r\n\r\nsecond"));
}

TEST_F(TermLogFileTest, OthersCanReadWhatIsWrittenWhileItIsOpen) {
    const QString file = path("shared.txt");
    TTermLogFile log;
    ASSERT_TRUE(log.Open(file));
    // contents() opens a second QFile while the log is still open, so the bytes must already be in
    // the file.
    log.Append("+ ABC<#0D>\r\n");
    EXPECT_EQ(contents(file), QByteArray("\r\n\r\n+ ABC<#0D>\r\n"));
}

TEST_F(TermLogFileTest, UnopenableNameLeavesLoggingOff) {
    TTermLogFile log;
    EXPECT_FALSE(log.Open(dir.path())); // a folder
    EXPECT_FALSE(log.Open(path("missing/sub/log.txt")));
    // This is the reason left by the missing-folder open; an empty name returns before touching
    // the file.
    EXPECT_EQ(log.ErrorString(), QStringLiteral("No such file or directory"));
    EXPECT_FALSE(log.Open(QString()));
    EXPECT_FALSE(log.IsOpen());
    // Append and LimitSize on a closed log return without doing anything.
    log.Append("dropped");
    log.LimitSize(1);
}

TEST_F(TermLogFileTest, GrowingPastTheLimitKeepsTheNewestNinetyPercent) {
    const QString file = path("big.txt");
    TTermLogFile log;
    ASSERT_TRUE(log.Open(file));
    QByteArray history("\r\n\r\n");
    // Distinct bytes everywhere so that a wrong cut shows.
    auto chunk = [](int n, int seed) {
        QByteArray c(n, Qt::Uninitialized);
        for (int i = 0; i < n; ++i)
            c[i] = char('0' + (seed + i) % 75);
        return c;
    };
    // 999996 bytes plus the 4-byte separator make exactly 1,000,000, which is not greater than the
    // limit, so TermLogKeepBytes gives -1.
    const QByteArray a = chunk(999996, 0); // exactly 1,000,000 with the separator
    log.Append(a);
    history += a;
    log.LimitSize(1000000);
    EXPECT_EQ(QFileInfo(file).size(), 1000000) << "at the limit nothing is cut";

    // Now 1,000,007 bytes exceed the limit: (1000000 / 10) * 9 = 900000 newest bytes move to the
    // front.
    const QByteArray b = chunk(7, 11);
    log.Append(b);
    history += b;
    log.LimitSize(1000000);
    EXPECT_EQ(contents(file), history.right(900000));

    // Writing goes on at the new end.
    log.Append("tail");
    EXPECT_EQ(contents(file), history.right(900000) + "tail");
}

TEST_F(TermLogFileTest, LimitBelowTenEmptiesTheFileAtEachOverflow) {
    const QString file = path("tiny.txt");
    TTermLogFile log;
    ASSERT_TRUE(log.Open(file));
    // A 4-byte file is within 9, so it stays; (9 / 10) * 9 = 0 means any overflow keeps nothing.
    log.LimitSize(9);
    EXPECT_EQ(contents(file), QByteArray("\r\n\r\n"));
    log.Append("abcdef");
    log.LimitSize(9);
    EXPECT_EQ(contents(file), QByteArray());
    log.Append("xyz");
    log.LimitSize(9);
    EXPECT_EQ(contents(file), QByteArray("xyz"));
}

} // namespace
