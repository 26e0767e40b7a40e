#pragma once

// The two threads of an open serial port: TReadThread waits for received
// bytes and line changes, TWriteThread writes what the component hands it.
// Neither touches the component: everything goes to a PortSink, which the
// component implements by posting events to its own thread. Free of Qt so
// that these threads can be checked under ThreadSanitizer on their own.
//
// Both threads wait with poll() on the port and on a shared stop event, so a
// stop request ends them at once whatever they are waiting for; the port is
// opened non-blocking, so no system call of theirs blocks elsewhere.

#include "serial/line_io.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vlscomm {

// A manual-reset event on an eventfd: once signalled it stays signalled and
// wakes every poll() that waits on it.
class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void Signal();
    bool IsSignalled() const;

private:
    int m_fd = -1;
};

// The receiver of everything the threads hand over. Called from the threads;
// implementations must be safe to call from any thread.
class PortSink {
public:
    virtual ~PortSink();
    // count bytes in block (block holds count + 1 bytes, the last one zero).
    virtual void PostData(std::unique_ptr<char[]> block, std::uint16_t count) = 0;
    // 0: a hang-up request; otherwise the errno of a failure that closes the
    // port.
    virtual void PostProblem(int code) = 0;
    // mask: EV_* bits; errorsAndStatus: CE_* bits * 65536 + MS_* bits.
    virtual void PostCommEvent(std::uint32_t mask, std::uint32_t errorsAndStatus) = 0;
    virtual void PostPoll() = 0;
};

// What both threads of one port share. Owned by the component; outlives the
// threads.
struct PortLink {
    int fd = -1;
    StopEvent* stop = nullptr;
    PortSink* sink = nullptr;
    LineIo* lines = nullptr;
    // The read thread asks for a modem poll when more than 10 ms passed
    // since this tick (written by the component's thread).
    std::function<std::uint32_t()> tickCount;
    std::atomic<std::uint32_t> lastPollTick{0};
    // The character that raises EV_RXFLAG when it arrives.
    std::atomic<int> eventChar{0};
    // Events the read thread reports (EV_ALL or EV_ALL_BLUETOOTH).
    std::uint32_t eventMask = EV_ALL;
    // Set by the write thread after a write, cleared by the read thread when
    // the driver's output queue has run empty (EV_TXEMPTY).
    std::atomic<bool> txPending{false};
};

// A joinable thread running Execute(). Created suspended: Start() runs it.
// Destruction sets the terminated flag and waits for the thread's end, so
// the object is never released while its thread runs.
class VLumThread {
public:
    VLumThread() = default;
    VLumThread(const VLumThread&) = delete;
    VLumThread& operator=(const VLumThread&) = delete;
    virtual ~VLumThread();

    // False when the system could not create the thread.
    bool Start();
    void Terminate() { m_terminated.store(true); }
    bool Terminated() const { return m_terminated.load(); }
    // Waits for the thread's end (it must have been asked to stop).
    void WaitFor();

protected:
    virtual void Execute() = 0;

private:
    std::thread m_thread;
    std::atomic<bool> m_terminated{false};
};

class TReadThread : public VLumThread {
public:
    static constexpr std::size_t kBufferSize = 2048;
    // Reached when the body ran to its end.
    static constexpr int kFinished = 101;

    explicit TReadThread(PortLink& link) : m_link(link) {}
    ~TReadThread() override;

    int Progress() const { return m_progress.load(); }

protected:
    void Execute() override;

private:
    void body();
    // One read of what is waiting; false when the port cannot be read any
    // more.
    bool handleRead(std::uint32_t& events);
    // Compares the lines with the last snapshot and posts what changed.
    int HandleCommEvent(std::uint32_t events);
    void handOver(const char* bytes, std::size_t count);

    PortLink& m_link;
    LineSnapshot m_lines;
    std::atomic<int> m_progress{0};
};

class TWriteThread : public VLumThread {
public:
    explicit TWriteThread(PortLink& link);
    ~TWriteThread() override;

    // Queues a write of count bytes (a count of 0 only wakes the thread).
    // False when the thread has ended or could not set up its wake-up.
    bool Post(std::unique_ptr<char[]> block, int count);

protected:
    void Execute() override;

private:
    struct Request {
        std::unique_ptr<char[]> block;
        int count = 0;
    };

    bool WriteData(const char* block, int count);
    bool takeRequest(Request& request);

    PortLink& m_link;
    int m_wake = -1;
    std::mutex m_mutex;
    std::deque<Request> m_queue;
    bool m_closed = false;
};

} // namespace vlscomm
