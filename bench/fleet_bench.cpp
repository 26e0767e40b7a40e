// Fleet mode with many stations played by brantle-load in a second process,
// the controller's thread on the epoll dispatcher and on Qt's, side by side
// with a bare epoll loop doing the same station round.
//
// 1. The controller (fleet mode, 2-minute delay so that nothing repeats on
//    its own): the stations connect and get their first actualization; then
//    every station is actualized at once (InGet and OutGet each, through the
//    station's own cycle) and the time until the last OutGet has finished
//    is taken, best and median of a few rounds, with the CPU time the
//    process used in each.
// 2. Resident memory of the process per connected station (the kernel's
//    socket buffers are not part of it), measured from listening to all
//    stations actualized once.
// 3. CPU time the process uses while all stations are idle between
//    actualizations.
// 4. Every station leaves at once (the load tool ends): the time until the
//    controller has let go of the last one.
// 5. Reconnect storm: the load tool starts every connection at once (no
//    limit on those in their handshake); the time from its start until every
//    station is accepted and has had its first actualization, a few rounds.
// 6. The service itself (brantle --headless, its output at the default,
//    which the benchmark reads and drops, in a home of its own): CPU while
//    it polls every station every 20 s (its default delay) over a minute,
//    and its resident memory per station.
//
// The bare epoll loop does 1, 2, 3, 5 and 6 with the same load tool: InGet to
// every connection, OutGet to each as its reply comes; in 6 each station
// again 20 s after its last reply.
//
// Each dispatcher's controller runs in a process of its own (this program
// started again with --variant), so that neither inherits the other's heap
// and the memory figures compare. The bare loop stays connected meanwhile,
// with a load tool of its own, and its rounds of 1 alternate with the
// controller's (the child waits for a line on standard input before each):
// how fast this machine is varies from one minute to the next, and rounds
// taken minutes apart compared the spells rather than the loops.
//
//   fleet_bench [stations=10000] [rounds=5] [idle seconds=30] [polling seconds=60]
//
// BRANTLE_BENCH_SERVICE names another service binary to measure in 6 (an
// older build, say); with BRANTLE_BENCH_SERVICE_ONLY set, only 6 is done,
// with BRANTLE_BENCH_BARE_ONLY only the bare loop, with
// BRANTLE_BENCH_ROUNDS_ONLY only 1.

#include "bench_support.h"
#include "controller/station_controller.h"
#include "eventloop/epoll_dispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// paced: at most four connections in their handshake, each until its first
// request; otherwise every connection is started at once (a storm).
void StartLoad(QProcess& load, int port, int stations, bool paced, bool progress = false) {
    // Its progress lines would wake this process's event loop every second.
    load.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!progress)
        load.setStandardOutputFile(QProcess::nullDevice());
    load.start(QStringLiteral(BRANTLE_LOAD),
               {QStringLiteral("--port"), QString::number(port), QStringLiteral("--stations"),
                QString::number(stations), QStringLiteral("--connecting"),
                paced ? QStringLiteral("4") : QString::number(stations),
                QStringLiteral("--until-first-request"), QString::number(paced)});
    if (!load.waitForStarted()) {
        std::fprintf(stderr, "cannot start %s\n", BRANTLE_LOAD);
        std::exit(1);
    }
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
    // Reconnect storm: from the load tool's start until every station is
    // accepted and actualized once.
    std::vector<double> stormMs;
};

