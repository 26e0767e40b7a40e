#pragma once

#include <QByteArray>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs the writes to one destination (standard output, a log file) on a
// thread of its own, in the order they were handed in, so that a reader who
// stops reading a pipe, or a slow disk, holds up that thread and not the
// event loop that produces the lines. Nothing handed in is dropped: Finish
// waits until everything has been written.
class TOutputWriter {
public:
    // flush runs on the writer's thread after each batch of tasks.
    explicit TOutputWriter(std::function<void()> flush = {});
    TOutputWriter(const TOutputWriter&) = delete;
    TOutputWriter& operator=(const TOutputWriter&) = delete;
    ~TOutputWriter() { Finish(); }

    // Runs task on the writer's thread after everything handed in before.
    void Post(std::function<void()> task);
    // Runs what is still queued, then ends the thread. Later posts are dropped.
    void Finish();

private:
    void run();

    std::function<void()> m_flush;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_finishing = false;
    std::thread m_thread;
};
