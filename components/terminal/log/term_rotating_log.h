#pragma once

#include "terminal/log/term_line_record.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// A continuous log in a folder of files that are never trimmed: each file
// grows to a size limit and is then followed by a new one, and the oldest
// files beyond a count are removed. Every line starts with its full local
// date and time. A line is never split between two files.
//
// Lines are queued in memory by Append (on any one thread) and written by a
// thread of the log's own, so a slow or stalled disk never holds up the
// caller. The queue is bounded: when the disk falls that far behind, lines
// are dropped and a line in the log says how many.
//
// File names: <base>_yyyy-MM-dd_HHmmss_zzz.log, the creation time, so that
// their order by name is their order of creation.
class TTermRotatingLog {
public:
    struct Settings {
        QString folder;
        QString baseName = QStringLiteral("terminal");
        qint64 fileSize = 10 * 1024 * 1024;
        int fileCount = 10;
    };

    // onError is called on the writer thread with a message for the operator
    // when the folder or a file cannot be written; logging then stops until
    // the log is started again.
    explicit TTermRotatingLog(std::function<void(const QString&)> onError = {});
    TTermRotatingLog(const TTermRotatingLog&) = delete;
    TTermRotatingLog& operator=(const TTermRotatingLog&) = delete;
    // Writes out everything queued.
    ~TTermRotatingLog();

    // Starts writing into settings.folder (created when missing); an empty
    // folder stops the log. A running log is stopped (and flushed) first.
    void Start(const Settings& settings);
    void Stop();
    bool IsRunning() const { return m_thread.joinable(); }
    bool Failed() const { return m_failed.load(std::memory_order_relaxed); }

    // Queues one line: time, the station and a blank when there is one, the
    // text and CR LF. CR and LF inside text are written as <#0D> and <#0A>,
    // so one entry is always one line.
    void Append(qint64 msecsSinceEpoch, const QString& station, const char* text, qsizetype size) {
        AppendLatin1(msecsSinceEpoch, QByteArrayView(station.toLatin1()), text, size);
    }
    // The same with the station in Latin-1.
    void AppendLatin1(qint64 msecsSinceEpoch, QByteArrayView station, const char* text,
                      qsizetype size);
    // Blocks until everything queued before the call is in the files and
    // a reopening asked for before it is done.
    void Flush();
    // Has the writer close its file and open it again by name before its
    // next lines, for log rotation: a file that was moved away is left to
    // its new owner and a new file is started. A log that failed tries its
    // folder again. Does not wait for the writer.
    void Reopen();

    // The log's files in the folder, oldest first.
    QStringList Files() const;
    static QString FileNameFilter(const QString& baseName);
    quint64 DroppedLines() const { return m_droppedTotal.load(std::memory_order_relaxed); }

private:
    void run();
    void writeChunk(const QByteArray& chunk);
    bool openNextFile();
    void reopenFile();
    void pruneOldFiles();
    void fail(const QString& message);

    static constexpr qsizetype kMaxQueuedBytes = 64 * 1024 * 1024;
    // How long the writer lets lines gather after the first, and how many
    // bytes make it write at once.
    static constexpr std::chrono::milliseconds kGatherTime{20};
    static constexpr qsizetype kGatherBytes = 256 * 1024;

    std::function<void(const QString&)> m_onError;
    Settings m_settings;
    std::thread m_thread;

    // Shared with the writer thread.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    QByteArray m_queue;
    quint64 m_queuedUpTo = 0;  // bytes ever queued
    quint64 m_writtenUpTo = 0; // bytes ever taken off the queue and written
    quint64 m_dropped = 0;     // lines dropped since the last note
    bool m_stop = false;
    quint64 m_reopensAsked = 0;
    quint64 m_reopensDone = 0;
    quint64 m_flushesAsked = 0;
    quint64 m_flushesSeen = 0;
    std::atomic<bool> m_failed{false};
    std::atomic<quint64> m_droppedTotal{0};

    // Caller side.
    TTermTimestamper m_clock;
    QByteArray m_line;

    // Writer side.
    struct FileState;
    FileState* m_file = nullptr;
};
