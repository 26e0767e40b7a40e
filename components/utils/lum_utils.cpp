#include "utils/lum_utils.h"

#include <QLocale>
#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <netdb.h>
#endif

// --- Diagnostics -----------------------------------------------------------

namespace {

// On from the start and never cleared; kept as a variable so that a debugger
// can turn the checkpoints off while stepping through a session.
bool checkpointSwitch = true;

} // namespace

void DebugCheckpoint(const QString& text) {
    if (!checkpointSwitch)
        return;
    try {
        throw std::runtime_error(text.toStdString());
    } catch (const std::exception&) {
        // Deliberately swallowed: the throw exists only for the debugger.
    }
}

QString TrimSystemMessage(const QString& text) {
    // The first character is never examined, so a text that is nothing but
    // a line break or a full stop stays as it is.
    qsizetype i = text.size() - 1;
    bool fullStop = false;
    while (i > 0) {
        const QChar c = text.at(i);
        if (c == u'\n' || c == u'\r') {
            --i;
        } else if (c == u'.' && !fullStop) {
            fullStop = true;
            --i;
        } else {
            break;
        }
    }
    QString result = text.left(i + 1);
    if (fullStop)
        result += u'.';
    return result;
}

namespace {

#ifndef _WIN32

// The components report socket failures in Windows Sockets numbering; the
// system texts on this platform are keyed by errno.
struct SocketCodeMapping {
    std::uint32_t code;
    int errnoValue;
};

constexpr SocketCodeMapping socketCodes[] = {
    {10004, EINTR},           {10009, EBADF},        {10013, EACCES},
    {10014, EFAULT},          {10022, EINVAL},       {10024, EMFILE},
    {10035, EWOULDBLOCK},     {10036, EINPROGRESS},  {10037, EALREADY},
    {10038, ENOTSOCK},        {10039, EDESTADDRREQ}, {10040, EMSGSIZE},
    {10041, EPROTOTYPE},      {10042, ENOPROTOOPT},  {10043, EPROTONOSUPPORT},
    {10044, ESOCKTNOSUPPORT}, {10045, EOPNOTSUPP},   {10046, EPFNOSUPPORT},
    {10047, EAFNOSUPPORT},    {10048, EADDRINUSE},   {10049, EADDRNOTAVAIL},
    {10050, ENETDOWN},        {10051, ENETUNREACH},  {10052, ENETRESET},
    {10053, ECONNABORTED},    {10054, ECONNRESET},   {10055, ENOBUFS},
    {10056, EISCONN},         {10057, ENOTCONN},     {10058, ESHUTDOWN},
    {10059, ETOOMANYREFS},    {10060, ETIMEDOUT},    {10061, ECONNREFUSED},
    {10062, ELOOP},           {10063, ENAMETOOLONG}, {10064, EHOSTDOWN},
    {10065, EHOSTUNREACH},    {10066, ENOTEMPTY},    {10068, EUSERS},
    {10069, EDQUOT},          {10070, ESTALE},       {10071, EREMOTE},
};

// Name resolution failures (WSAHOST_NOT_FOUND and its siblings) have no errno;
// the resolver's own texts stand in for them.
struct ResolverCodeMapping {
    std::uint32_t code;
    int eaiValue;
};

constexpr ResolverCodeMapping resolverCodes[] = {
    {11001, EAI_NONAME},
    {11002, EAI_AGAIN},
    {11003, EAI_FAIL},
#ifdef EAI_NODATA
    {11004, EAI_NODATA},
#endif
};

bool isKnownErrno(int e) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    return strerrorname_np(e) != nullptr;
#else
    // Elsewhere strerror_r reports an unknown number by failing.
    char buffer[256];
    return ::strerror_r(e, buffer, sizeof buffer) == 0;
#endif
}

