/*
 * Writes log lines into size-limited files through a writer thread of its own. AppendLatin1 builds
 * each line on the caller's thread and copies it into the mutex-guarded m_queue. run waits on
 * m_wake, swaps the whole queue out and hands it to writeChunk, which splits it at line ends
 * across files that openNextFile names by creation time and pruneOldFiles keeps to fileCount.
 * Flush and Reopen only raise counters under the mutex; run publishes m_writtenUpTo and
 * m_reopensDone after each chunk and signals m_written, which Flush waits on. A failure reported
 * through fail sets m_failed, which stops writing until Reopen or Start.
 */
#include "terminal/log/term_rotating_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>

// The writer's open file, the bytes written into it so far, and the time last used in a file name,
// so that a second file opened in the same millisecond gets a later name.
struct TTermRotatingLog::FileState {
    QFile file;
    qint64 size = 0;
    qint64 lastNameTime = 0;
};

TTermRotatingLog::TTermRotatingLog(std::function<void(const QString&)> onError)
    : m_onError(std::move(onError)) {}

// Stop joins the writer, and the writer writes what is still queued before it leaves, so lines
// appended before destruction reach the files.
TTermRotatingLog::~TTermRotatingLog() {
    Stop();
}

// Builds a wildcard pattern: baseName followed by one single-character wildcard per digit of the
// stamp that openNextFile writes (4-2-2_6_3) and ".log".
QString TTermRotatingLog::FileNameFilter(const QString& baseName) {
    // Built from parts: a run of question marks in one literal reads as a trigraph.
    const QString q = QStringLiteral("?");
    return baseName + u'_' + q.repeated(4) + u'-' + q.repeated(2) + u'-' + q.repeated(2) + u'_' +
           q.repeated(6) + u'_' + q.repeated(3) + QStringLiteral(".log");
}

void TTermRotatingLog::Start(const Settings& settings) {
    // Any running writer is stopped first, so settings and counters are never reset under a live
    // thread. An empty folder then leaves the log stopped, with IsRunning false.
    Stop();
    m_failed = false;
    if (settings.folder.isEmpty())
        return;
    m_settings = settings;
    // A size or count below one is raised to one. With a zero count, pruneOldFiles would delete
    // even the file just opened.
    m_settings.fileSize = std::max<qint64>(m_settings.fileSize, 1);
    m_settings.fileCount = std::max(m_settings.fileCount, 1);
    {
        std::lock_guard lock(m_mutex);
        m_stop = false;
        // Every counter restarts from zero on each start, so flush targets and reopen counts from
        // an earlier run cannot satisfy waits in this one.
        m_reopensAsked = m_reopensDone = 0;
        m_queue.clear();
        m_queuedUpTo = m_writtenUpTo = 0;
        m_dropped = 0;
    }
    m_file = new FileState;
    // The thread is started last, after FileState exists, because run opens the first file at
    // once.
    m_thread = std::thread([this] { run(); });
}

void TTermRotatingLog::Stop() {
    // Does nothing when no writer runs, so the destructor and Start can both call it.
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so run's wait predicate sees it. run still writes the chunk it takes
        // before leaving the loop.
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
    delete m_file;
    m_file = nullptr;
}

void TTermRotatingLog::AppendLatin1(qint64 msecsSinceEpoch, QByteArrayView station,
                                    const char* text, qsizetype size) {
    // A failed log drops lines here before they are queued, and these are not counted in
    // DroppedLines.
    if (!m_thread.joinable() || m_failed.load(std::memory_order_relaxed))
        return;
    // The line is put together outside the lock; only the copy into the
    // queue is shared with the writer.
    m_line.clear();
    m_clock.Append(msecsSinceEpoch, m_line);
    m_line.append(' ');
    if (!station.isEmpty()) {
        m_line.append(station);
        m_line.append(' ');
    }
    // The byte-by-byte loop runs only when a CR or LF is present; other text goes in with a single
    // append.
    if (std::memchr(text, '\r', size_t(size)) || std::memchr(text, '\n', size_t(size))) {
        for (qsizetype i = 0; i < size; ++i) {
            if (text[i] == '\r')
                m_line.append("<#0D>");
            else if (text[i] == '\n')
                m_line.append("<#0A>");
            else
                m_line.append(text[i]);
        }
    } else {
        m_line.append(text, size);
    }
    m_line.append("\r\n");
    bool wake;
    {
        std::lock_guard lock(m_mutex);
        // With kMaxQueuedBytes at 64 MiB, a 100-byte line that arrives while 64 MiB minus 50 bytes
        // wait is dropped whole. It is counted in m_dropped for the writer's note and in
        // m_droppedTotal for DroppedLines.
        if (m_queue.size() + m_line.size() > kMaxQueuedBytes) {
            ++m_dropped;
            m_droppedTotal.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The writer is woken by the first line, and again when enough
        // have come that it should not wait for more (see run).
        wake = m_queue.isEmpty() ||
               (m_queue.size() < kGatherBytes && m_queue.size() + m_line.size() >= kGatherBytes);
        m_queue.append(m_line);
        m_queuedUpTo += quint64(m_line.size());
    }
    if (wake)
        m_wake.notify_one();
}

void TTermRotatingLog::Flush() {
    if (!m_thread.joinable())
        return;
    std::unique_lock lock(m_mutex);
    // The target is the byte count ever queued at this moment. Later appends raise m_queuedUpTo
    // but not the target, so Flush waits only for lines queued before it.
    const quint64 target = m_queuedUpTo;
    const quint64 reopens = m_reopensAsked;
    // Counting the flush makes run's urgent predicate true, so the writer stops waiting out
    // kGatherTime.
    ++m_flushesAsked;
    m_wake.notify_one();
    // run publishes upTo whether or not it could write, so a failed log still releases Flush.
    // Lines discarded while failed count as done.
    m_written.wait(lock, [&] { return m_writtenUpTo >= target && m_reopensDone >= reopens; });
}

void TTermRotatingLog::Reopen() {
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        // Only a counter. run compares m_reopensAsked with m_reopensDone and calls reopenFile
        // before it writes its next chunk.
        ++m_reopensAsked;
    }
    m_wake.notify_one();
}