// Waits for a line from the parent on standard input: the word that lets
// the next round go.
bool NextRoundAsked() {
    char line[64];
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

ControllerFigures MeasureController(int stations, int rounds, int idleSeconds, bool roundsOnly) {
    ControllerFigures out;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const long before = ResidentKiB();
    TStationControllerSettings settings;
    settings.ServerPort = 0;
    settings.Fleet = true;
    TStationController controller(settings);
    controller.SetDelayIndex(int(TStationController::ActualizationDelays.size()) - 1);
    int outGetsDone = 0;
    // A round ends with its last OutGet, not at the next look of a timer.
    QEventLoop* roundLoop = nullptr;
    QObject::connect(&controller, &TStationController::commandResult,
                     [&](const TCommandResult& result) {
                         if (!result.ok)
                             ++out.failed;
                         if (result.request.action == TCommandAction::ReadOutputs &&
                             ++outGetsDone >= stations && roundLoop)
                             roundLoop->quit();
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

    // The parent runs the bare loop's rounds between these, so that both
    // meet the same machine: it asks for each round on standard input.
    std::printf("READY\n");
    std::fflush(stdout);
    bool steered = true;
    for (int r = 0; r < rounds; ++r) {
        // Started by hand, with nothing on standard input: one round after another.
        if (steered)
            steered = NextRoundAsked();
        outGetsDone = 0;
        const auto start = Clock::now();
        const double cpuStart = CpuSeconds();
        for (TStationLink* link : controller.Stations())
            controller.Actualize(link);
        if (outGetsDone < stations) {
            QEventLoop loop;
            roundLoop = &loop;
            QTimer::singleShot(120000, &loop, &QEventLoop::quit);
            loop.exec();
            roundLoop = nullptr;
        }
        if (outGetsDone < stations) {
            std::fprintf(stderr, "round %d: only %d of %d actualized\n", r, outGetsDone, stations);
            std::exit(1);
        }
        out.roundMs.push_back(Ms(Clock::now() - start));
        out.roundCpuMs.push_back((CpuSeconds() - cpuStart) * 1000.0);
        std::printf("ROUND %.3f %.3f\n", out.roundMs.back(), out.roundCpuMs.back());
        std::fflush(stdout);
    }
    if (roundsOnly) {
        load.terminate();
        load.waitForFinished(10000);
        controller.Stop();
        return out;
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

    for (int r = 0; r < rounds; ++r) {
        outGetsDone = 0;
        QProcess storm;
        const auto start = Clock::now();
        StartLoad(storm, controller.Tcp()->ServerPort(), stations, false);
        // Stations whose connection the system dropped connect again, and
        // are actualized again: a storm that never settles gives no figure.
        if (!RunUntil([&] { return controller.StationCount() == stations && outGetsDone >= stations; },
                      300000)) {
            std::fprintf(stderr, "storm %d: only %d stations connected, %d actualized\n", r,
                         controller.StationCount(), outGetsDone);
            out.stormMs.push_back(-1);
        } else {
            out.stormMs.push_back(Ms(Clock::now() - start));
        }
        storm.terminate();
        if (!RunUntil([&] { return controller.StationCount() == 0; }, 120000)) {
            std::fprintf(stderr, "storm %d: %d stations still listed after all left\n", r,
                         controller.StationCount());
            std::exit(1);
        }
        storm.waitForFinished(10000);
    }
    controller.Stop();
    return out;
}

// The same exchange without any framework: one epoll loop, fixed requests,
// a reply is complete at its ETX.
struct BareFigures {
    std::vector<double> roundMs;
    std::vector<double> roundCpuMs;
    std::vector<double> stormMs;
    double kibPerStation = 0;
    double idleCpuPercent = 0;
    double pollingCpuPercent = 0;
    long pollingRequests = 0;
};

class BareLoop {
public:
    BareLoop() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, SOMAXCONN) != 0) {
            std::perror("bare listen");
            std::exit(1);
        }
        socklen_t length = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event le{};
        le.events = EPOLLIN;
        le.data.fd = m_listener;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &le);
    }
    ~BareLoop() {
        closeAll();
        ::close(m_listener);
        ::close(m_epoll);
    }

    int Port() const { return m_port; }
    int Connected() const { return m_connected; }
    int Done() const { return m_done; }
    long Sent() const { return m_sent; }
    void ResetDone() { m_done = 0; }
    // A station that is accepted gets its InGet at once (a storm's first
    // actualization); otherwise it waits for Ask.
    bool askOnAccept = false;
    // A station whose OutGet is answered is asked again this long after.
    int repeatMs = -1;

    void Ask(int fd) {
        send(fd, InGet);
        m_state[std::size_t(fd)] = 1;
    }
    void AskAll() {
        for (std::size_t fd = 0; fd < m_open.size(); ++fd)
            if (m_open[fd])
                Ask(int(fd));
    }

    // Serves what is ready, waiting up to timeoutMs (less when a repeat is due).
    void Serve(int timeoutMs) {
        if (repeatMs >= 0) {
            const auto now = Clock::now();
            while (!m_due.empty() && m_due.front().first <= now) {
                const int fd = m_due.front().second;
                m_due.pop_front();
                if (m_open[std::size_t(fd)])
                    Ask(fd);
            }
            if (!m_due.empty())
                timeoutMs = std::min<int>(
                    timeoutMs,
                    int(std::chrono::ceil<std::chrono::milliseconds>(m_due.front().first - now)
                            .count()));
        }
        const int n = ::epoll_wait(m_epoll, m_events.data(), int(m_events.size()), timeoutMs);
        for (int i = 0; i < n; ++i) {
            const int fd = m_events[std::size_t(i)].data.fd;
            if (fd == m_listener) {
                accept();
                continue;
            }
            const ssize_t got = ::recv(fd, m_buffer, sizeof m_buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                drop(fd);
                continue;
            }
            for (ssize_t k = 0; k < got; ++k) {
                if (m_buffer[k] != '\x03')
                    continue;
                int& state = m_state[std::size_t(fd)];
                if (state == 1) {
                    send(fd, OutGet);
                    state = 2;
                } else if (state == 2) {
                    state = 0;
                    ++m_done;
                    if (repeatMs >= 0)
                        m_due.emplace_back(Clock::now() + std::chrono::milliseconds(repeatMs), fd);
                }
            }
        }
    }

    template <class Pred> bool ServeUntil(Pred pred, int timeoutMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (Clock::now() >= end)
                return false;
            Serve(100);
        }
        return true;
    }

    void closeAll() {
        for (std::size_t fd = 0; fd < m_open.size(); ++fd)
            if (m_open[fd])
                drop(int(fd));
        m_due.clear();
    }