QString platformErrorText(std::uint32_t code) {
    for (const auto& m : resolverCodes)
        if (m.code == code)
            return QString::fromLocal8Bit(gai_strerror(m.eaiValue));

    int e = -1;
    if (code >= 10000) {
        for (const auto& m : socketCodes)
            if (m.code == code)
                e = m.errnoValue;
    } else {
        e = static_cast<int>(code);
    }
    if (e < 0 || !isKnownErrno(e))
        return {};
    // generic_category wraps the thread-safe strerror_r; the text is in the
    // user's language and the locale's encoding.
    return QString::fromLocal8Bit(std::generic_category().message(e));
}

#else

QString platformErrorText(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, code, 0x400, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    QString text;
    if (buffer) {
        text = QString::fromWCharArray(buffer, static_cast<qsizetype>(length));
        LocalFree(buffer);
    }
    return text;
}

#endif

} // namespace

QString SystemErrorText(std::uint32_t code) {
    const QString text = platformErrorText(code);
    if (!text.isEmpty())
        return TrimSystemMessage(text);
    if (code == 632)
        return QStringLiteral("Parameter dwSize of the passed structure is not filled.");
    return QStringLiteral("Error ") + QString::number(code, 16).toUpper().rightJustified(8, u'0');
}

// --- Numbers and ticks -----------------------------------------------------

void SubWrap(std::uint32_t& a, std::uint32_t b) {
    a -= b; // unsigned arithmetic wraps modulo 2^32
}

bool TicksElapsed(std::uint32_t start, std::uint32_t period, std::uint32_t now) {
    if (now >= start)
        return now - start > period;
    if (start >= 0x80000000u && now < 0x80000000u)
        return static_cast<std::uint32_t>(now - start) > period;
    // A counter that runs backwards cannot be trusted to ever catch up, so the
    // waiting party is released rather than kept waiting.
    return true;
}

std::uint32_t SwapByteOrder32(std::uint32_t x) {
    return ((x & 0x000000FFu) << 24) | ((x & 0x0000FF00u) << 8) | ((x & 0x00FF0000u) >> 8) |
           ((x & 0xFF000000u) >> 24);
}

// --- Hex text --------------------------------------------------------------

int HexDigitValue(char c, int defaultValue) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return defaultValue;
}

char HexDigitChar(int v) {
    if (v >= 0 && v <= 9)
        return static_cast<char>('0' + v);
    if (v >= 10 && v <= 15)
        return static_cast<char>('A' + v - 10);
    return '?';
}

QByteArray HexTextToBytes(const QByteArray& text) {
    QByteArray result;
    result.reserve(text.size() / 2 + 1);
    int pending = -1;
    for (const char c : text) {
        const int digit = HexDigitValue(c, -1);
        if (digit >= 0) {
            if (pending < 0) {
                pending = digit;
            } else {
                result += static_cast<char>(pending * 16 + digit);
                pending = -1;
            }
            continue;
        }
        if (pending >= 0) {
            result += static_cast<char>(pending);
            pending = -1;
        }
        if (static_cast<unsigned char>(c) >= 0x21)
            result += c;
    }
    if (pending >= 0)
        result += static_cast<char>(pending);
    return result;
}

QByteArray BytesToHexText(const QByteArray& bytes) {
    QByteArray result;
    result.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        result += HexDigitChar(b >> 4);
        result += HexDigitChar(b & 0x0F);
        result += ' ';
    }
    return result;
}

