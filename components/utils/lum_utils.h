#pragma once

// Shared routines of the component set that need no display: checkpoints,
// system error texts, tick arithmetic, hex text, the settings-text tokenizer,
// time formatting, positional formatting and colour arithmetic.
// Routines that need a screen live in utils/desktop/desktop.h.

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QVariantList>
#include <cstdint>

enum Tristate : std::uint8_t { TristateUnkn = 0, TristateTrue = 1, TristateFalse = 2 };

// Colour values 0x00BBGGRR; values with the high byte 0xFF name a system
// colour (0xFF000000 | index) that ColorToRGB resolves.
using TColor = std::uint32_t;
inline constexpr TColor clNone = 0x1FFFFFFF;

// --- Diagnostics -----------------------------------------------------------

// A checkpoint for branches that should not be taken: while the unit's switch
// is on it raises an ordinary error carrying the text and catches it at once.
// Nothing reaches the caller and nothing is shown or logged; a debugger that
// stops on thrown errors stops here.
void DebugCheckpoint(const QString& text);

// The system's message text for an error code (errno numbering; the socket
// codes 10000+ of the components map onto errno first), trailing line breaks
// removed and a final full stop kept.
QString SystemErrorText(std::uint32_t code);
// The trimming SystemErrorText applies to a system text: trailing CR and LF
// characters go, and a full stop the text ended with is kept.
QString TrimSystemMessage(const QString& text);

// --- Numbers and ticks -----------------------------------------------------

inline void SetBits(std::uint8_t& b, std::uint8_t mask) { b |= mask; }
// a := a - b modulo 2^32.
void SubWrap(std::uint32_t& a, std::uint32_t b);
// True when more than period ms lie between the tick readings start and now.
bool TicksElapsed(std::uint32_t start, std::uint32_t period, std::uint32_t now);
std::uint32_t SwapByteOrder32(std::uint32_t x);

// --- Hex text --------------------------------------------------------------

int HexDigitValue(char c, int defaultValue);
char HexDigitChar(int v);
QByteArray HexTextToBytes(const QByteArray& text);
QByteArray BytesToHexText(const QByteArray& bytes);

QString BoolToDigit(bool b);
bool TextToBool(const QString& s, bool defaultValue);

// --- Scanning settings text --------------------------------------------------
// Positions count the characters already consumed (0 = nothing consumed).
// Character sets are zero-terminated; the zero character is never a member.

bool CharInSet(QChar c, const char* set);
void SkipCharsInSet(int& pos, const QString& s, const char* set);
int ParseIntAt(int& pos, const QString& s, int defaultValue, bool advance);
// flag on entry: consume the delimiter that ends the token; on return false
// when the token ran to the end of the text or was malformed.
void ParseToken(int& pos, const QString& s, const char* delimiters, QString& token, bool& flag);
void TakeDelimitedToken(QString& s, bool consumeDelimiter, const char* delimiters, QString& token);
void TakeToken(QString& s, QString& token);
bool MatchAt(int& pos, const QString& s, const QString& literal, bool consume);

// --- Formatting --------------------------------------------------------------

// value is a date-time: whole days plus the time of day as a fraction.
void FormatTimeSpan(int decimals, bool asDuration, QString& result, double value);
// The time separator of the user's locale (":" when it has none).
QChar TimeSeparator();
// Overrides the locale's separator; a null QChar returns to the locale's.
void SetTimeSeparatorForTesting(QChar separator);
QString FormatPositional(const QString& format, const QVariantList& args);

// --- Colours -------------------------------------------------------------------

TColor ColorToRGB(TColor c);
TColor RGBColor(int r, int g, int b);
// clNone becomes a transparent QColor; an invalid or fully transparent
// QColor becomes clNone.
QColor ToQColor(TColor c);
TColor FromQColor(const QColor& c);
bool IsDarkColor(TColor c);
TColor BlendColors(TColor c1, TColor c2, int steps, int step);
