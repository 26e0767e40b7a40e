#include "terminal/log/term_rotating_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>

namespace {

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
    QFile old(folder + QStringLiteral("/terminal_2000-01-01_000000_000.log"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();

    TTermRotatingLog log;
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
    EXPECT_FALSE(QFile::exists(old.fileName()));
    for (const QString& f : files) {
        const QByteArray content = readAll({f});
        EXPECT_LE(content.size(), 1000) << f.toStdString();
        EXPECT_TRUE(content.endsWith("\r\n")) << f.toStdString();
    }
    // The four newest files hold the newest lines, unsplit and in order.
    const QByteArray kept = readAll(files);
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
        log.Append(1000 * qint64(i), {}, text.constData(), text.size());
        texts += "E msg<#0D><#0A>" + QByteArray::number(i) + "\r\n";
    }
    log.Stop();
    QByteArray all = readAll(log.Files());
    QByteArray stripped;
    for (const QByteArray& line : all.split('\n')) {
        if (!line.isEmpty())
            stripped += line.mid(24) + '\n';
    }
    EXPECT_EQ(stripped, texts);
    EXPECT_GT(log.Files().size(), 10);
}

TEST(TermRotatingLog, aFolderThatCannotBeWrittenIsReportedOnceAndLoggingStops) {
    QTemporaryDir dir;
    // A plain file where the folder should be: no user, root included, can
    // create a folder below it.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString folder = blocker.fileName() + QStringLiteral("/logs");
    std::mutex m;
    QStringList errors;
    TTermRotatingLog log([&](const QString& e) {
        std::lock_guard lock(m);
        errors << e;
    });
    log.Start({folder, QStringLiteral("terminal"), 1000, 3});
    log.Append(0, {}, "a", 1);
    log.Flush();
    log.Append(0, {}, "b", 1);
    log.Flush();
    EXPECT_TRUE(log.Failed());
    std::lock_guard lock(m);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(folder)) << errors.first().toStdString();
}

} // namespace
