#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <array>
#include <functional>
#include <optional>

namespace plcsim {

// Ways the simulated station can be told to misbehave. All of them can be
// combined; the default value is a well-behaved station.
struct Faults {
    bool silent = false;      // execute requests but never answer
    int replyDelayMs = 0;     // wait this long before the first byte of an answer
    bool badChecksum = false; // answer with a checksum one higher than it should be
    int errorCode = 0;        // 1..15: refuse every request with this error digit
    int splitSize = 0;        // >0: write the answer in pieces of this many bytes
    int splitDelayMs = 50;    // pause between those pieces
    QByteArray strayBefore;   // sent in front of every answer
    QByteArray strayAfter;    // sent after every answer

    bool any() const;
    QString describe() const; // "none" or a comma-separated list
};

// One write to the connection, made delayMs after the previous one.
struct Chunk {
    int delayMs = 0;
    QByteArray bytes;
    bool operator==(const Chunk&) const = default;
};

// Error digits the station puts into an answer to a request it cannot carry
// out. A request with a bad checksum or for another station gets no answer at
// all: with a broken frame the station cannot even be sure it was addressed.
enum StationError : int {
    ErrUnknownCommand = 1, // command code other than 0x44 (read) and 0x45 (set)
    ErrBadElement = 2,     // element letter, number or count outside X0..X3 / Y0..Y3
    ErrMalformed = 3,      // fields that are not hex/decimal digits, wrong length, bad data
};

// The PLC side of the protocol: collects request frames out of the received
// byte stream, carries them out against four inputs X0..X3 and four outputs
// Y0..Y3, and says which bytes to send back and when. No sockets or timers
// here, so the behaviour can be checked byte by byte.
class SimulatedStation {
public:
    static constexpr int kElements = 4;
    static constexpr int kCodeRead = 0x44;
    static constexpr int kCodeSet = 0x45;
    // A request is at most 12 header bytes, one data digit per element, the
    // checksum and ETX; anything much longer is noise and is thrown away.
    static constexpr int kMaxFrame = 64;

    explicit SimulatedStation(int station = 1);

    int station() const { return m_station; }
    void setStation(int station) { m_station = station; }

    bool input(int n) const { return m_inputs.at(n); }
    void setInput(int n, bool on) { m_inputs.at(n) = on; }
    void toggleInput(int n) { m_inputs.at(n) = !m_inputs.at(n); }
    void setInputs(const std::array<bool, kElements>& bits) { m_inputs = bits; }
    bool output(int n) const { return m_outputs.at(n); }
    void setOutput(int n, bool on) { m_outputs.at(n) = on; }
    QString inputsText() const; // "1010" for X0 and X2 on
    // Reads of the inputs carried out so far, for players that change the
    // inputs between one reading and the next.
    int inputReads() const { return m_inputReads; }
    QString outputsText() const; // likewise for Y0..Y3

    Faults& faults() { return m_faults; }
    const Faults& faults() const { return m_faults; }

    // Feeds received bytes in; returns the writes to make, in order. A request
    // may arrive in any number of pieces; several requests in one piece are
    // answered one after the other.
    QList<Chunk> receive(QByteArrayView bytes);
    // Forgets a half-received frame, for a new connection.
    void resetReceiver();

    // Notes about what the station did with each frame; warning is set for
    // frames it did not carry out.
    std::function<void(const QString& text, bool warning)> onLog;

    // A reply frame: STX, station, code, error digit, data, checksum, ETX.
    static QByteArray buildReply(int station, int code, int error, QByteArrayView data);

private:
    QList<Chunk> handleFrame(const QByteArray& frame);
    // Carries out a request addressed to this station; returns the error digit
    // and fills data with the digits of a read.
    int execute(int code, QByteArrayView body, QByteArray& data, QString& note);
    QList<Chunk> schedule(QByteArray reply) const;
    void log(const QString& text, bool warning) const;

    int m_station;
    std::array<bool, kElements> m_inputs{};
    std::array<bool, kElements> m_outputs{};
    Faults m_faults;
    QByteArray m_frame; // frame being collected, from its STX
    bool m_inFrame = false;
    int m_inputReads = 0;
};

// Value parsing shared by the command line and the console.
std::optional<std::array<bool, SimulatedStation::kElements>> ParseBits(const QString& text);
// "41 42 03", "414203" or "41,42"; an empty or odd-length text is refused.
std::optional<QByteArray> ParseHexBytes(const QString& text);
// Bytes as "02 30 31 ..." for the traffic log.
QString HexDump(QByteArrayView bytes);

// The greeting a station sends when it connects, as given on a command line:
// "\r", "\n" and "\\" stand for CR, LF and a backslash, "{n}" for number
// (the load tool's station count, from 1). Empty for an empty text.
QByteArray GreetingBytes(const QString& text, int number = 1);

} // namespace plcsim