void TTermRotatingLog::reopenFile() {
    // The name of the last file used survives the close, so it can be opened again by name.
    const QString path = m_file->file.fileName();
    if (m_file->file.isOpen())
        m_file->file.close();
    // Clearing the flag lets a log that failed try its folder again.
    m_failed = false;
    const QFileInfo info(path);
    // With no name yet, a file that no longer exists, or one already at the size limit, a new file
    // is started instead.
    if (!path.isEmpty() && info.exists() && info.size() < m_settings.fileSize) {
        m_file->file.setFileName(path);
        if (m_file->file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            // The size continues from the file's existing length, so the limit still counts what
            // was written before the reopen.
            m_file->size = m_file->file.size();
            return;
        }
    }
    openNextFile();
}

void TTermRotatingLog::run() {
    // The first file is opened at once, so that a folder that cannot be
    // written is reported when the log is started, not at the first line.
    openNextFile();
    QByteArray chunk;
    for (;;) {
        bool stopping;
        quint64 reopens;
        quint64 dropped;
        quint64 upTo;
        {
            std::unique_lock lock(m_mutex);
            // Sleeps until there is work: a stop, a pending reopen, or queued bytes.
            m_wake.wait(lock, [this] {
                return m_stop || m_reopensAsked != m_reopensDone || !m_queue.isEmpty();
            });
            // Lines come one by one, at fleet scale thousands a second:
            // waking for each would cost more than writing it. The first
            // line waits a little for those that follow, unless someone
            // waits for it.
            const auto urgent = [this] {
                return m_stop || m_reopensAsked != m_reopensDone ||
                       m_flushesAsked != m_flushesSeen || m_queue.size() >= kGatherBytes;
            };
            // A lone line makes urgent false, so the writer waits up to 20 ms for more. It wakes
            // early for a Flush, a reopen, a stop, or 256 KiB of queued bytes.
            if (!urgent())
                m_wake.wait_for(lock, kGatherTime, urgent);
            m_flushesSeen = m_flushesAsked;
            // The swap hands the whole queue to this thread in one step. Callers keep filling the
            // other buffer while the chunk is written outside the lock.
            chunk.swap(m_queue);
            m_queue.clear();
            stopping = m_stop;
            reopens = m_reopensAsked;
            // The dropped count is taken and reset together with the queue, so each note reports
            // only the lines lost since the previous note.
            dropped = m_dropped;
            m_dropped = 0;
            upTo = m_queuedUpTo;
        }
        if (dropped > 0) {
            TTermTimestamper clock;
            QByteArray note = clock.Format(QDateTime::currentMSecsSinceEpoch());
            note.append(" E Continuous log: ")
                .append(QByteArray::number(dropped))
                .append(" lines lost, the disk did not keep up\r\n");
            // The note goes in front of the chunk and carries the current time, not the time of
            // the lost lines.
            chunk.prepend(note);
        }
        // Reopen is handled before writing, so lines queued after a Reopen call go into the
        // reopened file or a new one.
        if (reopens != m_reopensDone)
            reopenFile();
        // A failed log still takes each chunk off the queue and discards it, so the queue does not
        // fill up while writing is off.
        if (!m_failed.load(std::memory_order_relaxed) && !chunk.isEmpty()) {
            writeChunk(chunk);
            if (m_file->file.isOpen())
                m_file->file.flush();
        }
        chunk.clear();
        {
            std::lock_guard lock(m_mutex);
            // Published only after the write and the flush, so a waiting Flush returns once those
            // bytes have been handed to the file or discarded by a failure.
            m_writtenUpTo = upTo;
            m_reopensDone = reopens;
        }
        m_written.notify_all();
        if (stopping)
            break;
    }
    if (m_file->file.isOpen())
        m_file->file.close();
}

