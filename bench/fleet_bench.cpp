// Fleet mode with many stations played by brantle-load in a second process,
// the controller's thread on the epoll dispatcher and on Qt's, side by side
// with a bare epoll loop.
//
// 1. The controller (fleet mode, 2-minute delay so that nothing repeats on
//    its own): the stations connect and get their first actualization; then
//    every station is actualized at once (InGet and OutGet each, through the
//    station's own cycle) and the time until the last OutGet has finished
//    is taken, best and median of a few rounds, with the CPU time the
//    process used in each.
// 2. A bare epoll loop doing the same exchange with the same load tool:
//    InGet to every connection, OutGet to each as its reply comes, done when
//    the last OutGet reply is in.
// 3. Resident memory of the process per connected station (the kernel's
//    socket buffers are not part of it), measured from listening to all
//    stations actualized once.
// 4. CPU time the process uses while all stations are idle between
//    actualizations, over a few seconds.
// 5. Every station leaves at once (the load tool ends): the time until the
//    controller has let go of the last one.
//
// Each dispatcher's controller runs in a process of its own (this program
// started again with --variant), so that neither inherits the other's heap
// and the memory figures compare.
//
//   fleet_bench [stations=10000] [rounds=5] [idle seconds=10]

#include "bench_support.h"
#include "controller/station_controller.h"
#include "eventloop/epoll_dispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QStringList>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using benchsupport::RaiseHandleLimit;
using benchsupport::ResidentKiB;
using benchsupport::RunUntil;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void StartLoad(QProcess& load, int port, int stations, bool paced) {
    // Its progress lines would wake this process's event loop every second.
    load.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    load.setStandardOutputFile(QProcess::nullDevice());
    load.start(QStringLiteral(BRANTLE_LOAD),
               {QStringLiteral("--port"), QString::number(port), QStringLiteral("--stations"),
                QString::number(stations), QStringLiteral("--connecting"), QStringLiteral("4"),
                QStringLiteral("--until-first-request"), QString::number(paced)});
    if (!load.waitForStarted()) {
        std::fprintf(stderr, "cannot start %s\n", BRANTLE_LOAD);
        std::exit(1);
    }
}

