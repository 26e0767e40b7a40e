// brantle-load: many honest PLC stations from one process, for measuring a
// server with a fleet connected.
//
//   brantle-load [--host 127.0.0.1|::1] [--port 5700] [--stations 100] [--connecting 8]
//                [--until-first-request 0|1] [--changing-inputs] [--spread-addresses]
//                [--greeting TEXT] [--first-address N] [--reconnect-after MS]
//                [--late-after MS]
//
// --spread-addresses gives each station a loopback address of its own
// (127.1.x.y); --first-address starts them N addresses further on, so that
// several load processes play different stations. --reconnect-after makes a
// station that the server closes (or that cannot connect) connect again
// after MS milliseconds, as a real station does. --late-after times each
// station's gap from one reading of its inputs to the next and adds to each
// line "gaps N late N timed N late-stations N longest-ms N": the gaps, those
// longer than MS, the stations with a gap, those with a late one, and the
// longest gap. SIGUSR2 starts these figures afresh (for a measurement that
// begins once the stations have settled).
//
// --greeting sends TEXT first on every connection ("\r", "\n" for CR, LF;
// "{n}" for the station's count from 1: --greeting 'ID:{n}\r\n'). SIGUSR1
// makes every station silent (requests are read and never answered), for
// measuring what a fleet that falls silent at once costs the server.
//
// Prints "connected N closed N requests N open N" once a second and once
// more at the end (connected and closed count every connection; open is the
// number connected now); stops on SIGTERM or SIGINT, or, without
// --reconnect-after, when the server has closed every station.

#include "load_stations.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace {

std::atomic<bool> g_stop{false};
plcload::Stations* g_stations = nullptr;

void onSignal(int) {
    g_stop = true;
}

void onSilence(int) {
    if (g_stations)
        g_stations->setSilent(true);
}

bool g_timing = false;

void onRestartTiming(int) {
    if (g_stations)
        g_stations->restartTiming();
}

void print(const plcload::Figures& f) {
    std::printf("connected %d closed %d requests %llu open %d", f.connected, f.closed,
                static_cast<unsigned long long>(f.requests), f.open);
    if (g_timing)
        std::printf(" gaps %llu late %llu timed %d late-stations %d longest-ms %lld",
                    static_cast<unsigned long long>(f.gaps),
                    static_cast<unsigned long long>(f.lateGaps), f.timedStations, f.lateStations,
                    static_cast<long long>(f.longestGapMs));
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    plcload::Options options;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (!std::strcmp(name, "--changing-inputs")) {
            options.changingInputs = true;
            continue;
        }
        if (!std::strcmp(name, "--spread-addresses")) {
            options.spreadAddresses = true;
            continue;
        }
        // The remaining options take a value.
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        if (!value)
            name = "";
        if (!std::strcmp(name, "--host"))
            options.host = value;
        else if (!std::strcmp(name, "--port"))
            options.port = std::atoi(value);
        else if (!std::strcmp(name, "--stations"))
            options.stations = std::atoi(value);
        else if (!std::strcmp(name, "--until-first-request"))
            options.untilFirstRequest = std::atoi(value) != 0;
        else if (!std::strcmp(name, "--greeting"))
            options.greeting = QString::fromLocal8Bit(value);
        else if (!std::strcmp(name, "--first-address"))
            options.firstAddress = std::max(0, std::atoi(value));
        else if (!std::strcmp(name, "--late-after"))
            options.lateAfterMs = std::max(0, std::atoi(value));
        else if (!std::strcmp(name, "--reconnect-after"))
            options.reconnectAfterMs = std::max(0, std::atoi(value));
        else if (!std::strcmp(name, "--connecting"))
            options.connecting = std::max(1, std::atoi(value));
        else {
            std::fprintf(stderr,
                         "usage: %s [--host A] [--port P] [--stations N] [--connecting K]\n"
                         "          [--until-first-request 0|1] [--changing-inputs] "
                         "[--spread-addresses] [--greeting TEXT]\n"
                         "          [--first-address N] [--reconnect-after MS] [--late-after MS]\n",
                         argv[0]);
            return 2;
        }
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (!plcload::ServerAddress(options.host, options.port, address, length)) {
        std::fprintf(stderr, "%s: --host wants a numeric IPv4 or IPv6 address, not '%s'\n",
                     argv[0], options.host);
        return 2;
    }
    if (options.spreadAddresses && address.ss_family != AF_INET) {
        std::fprintf(stderr, "%s: --spread-addresses uses 127.1.x.y and goes with an IPv4 --host\n",
                     argv[0]);
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    plcload::Stations stations(options);
    g_stations = &stations;
    std::signal(SIGUSR1, onSilence);
    g_timing = options.lateAfterMs > 0;
    std::signal(SIGUSR2, onRestartTiming);
    stations.Run(g_stop, print);
    g_stations = nullptr;
    print(stations.Counts());
    return 0;
}
