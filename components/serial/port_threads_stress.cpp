// Drives the port threads alone (no Qt, no component) over a pseudo-terminal
// pair: a mebibyte each way at once, then closing while a write is stuck on a
// full buffer, several rounds. Built with the other tests, and on its own
// under ThreadSanitizer by scripts/tsan-serial-threads.sh.

#include "serial/port_threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

using namespace vlscomm;

namespace {

// Records everything the threads hand over, under one mutex, so the test thread can wait for the
// data and then check it.
class RecordingSink : public PortSink {
public:
    void PostData(std::unique_ptr<char[]> block, std::uint16_t count) override {
        std::lock_guard lock(m_mutex);
        data.append(block.get(), count);
        ++deliveries;
        // Wakes waitFor, whose predicate looks at the received data.
        m_changed.notify_all();
    }
    void PostProblem(int code) override {
        std::lock_guard lock(m_mutex);
        problems.push_back(code);
        m_changed.notify_all();
    }
    void PostCommEvent(std::uint32_t, std::uint32_t) override {
        std::lock_guard lock(m_mutex);
        // Only counted; no waiter depends on events, so nothing is notified.
        ++events;
    }
    void PostPoll() override {}

    // Waits until done(data) holds or the deadline passes.
    template <class Pred> bool waitFor(Pred done, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        // With a predicate, wait_for returns the predicate's value when the limit runs out, so
        // false means the data never arrived in time.
        return m_changed.wait_for(lock, limit, [&] { return done(data); });
    }
    std::size_t problemCount() {
        std::lock_guard lock(m_mutex);
        return problems.size();
    }

    std::string data;
    std::vector<int> problems;
    int deliveries = 0;
    int events = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // The seed is mixed into the start state, so seeds 1, 2 and 3 give different streams. Each
    // byte is then bits 16 to 23 of one linear congruential step.
    unsigned x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        // If openpty fails, both descriptors stay -1 and the checks later fail.
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        for (int fd : {master, slave}) {
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
};

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

std::uint32_t ticks() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct OpenPort {
    StopEvent stop;
    RecordingSink sink;
    PortLink link;
    std::unique_ptr<TReadThread> reader;
    std::unique_ptr<TWriteThread> writer;

    explicit OpenPort(int fd) {
        link.fd = fd;
        link.stop = &stop;
        link.sink = &sink;
        link.lines = &LineIo::System();
        // Milliseconds from a steady clock, truncated to 32 bits; the read thread only compares
        // differences of these values.
        link.tickCount = ticks;
        reader = std::make_unique<TReadThread>(link);
        writer = std::make_unique<TWriteThread>(link);
        // If the reader fails to start, the writer is never started.
        check(reader->Start() && writer->Start(), "threads start");
    }
    bool send(const std::string& bytes) {
        std::unique_ptr<char[]> block(new char[bytes.size() + 1]);
        std::memcpy(block.get(), bytes.data(), bytes.size());
        return writer->Post(std::move(block), static_cast<int>(bytes.size()));
    }
    // The component's closing order.
    void close() {
        // Stop is signalled first, so the poll of each thread wakes before its destructor joins
        // it.
        stop.Signal();
        ::tcflush(link.fd, TCIFLUSH);
        // Destroying the reader terminates it and joins it.
        reader.reset();
        ::tcflush(link.fd, TCOFLUSH);
        // Wakes the writer in case it is still waiting. The post returns false if the writer has
        // already closed, and that result is ignored here.
        writer->Post(nullptr, 0);
        writer.reset();
    }
};

void bothWaysAtOnce() {
    Pty pty;
    // The threads work on the slave side, and the test acts as the far end on the master.
    OpenPort port(pty.slave);
    const std::string out = pattern(1 << 20, 1);
    const std::string in = pattern(1 << 20, 2);
    // Sixteen requests of 64 KiB, which the writer sends in order.
    for (std::size_t at = 0; at < out.size(); at += 65536)
        check(port.send(out.substr(at, 65536)), "post write");
    std::string received;
    std::size_t written = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((received.size() < out.size() || written < in.size()) &&
           std::chrono::steady_clock::now() < deadline) {
        // POLLOUT is asked for only while input is left to write.
        pollfd p{pty.master, short(POLLIN | (written < in.size() ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 100);
        char block[65536];
        const ssize_t n = ::read(pty.master, block, sizeof block);
        if (n > 0)
            received.append(block, static_cast<std::size_t>(n));
        if (written < in.size()) {
            const ssize_t w = ::write(pty.master, in.data() + written,
                                      std::min<std::size_t>(4096, in.size() - written));
            if (w > 0)
                written += static_cast<std::size_t>(w);
        }
    }
    check(received == out, "port to far end in order");
    // Allows the reader extra time to deliver the last bytes after the loop ends.
    check(port.sink.waitFor([&](const std::string& d) { return d.size() >= in.size(); },
                            std::chrono::seconds(30)),
          "far end to port complete");
    port.close();
    // Both threads have ended by now, so the data is read without the sink's lock.
    check(port.sink.data == in, "far end to port in order");
    check(port.sink.problems.empty(), "no problems");
}

void closeWhileWritePending() {
    Pty pty;
    OpenPort port(pty.slave);
    // A mebibyte is more than the pseudo-terminal holds, so the writer ends up waiting for
    // POLLOUT.
    check(port.send(pattern(1 << 20, 3)), "post big write");
    check(port.send("behind"), "post second write");
    // Nobody reads the far end: the writer waits for room until it is stopped.
    pollfd p{pty.master, POLLIN, 0};
    ::poll(&p, 1, 1000);
    port.close();
    // A stop during the POLLOUT wait flushes the output and returns without posting a problem.
    check(port.sink.problemCount() == 0, "closing is no line problem");
}

} // namespace

int main() {
    // Each round opens a fresh pseudo-terminal pair in each test.
    for (int round = 0; round < 3; ++round) {
        bothWaysAtOnce();
        closeWhileWritePending();
    }
    std::printf("%s\n", failures ? "port threads: FAILED" : "port threads: ok");
    // Any failed check makes the exit status 1.
    return failures ? 1 : 0;
}
