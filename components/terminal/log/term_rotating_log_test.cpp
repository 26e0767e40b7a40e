/*
 * Exercises TTermRotatingLog against real files in temporary folders. The tests cover rotation at
 * the size limit with whole lines and pruning, no loss when the files suffice, a single report
 * when the folder cannot be created, and Reopen both continuing a file by name and recovering a
 * failed folder. Each test reads the files back and compares them with lines built here in the
 * same format.
 */
#include "terminal/log/term_rotating_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>

namespace {

// Concatenates the files in the order given; for Files() that is oldest first.
QByteArray readAll(const QStringList& files) {
    QByteArray all;
    for (const QString& f : files) {
        QFile file(f);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << f.toStdString();
        all += file.readAll();
    }
    return all;
}

TEST(TermRotatingLog, rotatesAtTheSizeLimitKeepingWholeLinesAndTheNewestFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("logs/sub"));
    // A file from an earlier run counts towards the limit and goes first.
    QDir().mkpath(folder);
    // The name matches the log's pattern and sorts before any file created now, so pruning must
    // remove it first.
    QFile old(folder + QStringLiteral("/terminal_2000-01-01_000000_000.log"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();

    TTermRotatingLog log;
    // The lines here stay under 100 bytes each, yet 400 of them far exceed four 1000-byte files,
    // so rotation and pruning both happen.
    log.Start({folder, QStringLiteral("terminal"), 1000, 4});
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    QByteArray expected;
    TTermTimestamper clock;
    for (int i = 0; i < 400; ++i) {
        const QByteArray text = "+ line " + QByteArray::number(i) + " " + QByteArray(i % 37, 'x');
        const QString station = i % 2 ? QStringLiteral("10.0.0.5:4001") : QString();
        log.Append(t0 + i, station, text.constData(), text.size());
        QByteArray line = clock.Format(t0 + i) + ' ';
        if (!station.isEmpty())
            line += station.toLatin1() + ' ';
        expected += line + text + "\r\n";
    }
    log.Flush();
    const QStringList files = log.Files();
    ASSERT_EQ(files.size(), 4);
    // The earlier run's file was the oldest, so it was the first one pruned.
    EXPECT_FALSE(QFile::exists(old.fileName()));
    for (const QString& f : files) {
        const QByteArray content = readAll({f});
        EXPECT_LE(content.size(), 1000) << f.toStdString();
        EXPECT_TRUE(content.endsWith("\r\n")) << f.toStdString();
    }
    // The four newest files hold the newest lines, unsplit and in order.
    const QByteArray kept = readAll(files);
    // Only the tail survives. The kept bytes must be the end of everything appended, and the cut
    // must fall just after a line end.
    EXPECT_TRUE(expected.endsWith(kept));
    const qsizetype cut = expected.size() - kept.size();
    EXPECT_TRUE(cut == 0 || expected.at(cut - 1) == '\n');
}

TEST(TermRotatingLog, keepsEveryLineWhenTheFilesSuffice) {
    QTemporaryDir dir;
    TTermRotatingLog log;
    log.Start({dir.path(), QStringLiteral("t"), 4096, 100});
    QByteArray texts;
    for (int i = 0; i < 2000; ++i) {
        // CR and LF inside a message never break its line.
        const QByteArray text = "E msg\r\n" + QByteArray::number(i);
        // The text holds CR LF, which the log must escape so that each entry stays on one line.
        log.Append(1000 * qint64(i), {}, text.constData(), text.size());
        texts += "E msg<#0D><#0A>" + QByteArray::number(i) + "\r\n";
    }
    // Stop rather than Flush: stopping must still write everything queued.
    log.Stop();
    QByteArray all = readAll(log.Files());
    QByteArray stripped;
    for (const QByteArray& line : all.split('\n')) {
        if (!line.isEmpty())
            stripped += line.mid(24) + '\n';
    }
    EXPECT_EQ(stripped, texts);
    // 2000 lines of about 45 bytes fill more than ten 4096-byte files, and none are pruned since
    // 100 are allowed.
    EXPECT_GT(log.Files().size(), 10);
}

TEST(TermRotatingLog, aFolderThatCannotBeWrittenIsReportedOnceAndLoggingStops) {
    QTemporaryDir dir;
    // A plain file where the folder should be: no user, root included, can
    // create a folder below it.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A path below a plain file, so creating the folder fails.
    const QString folder = blocker.fileName() + QStringLiteral("/logs");
    std::mutex m;
    QStringList errors;
    TTermRotatingLog log([&](const QString& e) {
        std::lock_guard lock(m);
        errors << e;
    });
    log.Start({folder, QStringLiteral("terminal"), 1000, 3});
    log.Append(0, {}, "a", 1);
    // Flush returns although nothing was written, because the writer publishes its count either
    // way.
    log.Flush();
    log.Append(0, {}, "b", 1);
    log.Flush();
    EXPECT_TRUE(log.Failed());
    std::lock_guard lock(m);
    // Two appends and two flushes still give one message: only the first failure is reported.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(folder)) << errors.first().toStdString();
}

TEST(TermRotatingLog, reopeningContinuesTheFileByNameOrStartsANewOneWhenItWasMoved) {
    // Runs the same steps twice, with the first file left in place and with it renamed away
    // between the two appends.
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "left in place");
        QTemporaryDir dir;
        TTermRotatingLog log;
        log.Start({dir.path(), QStringLiteral("t"), 4096, 10});
        log.Append(0, {}, "before", 6);
        log.Flush();
        ASSERT_EQ(log.Files().size(), 1);
        const QString first = log.Files().first();
        const QString rotated = dir.filePath(QStringLiteral("rotated.log.1"));
        if (moved) {
            ASSERT_TRUE(QFile::rename(first, rotated));
        }
        log.Reopen();
        log.Append(0, {}, "after", 5);
        log.Flush();
        const QStringList files = log.Files();
        ASSERT_EQ(files.size(), 1);
        // Left in place, the reopened file is the same one and holds both lines. Moved, a new file
        // holds only the later line, and the renamed file receives nothing more.
        EXPECT_EQ(files.first() == first, !moved);
        const QByteArray now = readAll(files);
        EXPECT_TRUE(now.contains("after")) << now.constData();
        EXPECT_EQ(now.contains("before"), !moved) << now.constData();
        if (moved) {
            EXPECT_FALSE(readAll({rotated}).contains("after"));
        }
    }
}

TEST(TermRotatingLog, reopeningTriesAFolderThatFailedAgain) {
    QTemporaryDir dir;
    // A plain file takes the folder's name, so the first open fails. Removing it later lets the
    // folder be created.
    QFile blocker(dir.filePath(QStringLiteral("logs")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    std::mutex m;
    int errors = 0;
    TTermRotatingLog log([&](const QString&) {
        std::lock_guard lock(m);
        ++errors;
    });
    log.Start({blocker.fileName(), QStringLiteral("t"), 4096, 10});
    log.Append(0, {}, "lost", 4);
    log.Flush();
    ASSERT_TRUE(log.Failed());
    ASSERT_TRUE(blocker.remove());
    log.Reopen();
    // Flush waits until the reopen asked before it is done, so Failed reflects the reopen's
    // outcome.
    log.Flush();
    EXPECT_FALSE(log.Failed());
    log.Append(0, {}, "kept", 4);
    log.Flush();
    const QByteArray all = readAll(log.Files());
    EXPECT_TRUE(all.contains("kept")) << all.constData();
    // The line appended while the log had failed was discarded and is not written later.
    EXPECT_FALSE(all.contains("lost"));
    std::lock_guard lock(m);
    EXPECT_EQ(errors, 1);
}

} // namespace