private:
    static constexpr char InGet[] = "\x02"
                                    "014404X000047\x03";
    static constexpr char OutGet[] = "\x02"
                                     "014404Y000048\x03";
    template <std::size_t N> void send(int fd, const char (&request)[N]) {
        ::send(fd, request, N - 1, MSG_NOSIGNAL);
        ++m_sent;
    }
    void accept() {
        int c;
        while ((c = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = c;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c, &e);
            if (std::size_t(c) >= m_open.size()) {
                m_open.resize(std::size_t(c) + 1, false);
                m_state.resize(std::size_t(c) + 1, 0);
            }
            m_open[std::size_t(c)] = true;
            m_state[std::size_t(c)] = 0;
            ++m_connected;
            if (askOnAccept)
                Ask(c);
        }
    }
    void drop(int fd) {
        ::close(fd);
        m_open[std::size_t(fd)] = false;
        m_state[std::size_t(fd)] = 0;
        --m_connected;
    }

    int m_listener = -1;
    int m_epoll = -1;
    int m_port = 0;
    int m_connected = 0;
    int m_done = 0;
    long m_sent = 0;
    std::vector<bool> m_open;
    std::vector<int> m_state;
    std::deque<std::pair<Clock::time_point, int>> m_due;
    std::vector<epoll_event> m_events = std::vector<epoll_event>(1024);
    char m_buffer[4096];
};

// The bare loop with its own load tool, connected once: its actualization
// rounds are taken one at a time, in turn with the controller's, and the
// rest afterwards.
class BareSession {
public:
    explicit BareSession(int stations) : m_stations(stations), m_before(ResidentKiB()) {
        StartLoad(m_load, m_bare.Port(), stations, false);
        if (!m_bare.ServeUntil([&] { return m_bare.Connected() == stations; }, 300000)) {
            std::fprintf(stderr, "bare loop: only %d stations connected\n", m_bare.Connected());
            std::exit(1);
        }
        std::fprintf(stderr, "bare loop: %d stations connected\n", stations);
    }
    ~BareSession() {
        m_load.terminate();
        m_load.waitForFinished(10000);
    }

    void Round() {
        m_bare.ResetDone();
        const auto start = Clock::now();
        const double cpuStart = CpuSeconds();
        m_bare.AskAll();
        m_bare.ServeUntil([&] { return m_bare.Done() >= m_stations; }, 120000);
        out.roundMs.push_back(Ms(Clock::now() - start));
        out.roundCpuMs.push_back((CpuSeconds() - cpuStart) * 1000.0);
        if (out.kibPerStation == 0)
            out.kibPerStation = double(ResidentKiB() - m_before) / m_stations;
    }