QString BoolToDigit(bool b) {
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

bool TextToBool(const QString& s, bool defaultValue) {
    if (s == u"0")
        return false;
    if (s == u"1")
        return true;
    if (s.compare(u"false", Qt::CaseInsensitive) == 0)
        return false;
    if (s.compare(u"true", Qt::CaseInsensitive) == 0)
        return true;
    return defaultValue;
}

// --- Scanning settings text --------------------------------------------------

bool CharInSet(QChar c, const char* set) {
    if (!set || c.isNull())
        return false;
    for (const char* p = set; *p; ++p)
        if (c.unicode() == static_cast<unsigned char>(*p))
            return true;
    return false;
}

namespace {

// A position outside the text (also a negative one) means nothing remains,
// so a caller's stale position cannot make the scanners read out of bounds.
bool remains(int pos, const QString& s) {
    return pos >= 0 && pos < s.size();
}

bool isDecimalDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

} // namespace

void SkipCharsInSet(int& pos, const QString& s, const char* set) {
    while (remains(pos, s) && CharInSet(s.at(pos), set))
        ++pos;
}

int ParseIntAt(int& pos, const QString& s, int defaultValue, bool advance) {
    int i = pos;
    const bool negative = remains(i, s) && s.at(i) == u'-';
    if (negative)
        ++i;
    int value = 0;
    bool anyDigit = false;
    while (remains(i, s) && isDecimalDigit(s.at(i))) {
        value = value * 10 + (s.at(i).unicode() - u'0');
        anyDigit = true;
        // The capped value fits an int comfortably (at most 10000009).
        if (value > 1000000)
            break;
        ++i;
    }
    if (!anyDigit)
        return defaultValue;
    if (advance)
        pos = i;
    return negative ? -value : value;
}

namespace {

void parseQuotedToken(int& pos, const QString& s, const char* delimiters, QString& token,
                      bool& flag) {
    const int n = static_cast<int>(s.size());
    QString gathered;
    int i = pos;

    // Where the token ended on a character other than the end of the text.
    const auto endAt = [&](int at, bool atDelimiter) {
        token = gathered;
        if (atDelimiter && flag) {
            pos = at + 1;
        } else {
            pos = at;
            if (!atDelimiter)
                flag = false;
        }
    };
    const auto endOfTextAfterPiece = [&] {
        token = gathered;
        flag = false;
        pos = n;
    };
    const auto endOfTextInsidePiece = [&] {
        token.clear();
        flag = false;
        pos = n;
    };

    // Each round starts on a double quote or a '#'.
    for (;;) {
        if (s.at(i) == u'"') {
            ++i;
            for (;;) {
                if (i >= n)
                    return endOfTextInsidePiece();
                if (s.at(i) == u'"') {
                    if (i + 1 < n && s.at(i + 1) == u'"') {
                        gathered += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                gathered += s.at(i);
                ++i;
            }
            if (i >= n)
                return endOfTextAfterPiece();
            const QChar next = s.at(i);
            if (next == u'"' || next == u'#')
                continue;
            return endAt(i, CharInSet(next, delimiters));
        }

        // A character code: '#' and decimal digits.
        ++i;
        if (i >= n)
            return endOfTextInsidePiece();
        if (!isDecimalDigit(s.at(i)))
            return endAt(i, false);
        int code = 0;
        while (i < n && isDecimalDigit(s.at(i))) {
            code = (code * 10 + (s.at(i).unicode() - u'0')) % 256;
            ++i;
        }
        if (i >= n) {
            gathered += QChar(code);
            return endOfTextAfterPiece();
        }
        const QChar next = s.at(i);
        if (next == u'"' || next == u'#') {
            gathered += QChar(code);
            continue;
        }
        if (CharInSet(next, delimiters)) {
            gathered += QChar(code);
            return endAt(i, true);
        }
        // A code is complete only before a quote, a code, a delimiter or the
        // end; anything else makes the token malformed and the code is lost.
        return endAt(i, false);
    }
}

void parseParenthesisedToken(int& pos, const QString& s, const char* delimiters, QString& token,
                             bool& flag) {
    const qsizetype close = s.indexOf(u')', pos + 1);
    if (close < 0) {
        token = s.mid(pos + 1);
        pos = static_cast<int>(s.size());
        return;
    }
    token = s.mid(pos + 1, close - pos - 1);
    // The ')' itself is consumed; a delimiter after it only when asked for.
    if (flag && close + 1 < s.size() && CharInSet(s.at(close + 1), delimiters)) {
        pos = static_cast<int>(close + 2);
    } else {
        pos = static_cast<int>(close + 1);
        flag = false;
    }
}

void parsePlainToken(int& pos, const QString& s, const char* delimiters, QString& token,
                     bool& flag) {
    int i = pos;
    while (remains(i, s) && !CharInSet(s.at(i), delimiters))
        ++i;
    token = s.mid(pos, i - pos);
    if (i >= s.size()) {
        pos = i;
        flag = false;
        return;
    }
    pos = flag ? i + 1 : i;
}

} // namespace

void ParseToken(int& pos, const QString& s, const char* delimiters, QString& token, bool& flag) {
    if (!remains(pos, s)) {
        token.clear();
        return;
    }
    const QChar first = s.at(pos);
    if (first == u'"' || first == u'#')
        parseQuotedToken(pos, s, delimiters, token, flag);
    else if (first == u'(')
        parseParenthesisedToken(pos, s, delimiters, token, flag);
    else
        parsePlainToken(pos, s, delimiters, token, flag);
}

void TakeDelimitedToken(QString& s, bool consumeDelimiter, const char* delimiters, QString& token) {
    int pos = 0;
    bool flag = consumeDelimiter;
    ParseToken(pos, s, delimiters, token, flag);
    s.remove(0, pos);
}

void TakeToken(QString& s, QString& token) {
    TakeDelimitedToken(s, true, " ,\t", token);
}

bool MatchAt(int& pos, const QString& s, const QString& literal, bool consume) {
    if (pos < 0 || pos > s.size())
        return false;
    if (!QStringView(s).mid(pos).startsWith(literal))
        return false;
    if (consume)
        pos += static_cast<int>(literal.size());
    return true;
}

// --- Formatting --------------------------------------------------------------

namespace {

QChar localeTimeSeparator() {
    // The separator is whatever follows the hours in the locale's time format
    // ("HH:mm:ss", "H.mm", ...); formats that quote text there get ':'.
    const QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
    qsizetype i = 0;
    while (i < format.size() && format.at(i) != u'h' && format.at(i) != u'H')
        ++i;
    while (i < format.size() && (format.at(i) == u'h' || format.at(i) == u'H'))
        ++i;
    if (i < format.size()) {
        const QChar c = format.at(i);
        if (!c.isLetterOrNumber() && !c.isSpace() && c != u'\'')
            return c;
    }
    return u':';
}

std::atomic<char16_t> timeSeparatorOverride{0};

} // namespace

QChar TimeSeparator() {
    if (const char16_t forced = timeSeparatorOverride.load(std::memory_order_relaxed))
        return QChar(forced);
    static const QChar fromLocale = localeTimeSeparator();
    return fromLocale;
}

void SetTimeSeparatorForTesting(QChar separator) {
    timeSeparatorOverride.store(separator.unicode(), std::memory_order_relaxed);
}

void FormatTimeSpan(int decimals, bool asDuration, QString& result, double value) {
    const int n = std::clamp(decimals, 0, 7);
    std::int64_t scale = 1;
    for (int k = 0; k < n; ++k)
        scale *= 10;
    const auto s = static_cast<double>(scale);

    double seconds = asDuration ? value * 86400.0 : (value - std::floor(value)) * 86400.0;
    // NaN would survive the clamp and make the integer conversions undefined.
    if (std::isnan(seconds))
        seconds = 0.0;
    seconds = std::clamp(seconds, -2e9, 2e9);

    // nearbyint rounds ties to even under the default rounding mode.
    auto f = static_cast<std::int64_t>(std::nearbyint((seconds - std::floor(seconds)) * s));
    // With four or more decimals the last digit is noise of the double; one
    // unit off the next whole second, or off the whole second, is taken as it.
    if (scale > 1000 && f == scale - 1)
        f = scale;
    std::int64_t d;
    if (f >= scale) {
        d = static_cast<std::int64_t>(std::nearbyint(seconds));
        f = 0;
    } else {
        if (scale > 1000 && f == 1)
            f = 0;
        d = static_cast<std::int64_t>(std::nearbyint(seconds - static_cast<double>(f) / s));
    }

    const QChar sep = TimeSeparator();
    result = QString::number(d / 3600);
    result += sep;
    result += QString::number((d % 3600) / 60).rightJustified(2, u'0');
    result += sep;
    result += QString::number(d % 60).rightJustified(2, u'0');
    if (n > 0) {
        result += u'.';
        result += QString::number(f).rightJustified(n, u'0');
    }
}

namespace {

bool argumentText(const QVariant& v, QString& text) {
    const QMetaType type = v.metaType();
    switch (type.id()) {
    case QMetaType::Bool:
        text = v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
        return true;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
        text = QString::number(v.toLongLong());
        return true;
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        text = QString::number(v.toULongLong());
        return true;
    case QMetaType::Double:
    case QMetaType::Float:
        // The general format: shortest of fixed and exponent notation, 15
        // significant digits.
        text = QString::number(v.toDouble(), 'g', 15);
        return true;
    case QMetaType::VoidStar:
        text = u':' + QString::number(reinterpret_cast<quintptr>(v.value<void*>()), 16)
                          .toUpper()
                          .rightJustified(8, u'0');
        return true;
    default:
        break;
    }
    if (type.flags().testFlag(QMetaType::PointerToQObject)) {
        const QObject* object = v.value<QObject*>();
        text = u'(' +
               (object ? QString::fromLatin1(object->metaObject()->className())
                       : QStringLiteral("nil")) +
               u')';
        return true;
    }
    if (type == QMetaType::fromType<const QMetaObject*>()) {
        const auto* meta = v.value<const QMetaObject*>();
        text = meta ? QString::fromLatin1(meta->className()) : QString();
        return true;
    }
    if (v.canConvert<QString>()) {
        text = v.toString();
        return true;
    }
    return false;
}

QString pad(const QString& text, int width, QChar fill, qsizetype runLength) {
    const qsizetype missing = width - text.size();
    if (missing <= 0)
        return text;
    if (runLength <= 1)
        return QString(missing, fill) + text;
    if (runLength == 2)
        return text + QString(missing, fill);
    const qsizetype before = missing / 2;
    return QString(before, fill) + text + QString(missing - before, u' ');
}

// Reads decimal digits at i; false when there are none. Large numbers are
// capped so that a long run of digits cannot overflow.
bool readNumber(const QString& f, qsizetype& i, int& number) {
    if (i >= f.size() || !isDecimalDigit(f.at(i)))
        return false;
    number = 0;
    while (i < f.size() && isDecimalDigit(f.at(i))) {
        if (number < 100000000)
            number = number * 10 + (f.at(i).unicode() - u'0');
        ++i;
    }
    return true;
}

} // namespace

QString FormatPositional(const QString& format, const QVariantList& args) {
    QString result;
    result.reserve(format.size());
    qsizetype i = 0;
    const qsizetype n = format.size();
    while (i < n) {
        const QChar c = format.at(i);
        if (c != u'%') {
            result += c;
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            result += u'%';
            ++i;
            continue;
        }
        if (format.at(i + 1) == u'%') {
            result += u'%';
            i += 2;
            continue;
        }

        qsizetype j = i + 1;
        const bool parenthesised = format.at(j) == u'(';
        if (parenthesised)
            ++j;
        QChar runChar;
        qsizetype runLength = 0;
        if (j < n && (format.at(j) == u' ' || format.at(j) == u'-' || format.at(j) == u'0')) {
            runChar = format.at(j);
            while (j < n && format.at(j) == runChar) {
                ++j;
                ++runLength;
            }
        }
        int first = 0;
        if (!readNumber(format, j, first)) {
            // Not a placeholder: the '%' is ordinary text.
            result += u'%';
            ++i;
            continue;
        }
        int second = 0;
        bool hasWidth = false;
        if (j + 1 < n && format.at(j) == u':' && isDecimalDigit(format.at(j + 1))) {
            ++j;
            readNumber(format, j, second);
            hasWidth = true;
        }
        if (parenthesised) {
            if (j >= n || format.at(j) != u')') {
                i = j; // dropped
                continue;
            }
            ++j;
        }
        i = j;

        const int index = hasWidth ? second : first;
        if (index < 1 || index > args.size())
            continue;
        QString text;
        if (!argumentText(args.at(index - 1), text))
            continue;
        if (hasWidth) {
            if (runLength > 3)
                continue;
            const QChar fill = (runChar == u'-' || runChar == u'0') ? runChar : QChar(u' ');
            text = pad(text, first, fill, runLength);
        }
        result += text;
    }
    return result;
}

// --- Colours -------------------------------------------------------------------

namespace {

// The classic system colour table with the defaults of a current Windows
// desktop (index = COLOR_* constant), so that components written against
// clBtnFace, clWindow and friends paint the same everywhere.
constexpr TColor rgb(int r, int g, int b) {
    return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}

constexpr TColor systemColors[] = {
    rgb(200, 200, 200), // 0 scroll bar
    rgb(0, 0, 0),       // 1 background (desktop)
    rgb(153, 180, 209), // 2 active caption
    rgb(191, 205, 219), // 3 inactive caption
    rgb(240, 240, 240), // 4 menu
    rgb(255, 255, 255), // 5 window
    rgb(100, 100, 100), // 6 window frame
    rgb(0, 0, 0),       // 7 menu text
    rgb(0, 0, 0),       // 8 window text
    rgb(0, 0, 0),       // 9 caption text
    rgb(180, 180, 180), // 10 active border
    rgb(244, 247, 252), // 11 inactive border
    rgb(171, 171, 171), // 12 application workspace
    rgb(0, 120, 215),   // 13 highlight
    rgb(255, 255, 255), // 14 highlight text
    rgb(240, 240, 240), // 15 button face
    rgb(160, 160, 160), // 16 button shadow
    rgb(109, 109, 109), // 17 grey text
    rgb(0, 0, 0),       // 18 button text
    rgb(0, 0, 0),       // 19 inactive caption text
    rgb(255, 255, 255), // 20 button highlight
    rgb(105, 105, 105), // 21 3D dark shadow
    rgb(227, 227, 227), // 22 3D light
    rgb(0, 0, 0),       // 23 info text
    rgb(255, 255, 225), // 24 info background
    rgb(0, 0, 0),       // 25 (unused)
    rgb(0, 102, 204),   // 26 hot light
    rgb(185, 209, 234), // 27 gradient active caption
    rgb(215, 228, 242), // 28 gradient inactive caption
    rgb(51, 153, 255),  // 29 menu highlight
    rgb(240, 240, 240), // 30 menu bar
};

int Channel(TColor c, int shift) {
    return static_cast<int>((c >> shift) & 0xFF);
}

} // namespace

TColor ColorToRGB(TColor c) {
    // Negative colour values (high bit set) are system colours; an index the
    // table does not know resolves to black, as the system does.
    if (c & 0x80000000u) {
        const std::uint32_t index = c & 0xFFu;
        return index < std::size(systemColors) ? systemColors[index] : 0;
    }
    return c;
}

TColor RGBColor(int r, int g, int b) {
    return rgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
}

QColor ToQColor(TColor c) {
    if (c == clNone)
        return QColor(Qt::transparent);
    const TColor rgb = ColorToRGB(c);
    return QColor(Channel(rgb, 0), Channel(rgb, 8), Channel(rgb, 16));
}

TColor FromQColor(const QColor& c) {
    if (!c.isValid() || c.alpha() == 0)
        return clNone;
    const QColor rgb = c.toRgb();
    return RGBColor(rgb.red(), rgb.green(), rgb.blue());
}

bool IsDarkColor(TColor c) {
    const TColor rgb = ColorToRGB(c);
    return Channel(rgb, 0) * 292 + Channel(rgb, 8) * 594 + Channel(rgb, 16) * 114 < 128000;
}

TColor BlendColors(TColor c1, TColor c2, int steps, int step) {
    if (c1 == clNone || c2 == clNone)
        return clNone;
    if (steps == 0)
        return c1;
    const TColor a = ColorToRGB(c1);
    const TColor b = ColorToRGB(c2);
    const auto blend = [&](int shift) {
        const std::int64_t from = Channel(a, shift);
        const std::int64_t to = Channel(b, shift);
        // 64-bit so that a large step cannot overflow; '/' truncates toward zero.
        const std::int64_t v = from + (to - from) * step / steps;
        return static_cast<int>(std::clamp<std::int64_t>(v, 0, 255));
    };
    return rgb(blend(0), blend(8), blend(16));
}
