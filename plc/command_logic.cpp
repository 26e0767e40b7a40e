#include "plc/command_logic.h"

#include "toolkit/errors.h"
#include "utils/lum_utils.h"

#include <QLoggingCategory>

// Why a reply was refused ("brantle.plc"); the operator sees only that the
// command failed. Off unless enabled, since stations on a bad line send
// such replies all day.
Q_LOGGING_CATEGORY(lcPlc, "brantle.plc", QtInfoMsg)

namespace {

constexpr const char* Unit = "CommandLogic";

// The assertion lines are part of the error text an operator may report, so
// they are fixed numbers rather than __LINE__.
constexpr int LineLetterLength = 238;
constexpr int LineLetterKind = 239;
constexpr int LineNumberRange = 240;

constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;

constexpr std::int32_t CodeRead = 0x44;
constexpr std::int32_t CodeWrite = 0x45;

// The request every command sends: header, one element, optional data digit.
// Kept in one place so the three commands cannot drift apart in layout.
QByteArray buildFrame(const TCmd& cmd, int count, const TFaElement& element, int dataDigit) {
    TFrameBuffer frame;
    PutByte(frame, STX);
    PutHexByte(frame, cmd.Station);
    PutHexByte(frame, cmd.Code);
    PutHexByte(frame, count);
    PutElement(frame, element);
    if (dataDigit >= 0)
        PutHexDigit(frame, dataDigit);
    PutChecksum(frame);
    PutByte(frame, ETX);
    return frame.ToByteArray();
}

// The four data digits of a read reply follow the error digit and must all
// lie before the checksum: a reply with fewer digits would otherwise have its
// checksum (or its ETX) read as states.
int parseStates(TCmd& cmd, const QByteArray& reply, std::array<std::int32_t, 4>& states) {
    if (cmd.TCmd::ParseReply(reply) != 0)
        return -1;
    constexpr qsizetype FirstData = 7;
    constexpr qsizetype ChecksumAndEtx = 3;
    if (reply.size() < FirstData - 1 + qsizetype(states.size()) + ChecksumAndEtx) {
        qCDebug(lcPlc) << cmd.GetName() << "reply too short for four states:" << reply;
        cmd.Failure = TCmdFailure::BadReply;
        return -1;
    }
    qsizetype pos = FirstData;
    std::array<std::int32_t, 4> read{};
    for (auto& state : read) {
        const int digit = GetHexDigit(reply, pos);
        if (digit < 0) {
            qCDebug(lcPlc) << cmd.GetName() << "reply has a state that is no hex digit:" << reply;
            cmd.Failure = TCmdFailure::BadReply;
            return -1;
        }
        state = digit;
    }
    states = read;
    return 0;
}

} // namespace

// --- Commands --------------------------------------------------------------------

int TCmd::ParseReply(const QByteArray& reply) {
    const auto refuse = [&](const char* why, TCmdFailure failure = TCmdFailure::BadReply,
                            int detail = 0) {
        qCDebug(lcPlc) << GetName() << "reply refused," << why << reply;
        Failure = failure;
        FailureDetail = detail;
        return -1;
    };
    if (!ChecksumOk(reply))
        return refuse("bad checksum or too short:", TCmdFailure::BadChecksum);
    qsizetype pos = 1;
    if (GetByte(reply, pos) != STX)
        return refuse("no STX:");
    if (GetHexByte(reply, pos) != Station)
        return refuse("another station:");
    if (GetHexByte(reply, pos) != Code)
        return refuse("another command code:");
    // A non-hex error digit reads as -1 and fails like a real error code.
    if (const int digit = GetHexDigit(reply, pos); digit != 0)
        return refuse("error digit set:", TCmdFailure::ErrorDigit, digit);
    return 0;
}

TCmdOutGet::TCmdOutGet() {
    Station = 1;
    Code = CodeRead;
}

void TCmdOutGet::BuildRequest() {
    Request = buildFrame(*this, 4, TFaElement{QByteArrayLiteral("Y"), 0}, -1);
}