    // Idle, polling and storms.
    void Rest(int rounds, int idleSeconds, int pollingSeconds) {
        double cpu0 = CpuSeconds();
        auto wall0 = Clock::now();
        m_bare.ServeUntil([] { return false; }, idleSeconds * 1000);
        out.idleCpuPercent = 100.0 * (CpuSeconds() - cpu0) / (Ms(Clock::now() - wall0) / 1000.0);

        // Every station asked again 20 s after its last reply, from a first
        // round spread as the service's first actualizations are.
        m_bare.repeatMs = 20000;
        m_bare.ResetDone();
        m_bare.AskAll();
        m_bare.ServeUntil([&] { return m_bare.Done() >= m_stations; }, 120000);
        // As for the service: its rounds fall inside the window, not on its edge.
        m_bare.ServeUntil([] { return false; }, 2000);
        const long sent0 = m_bare.Sent();
        cpu0 = CpuSeconds();
        wall0 = Clock::now();
        m_bare.ServeUntil([] { return false; }, pollingSeconds * 1000);
        out.pollingCpuPercent =
            100.0 * (CpuSeconds() - cpu0) / (Ms(Clock::now() - wall0) / 1000.0);
        out.pollingRequests = m_bare.Sent() - sent0;
        m_bare.repeatMs = -1;

        // The stations leave first, so that the waiting sockets are theirs.
        m_load.terminate();
        m_bare.ServeUntil([&] { return m_bare.Connected() == 0; }, 60000);
        m_load.waitForFinished(10000);
        m_bare.closeAll();

        m_bare.askOnAccept = true;
        for (int r = 0; r < rounds; ++r) {
            m_bare.ResetDone();
            QProcess storm;
            const auto start = Clock::now();
            StartLoad(storm, m_bare.Port(), m_stations, false);
            if (!m_bare.ServeUntil(
                    [&] { return m_bare.Connected() == m_stations && m_bare.Done() >= m_stations; },
                    300000)) {
                std::fprintf(stderr, "bare storm %d: %d connected, %d actualized\n", r,
                             m_bare.Connected(), m_bare.Done());
                std::exit(1);
            }
            out.stormMs.push_back(Ms(Clock::now() - start));
            storm.terminate();
            m_bare.ServeUntil([&] { return m_bare.Connected() == 0; }, 60000);
            storm.waitForFinished(10000);
            m_bare.closeAll();
        }
    }

    BareFigures out;

private:
    int m_stations;
    BareLoop m_bare;
    QProcess m_load;
    long m_before;
};

// The service as it runs: polling at its default delay, output at its
// default (read here and dropped), history and settings in a home of its own.
struct ServiceFigures {
    double pollingCpuPercent = 0;
    double kibPerStation = 0;
    long pollingRequests = 0;
};

long ProcessTicks(qint64 pid, long* residentKiB) {
    long ticks = 0;
    if (FILE* f = std::fopen(QStringLiteral("/proc/%1/stat").arg(pid).toLatin1().constData(), "r")) {
        char line[2048];
        if (std::fgets(line, sizeof line, f)) {
            // After the command's closing parenthesis: fields 3 on.
            const char* p = std::strrchr(line, ')');
            unsigned long utime = 0, stime = 0;
            if (p && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                 &utime, &stime) == 2)
                ticks = long(utime + stime);
        }
        std::fclose(f);
    }
    if (residentKiB) {
        *residentKiB = 0;
        if (FILE* f = std::fopen(QStringLiteral("/proc/%1/statm").arg(pid).toLatin1().constData(), "r")) {
            long pages = 0, resident = 0;
            if (std::fscanf(f, "%ld %ld", &pages, &resident) == 2)
                *residentKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
            std::fclose(f);
        }
    }
    return ticks;
}