void StopLoad(QProcess& load) {
    load.terminate();
    load.waitForFinished(10000);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct ControllerFigures {
    std::vector<double> roundMs;
    // CPU time of this process (user and system) in each round: on a
    // shared machine a steadier figure than the time on the clock.
    std::vector<double> roundCpuMs;
    double kibPerStation = 0;
    double idleCpuPercent = 0;
    double allLeaveMs = 0;
    int failed = 0;
};

ControllerFigures MeasureController(int stations, int rounds, int idleSeconds) {
    ControllerFigures out;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const long before = ResidentKiB();
    TStationControllerSettings settings;
    settings.ServerPort = 0;
    settings.Fleet = true;
    TStationController controller(settings);
    controller.SetDelayIndex(int(TStationController::ActualizationDelays.size()) - 1);
    int outGetsDone = 0;
    QObject::connect(&controller, &TStationController::commandResult,
                     [&](const TCommandResult& result) {
                         if (!result.ok)
                             ++out.failed;
                         if (result.request.action == TCommandAction::ReadOutputs)
                             ++outGetsDone;
                     });
    if (!controller.Start()) {
        std::fprintf(stderr, "controller cannot listen\n");
        std::exit(1);
    }
    QProcess load;
    // The component listens with a short backlog: connect as fast as it
    // takes the stations, which in fleet mode ask at once.
    StartLoad(load, controller.Tcp()->ServerPort(), stations, true);
    if (!RunUntil([&] { return controller.StationCount() == stations && outGetsDone >= stations; },
                  300000)) {
        std::fprintf(stderr, "only %d stations connected, %d actualized\n",
                     controller.StationCount(), outGetsDone);
        std::exit(1);
    }
    std::fprintf(stderr, "controller: %d stations connected and actualized\n", stations);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    out.kibPerStation = double(ResidentKiB() - before) / stations;

    for (int r = 0; r < rounds; ++r) {
        outGetsDone = 0;
        const auto start = Clock::now();
        const double cpuStart = CpuSeconds();
        for (TStationLink* link : controller.Stations())
            controller.Actualize(link);
        if (!RunUntil([&] { return outGetsDone >= stations; }, 120000)) {
            std::fprintf(stderr, "round %d: only %d of %d actualized\n", r, outGetsDone, stations);
            std::exit(1);
        }
        out.roundMs.push_back(Ms(Clock::now() - start));
        out.roundCpuMs.push_back((CpuSeconds() - cpuStart) * 1000.0);
    }

    const double cpu0 = CpuSeconds();
    const auto wall0 = Clock::now();
    {
        QEventLoop idle;
        QTimer::singleShot(idleSeconds * 1000, &idle, &QEventLoop::quit);
        idle.exec();
    }
    out.idleCpuPercent = 100.0 * (CpuSeconds() - cpu0) / (Ms(Clock::now() - wall0) / 1000.0);

    // Every station leaves at once (the load tool ends): until the
    // controller has let go of the last one.
    const auto leaving = Clock::now();
    load.terminate();
    if (!RunUntil([&] { return controller.StationCount() == 0; }, 120000)) {
        std::fprintf(stderr, "%d stations still listed after all left\n",
                     controller.StationCount());
        std::exit(1);
    }
    out.allLeaveMs = Ms(Clock::now() - leaving);
    load.waitForFinished(10000);
    controller.Stop();
    return out;
}

// The same exchange without any framework: one epoll loop, fixed requests,
// a reply is complete at its ETX.
std::vector<double> MeasureBare(int stations, int rounds) {
    static const char inGet[] = "\x02"
                                "014404X000047\x03";
    static const char outGet[] = "\x02"
                                 "014404Y000048\x03";
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        std::perror("bare listen");
        std::exit(1);
    }
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const int epoll = ::epoll_create1(0);
    epoll_event le{};
    le.events = EPOLLIN;
    le.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &le);

    QProcess load;
    StartLoad(load, ntohs(a.sin_port), stations, false);
    std::vector<int> fds;
    std::vector<int> state(65536, 0);
    std::vector<epoll_event> events(1024);
    char buffer[4096];
    int done = 0;
    // Serves readable connections: each reply moves its station one step.
    auto serve = [&](int timeoutMs) {
        const int n = ::epoll_wait(epoll, events.data(), int(events.size()), timeoutMs);
        for (int i = 0; i < n; ++i) {
            const int fd = events[std::size_t(i)].data.fd;
            if (fd == listener) {
                int c;
                while ((c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = c;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c, &e);
                    fds.push_back(c);
                }
                continue;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            for (ssize_t k = 0; k < got; ++k) {
                if (buffer[k] != '\x03')
                    continue;
                if (state[std::size_t(fd)] == 1) {
                    ::send(fd, outGet, sizeof outGet - 1, MSG_NOSIGNAL);
                    state[std::size_t(fd)] = 2;
                } else if (state[std::size_t(fd)] == 2) {
                    state[std::size_t(fd)] = 0;
                    ++done;
                }
            }
        }
    };
    while (int(fds.size()) < stations)
        serve(100);
    std::fprintf(stderr, "bare loop: %d stations connected\n", stations);
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        done = 0;
        const auto start = Clock::now();
        for (int fd : fds) {
            ::send(fd, inGet, sizeof inGet - 1, MSG_NOSIGNAL);
            state[std::size_t(fd)] = 1;
        }
        while (done < stations)
            serve(1000);
        times.push_back(Ms(Clock::now() - start));
    }
    for (int fd : fds)
        ::close(fd);
    ::close(listener);
    ::close(epoll);
    StopLoad(load);
    return times;
}

} // namespace

