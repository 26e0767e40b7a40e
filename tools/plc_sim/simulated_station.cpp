/*
 * Plays the PLC side of the protocol as a byte-in, chunks-out state machine, and holds the text
 * parsers that the console and the command line share. receive gathers bytes from STX to ETX, and
 * handleFrame checks each finished frame's checksum, station and code. It then either applies the
 * errorCode fault or lets execute act on the X and Y arrays. The reply from buildReply can then
 * get a bad checksum, be withheld when silent, or be turned by schedule into timed Chunks that
 * carry the stray bytes and split pieces. The faults are read when each frame completes, so a
 * change made between requests applies to the next answer.
 */
#include "simulated_station.h"

#include <QStringList>

// The frame helpers here are deliberately our own rather than those of the
// server's plc library: a simulator that shared the server's checksum or digit
// code would agree with any mistake in it.

namespace plcsim {

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;

// Both letter cases are accepted, so requests and console hex may use lowercase. -1 marks any
// other character, and callers treat it as unreadable.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Only the low four bits are used, so larger values wrap: appendHexByte with 0x100 writes "00".
char HexDigitChar(int v) {
    return "0123456789ABCDEF"[v & 15];
}

// Two hex digits at pos, or -1.
int hexByteAt(QByteArrayView text, qsizetype pos) {
    // A field that runs past the end reads as unreadable instead of reading out of bounds. "4F"
    // gives 4*16+15 = 79.
    if (pos < 0 || pos + 2 > text.size())
        return -1;
    const int hi = HexDigitValue(text[pos]);
    const int lo = HexDigitValue(text[pos + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The checksum is the low byte of the plain sum of the unsigned byte values.
int sum8(QByteArrayView bytes) {
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<unsigned char>(c);
    return static_cast<int>(sum & 0xFF);
}

void appendHexByte(QByteArray& out, int v) {
    out.append(HexDigitChar(v >> 4));
    out.append(HexDigitChar(v));
}

// Index 0 comes first, so X0 on and the rest off prints "1000".
QString bitsText(const std::array<bool, SimulatedStation::kElements>& bits) {
    QString text;
    for (bool b : bits)
        text.append(b ? u'1' : u'0');
    return text;
}

} // namespace

// splitDelayMs is left out: it only matters when splitSize is positive, and its default is not
// zero.
bool Faults::any() const {
    return silent || replyDelayMs > 0 || badChecksum || errorCode != 0 || splitSize > 0 ||
           !strayBefore.isEmpty() || !strayAfter.isEmpty();
}

QString Faults::describe() const {
    QStringList parts;
    if (silent)
        parts << QStringLiteral("silent");
    if (replyDelayMs > 0)
        parts << QStringLiteral("reply delay %1 ms").arg(replyDelayMs);
    if (badChecksum)
        parts << QStringLiteral("bad checksum");
    if (errorCode != 0)
        parts << QStringLiteral("error code %1").arg(errorCode);
    if (splitSize > 0)
        parts << QStringLiteral("split into %1-byte pieces %2 ms apart")
                     .arg(splitSize)
                     .arg(splitDelayMs);
    if (!strayBefore.isEmpty())
        parts << QStringLiteral("stray bytes before: %1").arg(HexDump(strayBefore));
    if (!strayAfter.isEmpty())
        parts << QStringLiteral("stray bytes after: %1").arg(HexDump(strayAfter));
    // Parts appear in the order of the checks above. A default Faults gives "none".
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
}

SimulatedStation::SimulatedStation(int station) : m_station(station) {}

QString SimulatedStation::inputsText() const {
    return bitsText(m_inputs);
}

QString SimulatedStation::outputsText() const {
    return bitsText(m_outputs);
}

// Called after every finished or dropped frame, so leftover bytes never join the next frame.
void SimulatedStation::resetReceiver() {
    m_frame.clear();
    m_inFrame = false;
}

void SimulatedStation::log(const QString& text, bool warning) const {
    if (onLog)
        onLog(text, warning);
}

QList<Chunk> SimulatedStation::receive(QByteArrayView bytes) {
    QList<Chunk> out;
    for (char c : bytes) {
        // An STX always starts a fresh frame, even in the middle of one. The old frame is reported
        // only if it held more than its own STX.
        if (c == kStx) {
            if (m_inFrame && m_frame.size() > 1)
                log(QStringLiteral("unfinished frame dropped: %1").arg(HexDump(m_frame)), true);
            m_frame = QByteArray(1, kStx);
            m_inFrame = true;
        } else if (!m_inFrame) {
            // Noise between frames is dropped without a note: logging it byte
            // by byte would bury the frames that matter.
        } else {
            m_frame.append(c);
            // ETX is tested before the length limit, so a frame whose kMaxFrame-th byte is ETX is
            // still handled.
            if (c == kEtx) {
                // Several frames in one call add their chunks in arrival order.
                out += handleFrame(m_frame);
                resetReceiver();
            } else if (m_frame.size() >= kMaxFrame) {
                log(QStringLiteral("frame longer than %1 bytes dropped").arg(kMaxFrame), true);
                resetReceiver();
            }
        }
    }
    return out;
}

QList<Chunk> SimulatedStation::handleFrame(const QByteArray& frame) {
    // STX, station (2), checksum (2), ETX at the very least.
    if (frame.size() < 6) {
        log(QStringLiteral("frame too short, no reply: %1").arg(HexDump(frame)), true);
        return {};
    }
    // The checksum is the two hex digits just before ETX, and it covers every byte before them,
    // STX included.
    const qsizetype csPos = frame.size() - 3;
    const int expected = sum8(QByteArrayView(frame).first(csPos));
    const int given = hexByteAt(frame, csPos);
    if (given != expected) {
        log(QStringLiteral("bad checksum (frame says %1, sum is %2), no reply")
                .arg(given < 0 ? QStringLiteral("??")
                               : QString::number(given, 16).toUpper().rightJustified(2, u'0'))
                .arg(QString::number(expected, 16).toUpper().rightJustified(2, u'0')),
            true);
        return {};
    }
    const int station = hexByteAt(frame, 1);
    // Only the low byte of m_station is compared, matching the two hex digits a request carries.
    // Station 257 therefore answers requests for 01.
    if (station != (m_station & 0xFF)) {
        log(station < 0 ? QStringLiteral("unreadable station number, no reply")
                        : QStringLiteral("request for station %1 ignored").arg(station),
            true);
        return {};
    }
    const int code = hexByteAt(frame, 3);
    if (code < 0) {
        // Without a code there is nothing sensible to echo in a reply header.
        log(QStringLiteral("unreadable command code, no reply"), true);
        return {};
    }

    const QByteArrayView body = QByteArrayView(frame).sliced(5, csPos - 5);
    QByteArray data;
    QString note;
    int error = 0;
    // This fault refuses the request before execute runs, so outputs stay as they were and input
    // reads are not counted. The code is cut to one hex digit.
    if (m_faults.errorCode != 0) {
        error = m_faults.errorCode & 15;
        note = QStringLiteral("refused on purpose with error %1").arg(error);
    } else {
        error = execute(code, body, data, note);
    }
    // Requests that were carried out are logged too, but not as warnings.
    log(note, error != 0);

    QByteArray reply = buildReply(m_station, code, error, data);
    // A read of X0 while it is on gives buildReply(1, 0x44, 0, "1"). Its sum is
    // 02+30+31+34+34+30+31 = 0x12C, so the checksum is 2C, and this branch writes 2D over it. FF
    // would become 00.
    if (m_faults.badChecksum) {
        const int good = hexByteAt(reply, reply.size() - 3);
        QByteArray wrong;
        appendHexByte(wrong, good + 1);
        reply.replace(reply.size() - 3, 2, wrong);
    }
    // Silence is checked after execution, so a withheld set still changes the outputs.
    if (m_faults.silent) {
        log(QStringLiteral("silent: reply withheld"), true);
        return {};
    }
    return schedule(reply);
}

int SimulatedStation::execute(int code, QByteArrayView body, QByteArray& data, QString& note) {
    // body: count (2 hex), element letter, number (4 decimal), data digits.
    if (code != kCodeRead && code != kCodeSet) {
        note = QStringLiteral("unknown command %1, error %2")
                   .arg(QString::number(code, 16).toUpper())
                   .arg(ErrUnknownCommand);
        return ErrUnknownCommand;
    }
    if (body.size() < 7) {
        note = QStringLiteral("request too short, error %1").arg(ErrMalformed);
        return ErrMalformed;
    }
    // The count is two hex digits and the number four decimal digits: "02Y0001" followed by "10"
    // sets Y1 on and Y2 off.
    const int count = hexByteAt(body, 0);
    const char letter = body[2];
    int number = 0;
    for (char c : body.sliced(3, 4)) {
        if (c < '0' || c > '9') {
            number = -1;
            break;
        }
        number = number * 10 + (c - '0');
    }
    const QByteArrayView digits = body.sliced(7);
    if (count < 0 || number < 0) {
        note = QStringLiteral("unreadable count or element number, error %1").arg(ErrMalformed);
        return ErrMalformed;
    }
    const QString range = count == 1 ? QStringLiteral("%1%2").arg(QLatin1Char(letter)).arg(number)
                                     : QStringLiteral("%1%2..%1%3")
                                           .arg(QLatin1Char(letter))
                                           .arg(number)
                                           .arg(number + count - 1);
    // Only uppercase X and Y are known, and number + count may not exceed kElements. "02Y0003"
    // fails, and so does a count of 0.
    const bool known =
        (letter == 'X' || letter == 'Y') && count >= 1 && number + count <= kElements;
    if (!known) {
        note = QStringLiteral("no such elements (%1%2, count %3), error %4")
                   .arg(QLatin1Char(letter))
                   .arg(number, 4, 10, QLatin1Char('0'))
                   .arg(count)
                   .arg(ErrBadElement);
        return ErrBadElement;
    }

    if (code == kCodeRead) {
        if (!digits.isEmpty()) {
            note = QStringLiteral("read with data digits, error %1").arg(ErrMalformed);
            return ErrMalformed;
        }
        const auto& bits = letter == 'X' ? m_inputs : m_outputs;
        for (int i = 0; i < count; ++i)
            data.append(bits.at(number + i) ? '1' : '0');
        note = QStringLiteral("read %1 = %2").arg(range, QString::fromLatin1(data));
        // Only successful reads of inputs are counted.
        if (letter == 'X')
            ++m_inputReads;
        return 0;
    }

    if (letter != 'Y') {
        note = QStringLiteral("inputs cannot be set, error %1").arg(ErrBadElement);
        return ErrBadElement;
    }
    // The digit count must equal the element count. Every digit is checked before any output
    // changes, so a bad digit leaves the outputs untouched.
    if (digits.size() != count) {
        note = QStringLiteral("set of %1 elements with %2 data digits, error %3")
                   .arg(count)
                   .arg(digits.size())
                   .arg(ErrMalformed);
        return ErrMalformed;
    }
    for (char c : digits) {
        if (c != '0' && c != '1') {
            note = QStringLiteral("data digit %1 is not 0 or 1, error %2")
                       .arg(QLatin1Char(c))
                       .arg(ErrMalformed);
            return ErrMalformed;
        }
    }
    for (int i = 0; i < count; ++i)
        m_outputs.at(number + i) = digits[i] == '1';
    note = QStringLiteral("set %1 := %2, outputs now %3")
               .arg(range, QString::fromLatin1(digits.toByteArray()), outputsText());
    return 0;
}

QList<Chunk> SimulatedStation::schedule(QByteArray reply) const {
    // Stray bytes are joined to the reply before splitting, so they are split and delayed along
    // with it.
    const QByteArray wire = m_faults.strayBefore + reply + m_faults.strayAfter;
    QList<Chunk> out;
    if (m_faults.splitSize <= 0) {
        out.append({m_faults.replyDelayMs, wire});
        return out;
    }
    // Only the first piece waits replyDelayMs. A 10-byte wire with splitSize 3 gives pieces of 3,
    // 3, 3 and 1 bytes, the last three each after splitDelayMs.
    for (qsizetype pos = 0; pos < wire.size(); pos += m_faults.splitSize)
        out.append({pos == 0 ? m_faults.replyDelayMs : m_faults.splitDelayMs,
                    wire.mid(pos, m_faults.splitSize)});
    return out;
}

QByteArray SimulatedStation::buildReply(int station, int code, int error, QByteArrayView data) {
    QByteArray reply;
    reply.append(kStx);
    appendHexByte(reply, station);
    appendHexByte(reply, code);
    // The error is a single hex digit, so only its low four bits are sent.
    reply.append(HexDigitChar(error));
    reply.append(data);
    // The checksum covers STX through the data, the same span handleFrame checks on requests.
    appendHexByte(reply, sum8(reply));
    reply.append(kEtx);
    return reply;
}

std::optional<std::array<bool, SimulatedStation::kElements>> ParseBits(const QString& text) {
    // The text must have exactly kElements characters, each 0 or 1, with the leftmost for element
    // 0.
    if (text.size() != SimulatedStation::kElements)
        return std::nullopt;
    std::array<bool, SimulatedStation::kElements> bits{};
    for (int i = 0; i < SimulatedStation::kElements; ++i) {
        if (text[i] != u'0' && text[i] != u'1')
            return std::nullopt;
        bits.at(i) = text[i] == u'1';
    }
    return bits;
}

std::optional<QByteArray> ParseHexBytes(const QString& text) {
    QByteArray digits;
    for (QChar c : text) {
        // Separators are skipped anywhere, even inside a byte, so "5 803" reads as 58 03.
        if (c.isSpace() || c == u',')
            continue;
        // Non-ASCII is refused first because casting it to char could yield a valid hex digit.
        if (c.unicode() > 0x7F || HexDigitValue(static_cast<char>(c.unicode())) < 0)
            return std::nullopt;
        digits.append(static_cast<char>(c.unicode()));
    }
    // This is checked after filtering, so text made only of separators also counts as empty.
    if (digits.isEmpty() || digits.size() % 2 != 0)
        return std::nullopt;
    QByteArray bytes;
    for (qsizetype i = 0; i < digits.size(); i += 2)
        bytes.append(static_cast<char>(hexByteAt(digits, i)));
    return bytes;
}

QString HexDump(QByteArrayView bytes) {
    // Bytes 0x58 and 0x03 give "58 03". Empty input gives an empty string.
    return QString::fromLatin1(bytes.toByteArray().toHex(' ')).toUpper();
}

QByteArray GreetingBytes(const QString& text, int number) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A backslash before any other character yields that character. A trailing backslash is
        // kept as it is.
        if (text[i] == u'\\' && i + 1 < text.size()) {
            const QChar next = text[++i];
            out += next == u'r' ? QChar(u'\r') : next == u'n' ? QChar(u'\n') : next;
            continue;
        }
        out += text[i];
    }
    // {n} is replaced after escapes are resolved, so a backslash before the brace does not keep it
    // literal. A number of 12 gives "12".
    out.replace(QStringLiteral("{n}"), QString::number(number));
    return out.toUtf8();
}

} // namespace plcsim
