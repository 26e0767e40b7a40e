/*
 * Keeps one open log file: Open positions writing at the end after a run separator, Append writes
 * straight through, and LimitSize, when the owner calls it, moves the newest bytes to the front so
 * later appends continue at the new end.
 */
#include "terminal/term_log_file.h"

#include "terminal/term_render.h"

bool TTermLogFile::Open(const QString& fileName) {
    Close();
    if (fileName.isEmpty())
        return false;
    m_file.setFileName(fileName);
    // Unbuffered: readers of the shared file see each message as it is written.
    if (!m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return false;
    // Without this seek the separator and appends would overwrite the previous runs from the
    // start.
    m_file.seek(m_file.size());
    m_file.write("\r\n\r\n", 4);
    return true;
}

void TTermLogFile::Close() {
    if (m_file.isOpen())
        m_file.close();
}

void TTermLogFile::Append(const char* data, qsizetype size) {
    if (!m_file.isOpen() || size <= 0)
        return;
    m_file.write(data, size);
}

void TTermLogFile::LimitSize(std::int32_t maxLen) {
    if (!m_file.isOpen())
        return;
    const qint64 size = m_file.size();
    const qint64 keep = TermLogKeepBytes(size, maxLen);
    if (keep < 0)
        return;
    // keep == 0 skips reading, so the file is simply emptied.
    QByteArray tail;
    if (keep > 0) {
        if (!m_file.seek(size - keep))
            return;
        tail = m_file.read(keep);
        if (tail.size() != keep) {
            m_file.seek(m_file.size());
            return;
        }
    }
    // The tail is written over the old start before resize cuts the rest; seek(keep) puts the next
    // Append right after it.
    m_file.seek(0);
    if (keep > 0)
        m_file.write(tail);
    m_file.resize(keep);
    m_file.seek(keep);
}
