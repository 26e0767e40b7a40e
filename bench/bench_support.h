#pragma once

// Small helpers the benchmarks that drive many stations share.

#include <QEventLoop>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace benchsupport {

// Resident memory of this process.
inline long ResidentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Raises the soft limit of open files to the hard one; returns the limit now.
inline rlim_t RaiseHandleLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// Runs the event loop until pred holds (checked every 10 ms) or the time is up.
template <class Pred> bool RunUntil(Pred pred, int timeoutMs) {
    if (pred())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (pred())
            loop.quit();
    });
    check.start(10);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return pred();
}

// Starts the load tool (program) playing stations against port, each from a
// loopback address of its own; its errors go to ours. False when it did not
// start.
// storm: every connection is started at once rather than a few at a time.
inline bool StartSpreadLoad(QProcess& load, const QString& program, quint16 port, int stations,
                            bool storm = false) {
    load.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral("--port"), QString::number(port),
                          QStringLiteral("--stations"), QString::number(stations),
                          QStringLiteral("--spread-addresses")};
    if (storm)
        arguments << QStringLiteral("--connecting") << QString::number(stations)
                  << QStringLiteral("--until-first-request") << QStringLiteral("0");
    load.start(program, arguments);
    return load.waitForStarted(5000);
}

} // namespace benchsupport
