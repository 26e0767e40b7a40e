#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>

// The terminal's log: the pane's characters, appended as bytes. Other
// programs may read (and write) the file while it is open. Failures switch
// logging off or are ignored; the owner may ask ErrorString why an Open
// failed.
class TTermLogFile {
public:
    TTermLogFile() = default;
    TTermLogFile(const TTermLogFile&) = delete;
    TTermLogFile& operator=(const TTermLogFile&) = delete;
    ~TTermLogFile() { Close(); }

    // Opens (creating when missing, keeping what is there) and appends CR LF
    // CR LF to separate this run from the previous one.
    bool Open(const QString& fileName);
    void Close();
    bool IsOpen() const { return m_file.isOpen(); }
    // The system's reason for the last failure, such as "Permission denied".
    QString ErrorString() const { return m_file.errorString(); }

    void Append(const char* data, qsizetype size);
    void Append(const QByteArray& bytes) { Append(bytes.constData(), bytes.size()); }
    // Once the file is larger than maxLen, its newest (maxLen div 10) * 9
    // bytes are moved to the front and the rest is cut off. When they cannot
    // all be read back the file is left as it is; the next call tries again.
    void LimitSize(std::int32_t maxLen);

private:
    QFile m_file;
};