// Writes the chunk in pieces that end at line ends. Each file is closed when it reaches fileSize,
// so the next piece opens a new one.
void TTermRotatingLog::writeChunk(const QByteArray& chunk) {
    const char* data = chunk.constData();
    const qsizetype n = chunk.size();
    qsizetype pos = 0;
    while (pos < n) {
        if (!m_file->file.isOpen() && !openNextFile())
            return;
        const qint64 room = m_settings.fileSize - m_file->size;
        qsizetype take;
        if (n - pos <= room) {
            take = n - pos;
        } else {
            // Whole lines only: up to the last line end that still fits.
            const qsizetype limit = pos + qsizetype(std::max<qint64>(room, 0));
            // With fileSize 1000, 990 bytes written and a chunk of two 8-byte lines, room is 10
            // and the search starts 9 bytes past pos. It finds the first line's end, so take is 8.
            // The second line then finds no line end at or after pos, and its file is closed.
            qsizetype end = limit > pos ? chunk.lastIndexOf('\n', limit - 1) : -1;
            if (end >= pos) {
                take = end + 1 - pos;
            } else if (m_file->size == 0) {
                // A line longer than a whole file gets a file of its own.
                end = chunk.indexOf('\n', pos);
                take = (end < 0 ? n : end + 1) - pos;
            } else {
                // The next line does not fit in the room left. The file is closed and the loop
                // opens a new one for it.
                m_file->file.close();
                continue;
            }
        }
        // A short write abandons the rest of the chunk. fail reports it at most once.
        if (m_file->file.write(data + pos, take) != take) {
            fail(QStringLiteral("Continuous log: cannot write to \"%1\" (%2); continuous "
                                "logging is off.")
                     .arg(QDir::toNativeSeparators(m_file->file.fileName()),
                          m_file->file.errorString()));
            m_file->file.close();
            return;
        }
        m_file->size += take;
        pos += take;
        // Closing at the limit makes the next piece open a new file rather than append to a full
        // one.
        if (m_file->size >= m_settings.fileSize)
            m_file->file.close();
    }
}

// Creates the folder when missing, finds an unused name and opens it for appending. Returns false
// after reporting through fail.
bool TTermRotatingLog::openNextFile() {
    QDir dir(m_settings.folder);
    if (!dir.mkpath(QStringLiteral("."))) {
        fail(QStringLiteral("Continuous log: the folder \"%1\" cannot be created; continuous "
                            "logging is off.")
                 .arg(QDir::toNativeSeparators(m_settings.folder)));
        return false;
    }
    // Names carry the creation time; a name already taken moves on by a
    // millisecond so that the names keep sorting in creation order.
    qint64 t = std::max(QDateTime::currentMSecsSinceEpoch(), m_file->lastNameTime + 1);
    QString path;
    for (;; ++t) {
        path = dir.filePath(
            m_settings.baseName + u'_' +
            QDateTime::fromMSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd_HHmmss_zzz")) +
            QStringLiteral(".log"));
        if (!QFileInfo::exists(path))
            break;
    }
    m_file->lastNameTime = t;
    m_file->file.setFileName(path);
    if (!m_file->file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        fail(QStringLiteral("Continuous log: cannot write in the folder \"%1\" (%2); continuous "
                            "logging is off.")
                 .arg(QDir::toNativeSeparators(m_settings.folder), m_file->file.errorString()));
        return false;
    }
    m_file->size = 0;
    // Pruning runs after the new file exists, so the new file counts among the fileCount kept and
    // the oldest ones go.
    pruneOldFiles();
    return true;
}

// Also called on the writer thread by pruneOldFiles. It reads m_settings, which only Start
// changes, and sorts by name, which the naming scheme makes creation order.
QStringList TTermRotatingLog::Files() const {
    if (m_settings.folder.isEmpty())
        return {};
    const QDir dir(m_settings.folder);
    QStringList names =
        dir.entryList({FileNameFilter(m_settings.baseName)}, QDir::Files, QDir::Name);
    for (QString& name : names)
        name = dir.filePath(name);
    return names;
}

void TTermRotatingLog::pruneOldFiles() {
    const QStringList files = Files();
    // With fileCount 4 and six matching files, i takes the values 0 and 1, so the two oldest names
    // are removed. Files left by an earlier run that match the pattern count too.
    for (qsizetype i = 0; i + m_settings.fileCount < files.size(); ++i)
        QFile::remove(files.at(i));
}

void TTermRotatingLog::fail(const QString& message) {
    // exchange lets only the first failure report. Later failures stay silent until reopenFile or
    // Start clears m_failed, and onError runs on the writer thread.
    if (m_failed.exchange(true))
        return;
    if (m_onError)
        m_onError(message);
}