int TCmdOutGet::ParseReply(const QByteArray& reply) {
    return parseStates(*this, reply, States);
}

QString TCmdOutGet::GetName() const {
    return QStringLiteral("OutGet");
}

TCmdInGet::TCmdInGet() {
    Station = 1;
    Code = CodeRead;
}

void TCmdInGet::BuildRequest() {
    Request = buildFrame(*this, 4, TFaElement{QByteArrayLiteral("X"), 0}, -1);
}

int TCmdInGet::ParseReply(const QByteArray& reply) {
    return parseStates(*this, reply, States);
}

QString TCmdInGet::GetName() const {
    return QStringLiteral("InGet");
}

TCmdOutSet::TCmdOutSet() {
    Station = 1;
    Code = CodeWrite;
}

void TCmdOutSet::BuildRequest() {
    Request = buildFrame(*this, 1, Element, Value != 0 ? 1 : 0);
}

QString TCmdOutSet::GetName() const {
    return QStringLiteral("OutSet");
}

// --- Frame writers -----------------------------------------------------------------

void PutByte(TFrameBuffer& frame, std::uint8_t b) {
    if (frame.Length < FrameCapacity)
        frame.Bytes[static_cast<std::size_t>(frame.Length++)] = static_cast<char>(b);
}

void PutHexDigit(TFrameBuffer& frame, int v) {
    PutByte(frame, static_cast<std::uint8_t>(HexChar(v)));
}

void PutHexByte(TFrameBuffer& frame, int b) {
    const int low = b & 0xFF;
    PutHexDigit(frame, low >> 4);
    PutHexDigit(frame, low);
}

void PutElement(TFrameBuffer& frame, const TFaElement& e) {
    toolkit::Assert(e.TypeLetter.size() == 1, Unit, LineLetterLength);
    toolkit::Assert(e.TypeLetter == "X" || e.TypeLetter == "Y", Unit, LineLetterKind);
    toolkit::Assert(e.Number >= 0 && e.Number <= 9999, Unit, LineNumberRange);

    PutByte(frame, static_cast<std::uint8_t>(e.TypeLetter.at(0)));

    // Four digits, zero-filled; the range above leaves no fifth.
    for (int divisor = 1000; divisor > 0; divisor /= 10)
        PutByte(frame, static_cast<std::uint8_t>('0' + e.Number / divisor % 10));
}

void PutChecksum(TFrameBuffer& frame) {
    std::uint8_t sum = 0;
    for (qsizetype i = 0; i < frame.Length; ++i)
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(frame.Bytes[i]));
    PutHexByte(frame, sum);
}

// --- Reply readers -------------------------------------------------------------------

int GetByte(const QByteArray& text, qsizetype& pos) {
    if (pos < 1 || pos > text.size())
        return -1;
    return static_cast<std::uint8_t>(text.at(pos++ - 1));
}

int GetHexDigit(const QByteArray& text, qsizetype& pos) {
    if (pos < 1 || pos > text.size())
        return -1;
    const int value = HexValue(text.at(pos - 1));
    if (value >= 0)
        ++pos;
    return value;
}

int GetHexByte(const QByteArray& text, qsizetype& pos) {
    qsizetype p = pos;
    const int high = GetHexDigit(text, p);
    if (high < 0)
        return -1;
    const int low = GetHexDigit(text, p);
    if (low < 0)
        return -1;
    pos = p;
    return high * 16 + low;
}

bool ChecksumOk(const QByteArray& text) {
    const qsizetype length = text.size();
    if (length < 8)
        return false;
    std::uint8_t sum = 0;
    for (qsizetype i = 0; i < length - 3; ++i)
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(text.at(i)));
    qsizetype pos = length - 2;
    return GetHexByte(text, pos) == sum;
}

int HexValue(char c) {
    return HexDigitValue(c, -1);
}

char HexChar(int v) {
    return HexDigitChar(v & 15);
}
