#pragma once

// PLC station commands: the request frames they build and the reply frames
// they accept.
//
// A request is STX, station, command code and element count as hex byte
// pairs, the element (type letter and four decimal digits), optional data
// digits, a two-digit additive checksum and ETX. A reply echoes station and
// code, adds one error digit and the data digits, and closes with the same
// kind of checksum. Hex digits are written upper-case and read in either case.

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>

// One PLC element: "X" for an input, "Y" for an output, and its number.
struct TFaElement {
    QByteArray TypeLetter;
    std::int32_t Number = 0;
};

// Why a command failed. The reply judgement sets the reply faults; the
// command cycle and the controller set the rest.
enum class TCmdFailure : std::uint8_t {
    None = 0,
    NoReply,     // every send timed out; detail: the number of sends
    BadChecksum, // the reply's checksum did not match (or it was too short)
    ErrorDigit,  // the station answered with an error; detail: the digit (-1 not hex)
    BadReply,    // a reply of another station, another code or a wrong form
    Refused,     // never sent: nobody connected, or no station given
    StationLeft, // the station went before it answered
    ModeSwitch,  // dropped by a change between classic and fleet mode
};

// Base of the PLC commands. A command carries its own station and code,
// builds its request and judges the reply handed to it.
class TCmd {
public:
    TCmd() = default;
    TCmd(const TCmd&) = delete;
    TCmd& operator=(const TCmd&) = delete;

    // Rebuilds Request from the current fields; may be called repeatedly.
    virtual void BuildRequest() = 0;
    // 0 when the reply belongs to this command and is well formed, else -1.
    // The base checks the checksum and the header shared by all replies.
    virtual int ParseReply(const QByteArray& reply);
    // The command's name in every terminal message about it.
    virtual QString GetName() const = 0;

    virtual ~TCmd() = default;

    // Written by the command cycle just before the completion handler runs.
    bool Success = false;
    // Why it failed, and the figure that goes with the reason.
    TCmdFailure Failure = TCmdFailure::None;
    std::int32_t FailureDetail = 0;
    // The identity its requester was given (0: none).
    std::uint64_t Id = 0;
    QByteArray Request;
    std::int32_t Station = 0;
    std::int32_t Code = 0;
};

// Reads the four outputs Y0..Y3.
class TCmdOutGet : public TCmd {
public:
    TCmdOutGet();
    void BuildRequest() override;
    int ParseReply(const QByteArray& reply) override;
    QString GetName() const override;

    // One hex digit per output after a successful parse: 0 off, else on.
    std::array<std::int32_t, 4> States{};
};

// Reads the four inputs X0..X3.
class TCmdInGet : public TCmd {
public:
    TCmdInGet();
    void BuildRequest() override;
    int ParseReply(const QByteArray& reply) override;
    QString GetName() const override;

    std::array<std::int32_t, 4> States{};
};

// Switches one output. Element and Value are filled in by the creator.
class TCmdOutSet : public TCmd {
public:
    TCmdOutSet();
    void BuildRequest() override;
    QString GetName() const override;

    TFaElement Element;
    std::int32_t Value = 0;
};

// --- Frame writers -----------------------------------------------------------

inline constexpr qsizetype FrameCapacity = 32768;

// A request under construction: a fixed buffer and the count of bytes used.
// Writers drop every byte that would not fit, so an over-long frame is cut
// at the capacity rather than overrunning the buffer.
struct TFrameBuffer {
    std::array<char, FrameCapacity> Bytes;
    qsizetype Length = 0;

    QByteArray ToByteArray() const { return QByteArray(Bytes.data(), Length); }
};

void PutByte(TFrameBuffer& frame, std::uint8_t b);
// One hex digit for the low four bits of v.
void PutHexDigit(TFrameBuffer& frame, int v);
// Two hex digits for the low byte of b, high nibble first.
void PutHexByte(TFrameBuffer& frame, int b);
// The type letter and the number as four zero-filled decimal digits. Raises
// toolkit::EAssertionFailed("CommandLogic", line) on a malformed element.
void PutElement(TFrameBuffer& frame, const TFaElement& e);
// Two hex digits of the 8-bit sum of every byte written so far.
void PutChecksum(TFrameBuffer& frame);

// --- Reply readers -------------------------------------------------------------
// Positions are 1-based. A reader moves pos past what it read only when it
// succeeds; on failure it returns -1 and leaves pos alone.

// The byte at pos as 0..255.
int GetByte(const QByteArray& text, qsizetype& pos);
// The hex digit at pos as 0..15.
int GetHexDigit(const QByteArray& text, qsizetype& pos);
// Two hex digits at pos as 0..255.
int GetHexByte(const QByteArray& text, qsizetype& pos);
// True when the text has at least 8 characters and the two hex digits before
// its last character equal the 8-bit sum of everything before them.
bool ChecksumOk(const QByteArray& text);

// 0..15 for a hex digit of either case, -1 for anything else.
int HexValue(char c);
// The upper-case hex digit of v & 15.
char HexChar(int v);
