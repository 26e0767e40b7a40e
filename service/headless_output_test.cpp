// The service's lines as a reader of its standard output and its log file
// sees them: all of them, in order, the last line last, and a reader who
// does not read holds up no one but the writer.

#include "headless_service.h"
#include "terminal/term_kind.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

// A pipe for the service's standard output; the test decides when it is read.
struct OutputPipe {
    OutputPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd = fds[0];
        out = ::fdopen(fds[1], "w");
    }
    ~OutputPipe() {
        if (out)
            std::fclose(out);
        if (reader.joinable())
            reader.join();
        ::close(readEnd);
    }
    // Reads everything until the write end is closed.
    void startReading() {
        reader = std::thread([this] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;)
                text.append(buffer, n);
        });
    }
    QByteArray readAll() {
        std::fclose(out);
        out = nullptr;
        reader.join();
        return text;
    }
    int capacity() const { return ::fcntl(readEnd, F_GETPIPE_SZ); }

    int readEnd = -1;
    std::FILE* out = nullptr;
    std::thread reader;
    QByteArray text;
};

QString numbered(int i) {
    return QStringLiteral("Line number %1 of the flood.").arg(i, 6, 10, QLatin1Char('0'));
}

// The flood's numbers in the order the lines came, and the last line.
struct Lines {
    QList<int> numbers;
    QByteArray last;
};

Lines linesOf(const QByteArray& text) {
    Lines lines;
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        lines.last = trimmed;
        const qsizetype at = trimmed.indexOf("Line number ");
        if (at >= 0)
            lines.numbers.append(trimmed.mid(at + 12, 6).toInt());
    }
    return lines;
}

QList<int> upTo(int count) {
    QList<int> numbers;
    for (int i = 0; i < count; ++i)
        numbers.append(i);
    return numbers;
}

class HeadlessOutput : public ::testing::Test {
protected:
    THeadlessOptions options() const {
        THeadlessOptions o;
        o.LogFile = logPath;
        o.LogFileMaxLen = std::numeric_limits<std::int32_t>::max();
        return o;
    }
    QByteArray logFile() const {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("brantle.log"));
    OutputPipe pipe;
};

TEST_F(HeadlessOutput, ManyLinesArriveWholeAndInOrderWithTheStopLineLast) {
    constexpr int count = 20000;
    THeadlessService service(options(), pipe.out);
    pipe.startReading();
    for (int i = 0; i < count; ++i)
        service.Controller().AddTerminalLine(numbered(i), i % 3 == 0 ? tkError : tkInfo);
    service.Shutdown();

    const Lines out = linesOf(pipe.readAll());
    EXPECT_EQ(out.numbers, upTo(count));
    EXPECT_TRUE(out.last.endsWith("Service stopped.")) << out.last.constData();
    const Lines log = linesOf(logFile());
    EXPECT_EQ(log.numbers, upTo(count));
    EXPECT_TRUE(log.last.endsWith("Service stopped.")) << log.last.constData();
}

// As log rotation has it, with lines coming all the while: what came before
// the reopening is in the moved file, what came after in the new one.
TEST_F(HeadlessOutput, ReopeningTheLogFileSplitsTheLinesWhereItWasAsked) {
    constexpr int count = 5000;
    THeadlessService service(options(), pipe.out);
    pipe.startReading();
    for (int i = 0; i < count; ++i)
        service.Controller().AddTerminalLine(numbered(i), tkInfo);
    ASSERT_TRUE(QFile::rename(logPath, logPath + QStringLiteral(".1")));
    service.ReopenLogs();
    for (int i = count; i < 2 * count; ++i)
        service.Controller().AddTerminalLine(numbered(i), tkInfo);
    ASSERT_TRUE(QTest::qWaitFor([&] { return logFile().contains("Log files reopened."); }, 10000));
    service.Shutdown();

    QFile moved(logPath + QStringLiteral(".1"));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(linesOf(moved.readAll()).numbers, upTo(count));
    const Lines reopened = linesOf(logFile());
    EXPECT_EQ(reopened.numbers, upTo(2 * count).mid(count));
    EXPECT_TRUE(reopened.last.endsWith("Service stopped.")) << reopened.last.constData();
    const Lines out = linesOf(pipe.readAll());
    EXPECT_EQ(out.numbers, upTo(2 * count));
    EXPECT_TRUE(out.last.endsWith("Service stopped.")) << out.last.constData();
}

// Standard output into a pipe nobody reads for a while: the controller's
// loop goes on turning and the log file keeps up; once the pipe is read,
// every line comes out.
TEST_F(HeadlessOutput, AStandardOutputNobodyReadsHoldsUpNeitherTheLoopNorTheLogFile) {
    THeadlessService service(options(), pipe.out);
    const int capacity = pipe.capacity();
    ASSERT_GT(capacity, 0);
    // Several pipes full, handed in from the event loop as the controller's
    // lines are.
    const int count = 4 * capacity / int(numbered(0).size()) + 1;
    std::atomic<bool> flooded = false;
    QTimer::singleShot(0, [&] {
        for (int i = 0; i < count; ++i)
            service.Controller().AddTerminalLine(numbered(i), tkInfo);
        flooded = true;
    });
    bool turned = false;
    QTimer::singleShot(1, [&] { turned = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return flooded && turned; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return linesOf(logFile()).numbers.size() == count; }, 10000))
        << "the log file waits for standard output";
    EXPECT_EQ(linesOf(logFile()).numbers, upTo(count));

    pipe.startReading();
    service.Shutdown();
    const Lines out = linesOf(pipe.readAll());
    EXPECT_EQ(out.numbers, upTo(count));
    EXPECT_TRUE(out.last.endsWith("Service stopped.")) << out.last.constData();
}

// At fleet scale the frames would flood the journal: standard output gets
// the events unless traffic is asked for; the log file keeps every line.
TEST_F(HeadlessOutput, StandardOutputCarriesTheFramesOnlyWhenTrafficIsAsked) {
    for (const bool traffic : {false, true}) {
        OutputPipe out;
        THeadlessOptions o = options();
        o.Traffic = traffic;
        QFile::remove(logPath);
        THeadlessService service(o, out.out);
        out.startReading();
        // One line of each kind that renders text, numbered by its kind.
        const auto hex = [](int kind) {
            return kind == tkReceivedHex || kind == tkSentHex || kind == tkReceivedBrownHex ||
                   kind == tkSentBrownHex;
        };
        QList<int> all, events;
        for (int kind = 0; kind <= tkStray; ++kind) {
            if (hex(kind))
                continue;
            service.Controller().AddTerminalLine(numbered(kind), kind);
            all.append(kind);
            if (kind == tkInfo || kind == tkError || kind == tkNavy || kind == tkMaroon ||
                kind == tkSky)
                events.append(kind);
        }
        service.Shutdown();

        const Lines shown = linesOf(out.readAll());
        EXPECT_EQ(shown.numbers, traffic ? all : events) << "traffic " << traffic;
        EXPECT_TRUE(shown.last.endsWith("Service stopped.")) << shown.last.constData();
        EXPECT_EQ(linesOf(logFile()).numbers, all) << "traffic " << traffic;
    }
}

} // namespace