ServiceFigures MeasureService(const QString& program, int stations, int pollingSeconds) {
    ServiceFigures out;
    QTemporaryDir home;
    // A free port: the service is told which.
    int port = 0;
    {
        BareLoop probe;
        port = probe.Port();
    }
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    env.remove(QStringLiteral("XDG_STATE_HOME"));
    env.remove(QStringLiteral("QT_NO_EPOLL_DISPATCHER"));
    service.setProcessEnvironment(env);
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bool listening = false;
    long lines = 0;
    QByteArray partial;
    QObject::connect(&service, &QProcess::readyReadStandardOutput, [&] {
        partial += service.readAllStandardOutput();
        const qsizetype end = partial.lastIndexOf('\n');
        if (end < 0)
            return;
        if (!listening && partial.left(end).contains("started successfully"))
            listening = true;
        lines += partial.left(end).count('\n');
        partial.remove(0, end + 1);
    });
    service.start(program, {QStringLiteral("--headless"), QStringLiteral("--port"),
                            QString::number(port), QStringLiteral("--listen"),
                            QStringLiteral("127.0.0.1")});
    if (!service.waitForStarted() || !RunUntil([&] { return listening; }, 20000)) {
        std::fprintf(stderr, "the service %s did not start listening\n", qPrintable(program));
        std::exit(1);
    }
    long before = 0;
    ProcessTicks(service.processId(), &before);

    QProcess load;
    long connected = 0;
    long requests = 0;
    QObject::connect(&load, &QProcess::readyReadStandardOutput, [&] {
        while (load.canReadLine()) {
            // "connected N closed N requests N ...": names and values in turn.
            const QList<QByteArray> f = load.readLine().trimmed().split(' ');
            for (qsizetype i = 0; i + 1 < f.size(); i += 2) {
                if (f[i] == "connected")
                    connected = f[i + 1].toLong();
                else if (f[i] == "requests")
                    requests = f[i + 1].toLong();
            }
        }
    });
    StartLoad(load, port, stations, true, true);
    // Connected, and asked InGet and OutGet each once.
    if (!RunUntil([&] { return connected == stations && requests >= 2L * stations; }, 300000)) {
        std::fprintf(stderr, "service: only %ld stations connected, %ld requests\n", connected,
                     requests);
        std::exit(1);
    }
    std::fprintf(stderr, "service: %d stations connected and actualized\n", stations);
    // Let the load tool's counter and the first round's lines settle.
    RunUntil([] { return false; }, 2000);
    long resident = 0;
    const long ticks0 = ProcessTicks(service.processId(), &resident);
    out.kibPerStation = double(resident - before) / stations;
    const long requests0 = requests;
    const auto wall0 = Clock::now();
    RunUntil([] { return false; }, pollingSeconds * 1000);
    const long ticks1 = ProcessTicks(service.processId(), nullptr);
    const double seconds = Ms(Clock::now() - wall0) / 1000.0;
    out.pollingCpuPercent = 100.0 * double(ticks1 - ticks0) / double(sysconf(_SC_CLK_TCK)) / seconds;
    out.pollingRequests = requests - requests0;
    std::fprintf(stderr, "service: %ld output lines\n", lines);
    load.terminate();
    load.waitForFinished(10000);
    service.terminate();
    service.waitForFinished(20000);
    return out;
}

} // namespace

