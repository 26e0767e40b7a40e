#pragma once

// One line of traffic as the terminal saw it, kept beside the rendered pane
// text so that lines can be told apart by kind and station and exported as
// CSV. Display-free, so a service without a window can use the same rows.

#include <QByteArray>
#include <QString>
#include <cstdint>

struct TTermLineRecord {
    qint64 time = 0; // milliseconds since the epoch when the line started
    std::uint8_t kind = 0;
    QString station;  // "address:port", empty when the line has none
    QByteArray bytes; // the raw message bytes, before rendering
};

// "in" for even traffic kinds, "out" for odd ones, empty for the message
// kinds 6..11 and the stray row 16, which carry no direction.
const char* TermDirection(int kind);

// Local date and time with milliseconds, "2026-12-16 14:05:03.123". The
// calendar part is formatted once a second, so a stream of lines costs a few
// digit writes each. Not shared between threads: each user keeps its own.
class TTermTimestamper {
public:
    // Appends the 23 characters for msecsSinceEpoch to out.
    void Append(qint64 msecsSinceEpoch, QByteArray& out);
    QByteArray Format(qint64 msecsSinceEpoch) {
        QByteArray out;
        Append(msecsSinceEpoch, out);
        return out;
    }

private:
    qint64 m_second = -1;
    QByteArray m_secondText; // "yyyy-MM-dd HH:mm:ss" of m_second
};

// CSV with the columns time, kind (its number), kind_name (the kind as a
// word: "sent", "error", ...), direction, station, hex, text (RFC 4180:
// comma separated, CR LF line ends, a field with a comma, quote or line break
// quoted, quotes doubled). hex is the bytes as "02 30 31"; text is the bytes
// in the code page, control characters written as <#0D> the way the pane
// shows them. UTF-8.
QByteArray TermCsvHeader();
void TermAppendCsvRow(QByteArray& out, const TTermLineRecord& record, TTermTimestamper& clock);
