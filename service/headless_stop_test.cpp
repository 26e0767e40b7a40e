// SIGTERM ends the service within five seconds with code 0, whatever it is
// waiting for: a broker that refuses or never answers, or its own output
// that nobody takes.

#include "headless_test_support.h"
#include "hanging_listener.h"

#include <QElapsedTimer>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace {

using headlesstest::Headless;

TEST_F(Headless, SigtermEndsTheServiceWithinFiveSecondsWithCode0) {
    // A broker address where connecting hangs, with no packet leaving the machine.
    const testsupport::HangingListener blackhole;
    ASSERT_NE(blackhole.port(), 0);
    // The service's log file is a pipe that it fills and nobody empties.
    const QString fifo = dir.filePath(QStringLiteral("stuck.log"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int fifoFd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifoFd, 0);
    auto fillFifo = [fifoFd] {
        const QByteArray block(4096, 'x');
        while (::write(fifoFd, block.constData(), std::size_t(block.size())) > 0) {
        }
        return errno == EAGAIN;
    };

    struct Case {
        const char* name;
        QStringList args;
        // Whether the stop can finish its work (the last line written) or
        // is cut off when its time is up.
        bool finishes;
    };
    const QStringList quiet{QStringLiteral("--no-history"), QStringLiteral("--log-folder"),
                            QStringLiteral("none")};
    const Case cases[] = {
        {"broker refuses",
         quiet + QStringList{QStringLiteral("--mqtt"),
                             QStringLiteral("mqtt://127.0.0.1:%1").arg(testsupport::FreePort())},
         true},
        {"broker never answers",
         quiet + QStringList{QStringLiteral("--mqtt"),
                             QStringLiteral("mqtt://127.0.0.1:%1").arg(blackhole.port())},
         true},
        {"log file blocks", quiet + QStringList{QStringLiteral("--log"), fifo}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        err.clear();
        ASSERT_NO_FATAL_FAILURE(start(c.args));
        if (c.finishes) {
            // The bridge is at its first attempt.
            QTest::qWait(300);
        } else {
            ASSERT_TRUE(fillFifo());
        }
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(stop(5000)) << "still running after 5 s";
        EXPECT_LE(clock.elapsed(), 5000);
        EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.exitCode(), 0) << err.constData();
        if (c.finishes)
            EXPECT_TRUE(out.endsWith("Service stopped.\n"))
                << "the stop was cut off: " << out.constData() << err.constData();
        else
            EXPECT_TRUE(err.contains("the stop did not finish in time")) << err.constData();
    }
    ::close(fifoFd);
}

} // namespace
