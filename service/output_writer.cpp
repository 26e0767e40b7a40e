#include "output_writer.h"

TOutputWriter::TOutputWriter(std::function<void()> flush)
    : m_flush(std::move(flush)), m_thread([this] { run(); }) {}

void TOutputWriter::Post(std::function<void()> task) {
    {
        const std::lock_guard lock(m_mutex);
        if (m_finishing)
            return;
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void TOutputWriter::Finish() {
    {
        const std::lock_guard lock(m_mutex);
        m_finishing = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void TOutputWriter::run() {
    std::deque<std::function<void()>> batch;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_finishing || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            batch.swap(m_tasks);
        }
        // Taken as a whole, so that lines that came while the last batch was
        // written cost one flush together rather than one each.
        for (const std::function<void()>& task : batch)
            task();
        batch.clear();
        if (m_flush)
            m_flush();
    }
}