namespace {

// One variant in a process of its own: prints its figures on one line.
int RunVariant(int stations, int rounds, int idleSeconds, bool roundsOnly) {
    const ControllerFigures c = MeasureController(stations, rounds, idleSeconds, roundsOnly);
    std::printf("RESULT %.3f %.3f %d %.3f %zu", c.kibPerStation, c.idleCpuPercent, c.failed,
                c.allLeaveMs, c.roundMs.size());
    for (std::size_t k = 0; k < c.roundMs.size(); ++k)
        std::printf(" %.3f %.3f", c.roundMs[k], c.roundCpuMs[k]);
    for (double ms : c.stormMs)
        std::printf(" %.3f", ms);
    std::printf("\n");
    return 0;
}

QByteArray ReadLineFrom(QProcess& child) {
    while (!child.canReadLine())
        if (!child.waitForReadyRead(300000))
            return {};
    return child.readLine().trimmed();
}

// Runs a variant in a child process; its actualization rounds and the bare
// loop's (into bareRounds) are taken in turn, each pair in the other order
// than the one before, so that a slow spell of the machine meets both.
ControllerFigures RunInChild(const char* variant, int stations, int rounds, int idleSeconds,
                             bool roundsOnly, BareSession& bare, BareFigures& bareRounds) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{QStringLiteral("--variant"), QString::fromLatin1(variant),
                     QString::number(stations), QString::number(rounds),
                     QString::number(idleSeconds), QString::number(int(roundsOnly))};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (std::strcmp(variant, "qt") == 0)
        env.insert(QStringLiteral("QT_NO_EPOLL_DISPATCHER"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("QT_NO_EPOLL_DISPATCHER"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), args);
    const auto failed = [variant] {
        std::fprintf(stderr, "the %s variant failed\n", variant);
        std::exit(1);
    };
    if (!child.waitForStarted() || ReadLineFrom(child) != "READY")
        failed();
    const auto bareRound = [&] {
        bare.Round();
        bareRounds.roundMs.push_back(bare.out.roundMs.back());
        bareRounds.roundCpuMs.push_back(bare.out.roundCpuMs.back());
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2)
            bareRound();
        child.write("round\n");
        if (!ReadLineFrom(child).startsWith("ROUND "))
            failed();
        if (r % 2 == 0)
            bareRound();
    }
    if (!child.waitForFinished(-1) || child.exitCode() != 0)
        failed();
    ControllerFigures out;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        const QList<QByteArray> f = line.mid(7).split(' ');
        out.kibPerStation = f.value(0).toDouble();
        out.idleCpuPercent = f.value(1).toDouble();
        out.failed = f.value(2).toInt();
        out.allLeaveMs = f.value(3).toDouble();
        const qsizetype n = f.value(4).toLongLong();
        qsizetype k = 5;
        for (qsizetype r = 0; r < n && k + 1 < f.size(); ++r, k += 2) {
            out.roundMs.push_back(f[k].toDouble());
            out.roundCpuMs.push_back(f[k + 1].toDouble());
        }
        for (; k < f.size(); ++k)
            out.stormMs.push_back(f[k].toDouble());
    }
    if (out.roundMs.empty())
        failed();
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
                          argc > 5 ? std::atoi(argv[5]) : 30, argc > 6 && std::atoi(argv[6]) != 0);
    }
    QCoreApplication app(argc, argv);
    const int stations = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 30;
    const int pollingSeconds = argc > 4 ? std::atoi(argv[4]) : 60;
    const QString service = qEnvironmentVariable("BRANTLE_BENCH_SERVICE",
                                                 QStringLiteral(BRANTLE_SERVICE));

    if (qEnvironmentVariableIsSet("BRANTLE_BENCH_BARE_ONLY")) {
        BareSession bare(stations);
        for (int r = 0; r < rounds; ++r)
            bare.Round();
        bare.Rest(rounds, idleSeconds, pollingSeconds);
        const BareFigures& b = bare.out;
        std::printf("bare loop, %d stations: one actualization median %.1f ms (CPU %.1f ms), "
                    "storm median %.1f ms, idle %.3f %%, polled %.2f %%\n",
                    stations, Median(b.roundMs), Median(b.roundCpuMs), Median(b.stormMs),
                    b.idleCpuPercent, b.pollingCpuPercent);
        return 0;
    }
    if (qEnvironmentVariableIsSet("BRANTLE_BENCH_SERVICE_ONLY")) {
        const ServiceFigures s = MeasureService(service, stations, pollingSeconds);
        std::printf("%s, %d stations: polled every 20 s (%d s), CPU %.2f %% of a core "
                    "(%ld requests), %.2f KiB per station\n",
                    qPrintable(service), stations, pollingSeconds, s.pollingCpuPercent,
                    s.pollingRequests, s.kibPerStation);
        return 0;
    }
    // Only the actualization rounds (a), for a quicker look.
    const bool roundsOnly = qEnvironmentVariableIsSet("BRANTLE_BENCH_ROUNDS_ONLY");
    BareSession bare(stations);
    BareFigures bareBesideEpoll, bareBesideQt;
    const ControllerFigures e =
        RunInChild("epoll", stations, rounds, idleSeconds, roundsOnly, bare, bareBesideEpoll);
    const ControllerFigures q =
        RunInChild("qt", stations, rounds, idleSeconds, roundsOnly, bare, bareBesideQt);

    const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    const auto printRounds = [&] {
        const BareFigures& be = bareBesideEpoll;
        const BareFigures& bq = bareBesideQt;
        std::printf("(a) one actualization, in turn with the bare loop's rounds (bare: beside epoll's; "
                    "beside Qt's)\n");
        std::printf("                                      epoll disp.   Qt's disp.   bare epoll  "
                    "epoll/bare  Qt/bare\n");
        std::printf("    best                           %9.1f ms %9.1f ms %9.1f ms %9.2f %9.2f\n",
                    best(e.roundMs), best(q.roundMs), best(be.roundMs),
                    best(e.roundMs) / best(be.roundMs), best(q.roundMs) / best(bq.roundMs));
        std::printf("    median                         %9.1f ms %9.1f ms %9.1f ms %9.2f %9.2f\n",
                    Median(e.roundMs), Median(q.roundMs), Median(be.roundMs),
                    Median(e.roundMs) / Median(be.roundMs), Median(q.roundMs) / Median(bq.roundMs));
        std::printf("    its CPU time, median           %9.1f ms %9.1f ms %9.1f ms %9.2f %9.2f\n",
                    Median(e.roundCpuMs), Median(q.roundCpuMs), Median(be.roundCpuMs),
                    Median(e.roundCpuMs) / Median(be.roundCpuMs),
                    Median(q.roundCpuMs) / Median(bq.roundCpuMs));
        std::printf("    bare beside Qt's: median %.1f ms (CPU %.1f ms), best %.1f ms\n",
                    Median(bq.roundMs), Median(bq.roundCpuMs), best(bq.roundMs));
        std::printf("    rounds, ms (epoll | bare):");
        for (std::size_t k = 0; k < e.roundMs.size(); ++k)
            std::printf(" %.0f|%.0f", e.roundMs[k], be.roundMs.at(k));
        std::printf("\n");
    };
    double load[3] = {0, 0, 0};
    if (roundsOnly) {
        getloadavg(load, 3);
        std::printf("stations %d (played by brantle-load, second process), %d rounds, "
                    "load average at the end %.2f %.2f %.2f\n",
                    stations, rounds, load[0], load[1], load[2]);
        printRounds();
        std::fflush(stdout);
        return 0;
    }
    const ServiceFigures s = MeasureService(service, stations, pollingSeconds);
    bare.Rest(rounds, idleSeconds, pollingSeconds);
    const BareFigures& b = bare.out;

    getloadavg(load, 3);
    std::printf("stations %d (played by brantle-load, second process), %d rounds, "
                "load average at the end %.2f %.2f %.2f\n",
                stations, rounds, load[0], load[1], load[2]);
    printRounds();
    std::printf("(b) CPU while idle (%d s), of a core %8.3f %%  %8.3f %%  %8.3f %%\n", idleSeconds,
                e.idleCpuPercent, q.idleCpuPercent, b.idleCpuPercent);
    // A storm that did not settle within the time counts as the longest.
    const auto settled = [](std::vector<double> v) {
        for (double& ms : v)
            if (ms < 0)
                ms = 1e9;
        return v;
    };
    const auto failedStorms = [](const std::vector<double>& v) {
        return int(std::count_if(v.begin(), v.end(), [](double ms) { return ms < 0; }));
    };
    std::printf("(c) storm: all accepted and actualized, median %5.1f ms %9.1f ms %9.1f ms %9.2f %9.2f\n",
                Median(settled(e.stormMs)), Median(settled(q.stormMs)), Median(b.stormMs),
                Median(settled(e.stormMs)) / Median(b.stormMs),
                Median(settled(q.stormMs)) / Median(b.stormMs));
    std::printf("    best                           %9.1f ms %9.1f ms %9.1f ms\n",
                best(settled(e.stormMs)), best(settled(q.stormMs)), best(b.stormMs));
    std::printf("    storms that did not settle      %9d    %9d\n", failedStorms(e.stormMs),
                failedStorms(q.stormMs));
    std::printf("(d) polled every 20 s (%d s), CPU   service %.2f %% of a core (%ld requests), "
                "bare %.2f %% (%ld requests), service/bare %.2f\n",
                pollingSeconds, s.pollingCpuPercent, s.pollingRequests, b.pollingCpuPercent,
                b.pollingRequests, s.pollingCpuPercent / b.pollingCpuPercent);
    const auto perRequest = [pollingSeconds](double percent, long requests) {
        return requests > 0 ? percent / 100.0 * pollingSeconds * 1e6 / double(requests) : 0.0;
    };
    std::printf("    CPU per request                 service %.1f us, bare %.1f us\n",
                perRequest(s.pollingCpuPercent, s.pollingRequests),
                perRequest(b.pollingCpuPercent, b.pollingRequests));
    std::printf("(e) resident memory per station    %9.2f KiB %8.2f KiB %8.2f KiB, service %.2f KiB\n",
                e.kibPerStation, q.kibPerStation, b.kibPerStation, s.kibPerStation);
    std::printf("every station leaves at once       %9.1f ms %9.1f ms\n", e.allLeaveMs,
                q.allLeaveMs);
    std::printf("failed commands                    %9d    %9d\n", e.failed, q.failed);
    std::fflush(stdout);
    return 0;
}