namespace {

// One variant in a process of its own: prints its figures on one line.
int RunVariant(int stations, int rounds, int idleSeconds) {
    const ControllerFigures c = MeasureController(stations, rounds, idleSeconds);
    std::printf("RESULT %.3f %.3f %d %.3f", c.kibPerStation, c.idleCpuPercent, c.failed,
                c.allLeaveMs);
    for (std::size_t k = 0; k < c.roundMs.size(); ++k)
        std::printf(" %.3f %.3f", c.roundMs[k], c.roundCpuMs[k]);
    std::printf("\n");
    return 0;
}

ControllerFigures RunInChild(const char* variant, int stations, int rounds, int idleSeconds) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{QStringLiteral("--variant"), QString::fromLatin1(variant),
                     QString::number(stations), QString::number(rounds),
                     QString::number(idleSeconds)};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (std::strcmp(variant, "qt") == 0)
        env.insert(QStringLiteral("QT_NO_EPOLL_DISPATCHER"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("QT_NO_EPOLL_DISPATCHER"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
        std::fprintf(stderr, "the %s variant failed\n", variant);
        std::exit(1);
    }
    ControllerFigures out;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        const QList<QByteArray> f = line.mid(7).split(' ');
        out.kibPerStation = f.value(0).toDouble();
        out.idleCpuPercent = f.value(1).toDouble();
        out.failed = f.value(2).toInt();
        out.allLeaveMs = f.value(3).toDouble();
        for (qsizetype k = 4; k + 1 < f.size(); k += 2) {
            out.roundMs.push_back(f[k].toDouble());
            out.roundCpuMs.push_back(f[k + 1].toDouble());
        }
    }
    if (out.roundMs.empty()) {
        std::fprintf(stderr, "the %s variant gave no figures\n", variant);
        std::exit(1);
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    RaiseHandleLimit();
    if (argc > 2 && std::strcmp(argv[1], "--variant") == 0) {
        // The controller's thread is the main thread here, as in the service.
        if (std::strcmp(argv[2], "epoll") == 0)
            QCoreApplication::setEventDispatcher(new eventloop::EpollEventDispatcher);
        QCoreApplication app(argc, argv);
        return RunVariant(argc > 3 ? std::atoi(argv[3]) : 10000, argc > 4 ? std::atoi(argv[4]) : 5,
                          argc > 5 ? std::atoi(argv[5]) : 10);
    }
    QCoreApplication app(argc, argv);
    const int stations = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 10;

    const ControllerFigures e = RunInChild("epoll", stations, rounds, idleSeconds);
    const ControllerFigures q = RunInChild("qt", stations, rounds, idleSeconds);
    const std::vector<double> bare = MeasureBare(stations, rounds);

    const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf(
        "stations                              %d (played by brantle-load, second process)\n",
        stations);
    std::printf("one actualization of every station    epoll disp.  Qt's disp.   bare epoll  "
                "epoll/bare  Qt/bare\n");
    std::printf("  best of %-2d                        %9.1f ms %9.1f ms %9.1f ms %9.2f %9.2f\n",
                rounds, best(e.roundMs), best(q.roundMs), best(bare),
                best(e.roundMs) / best(bare), best(q.roundMs) / best(bare));
    std::printf("  median                            %9.1f ms %9.1f ms %9.1f ms %9.2f %9.2f\n",
                Median(e.roundMs), Median(q.roundMs), Median(bare),
                Median(e.roundMs) / Median(bare), Median(q.roundMs) / Median(bare));
    std::printf("  its CPU time, median              %9.1f ms %9.1f ms\n", Median(e.roundCpuMs),
                Median(q.roundCpuMs));
    std::printf("resident memory per station         %9.2f KiB %8.2f KiB\n", e.kibPerStation,
                q.kibPerStation);
    std::printf("CPU while idle (%d s), %% of a core  %9.2f %%  %9.2f %%\n", idleSeconds,
                e.idleCpuPercent, q.idleCpuPercent);
    std::printf("every station leaves at once        %9.1f ms %9.1f ms\n", e.allLeaveMs,
                q.allLeaveMs);
    std::printf("failed commands                     %9d    %9d\n", e.failed, q.failed);
    return 0;
}
