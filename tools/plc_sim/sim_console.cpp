/*
 * Declares the simulator's command-line options, turns their values into a SimConfig, and carries
 * out the commands typed on the console against a SimulatedStation. ReadOptions checks each number
 * against its range and stops at the first bad option, leaving its message in error.
 * Console::execute splits a line into words, picks the command by its first word regardless of
 * case and returns a text to print plus whether to quit. Misbehaviour commands change the
 * station's Faults in place, so they hold from the next request the station handles.
 */
#include "sim_console.h"

#include "serial_link.h"

#include <QCommandLineParser>
#include <QStringList>
#include <optional>

namespace plcsim {

namespace {

// Upper bound for every millisecond value, options and console alike: 600000 ms, ten minutes.
constexpr int kMaxDelayMs = 600000;
// The shortest non-zero toggle interval; 0 means no toggling.
constexpr int kMinToggleMs = 10;

// Fails on text toInt cannot read and on values outside min..max, both bounds included; "65536"
// for a port range 1..65535 gives nullopt.
std::optional<int> parseInt(const QString& text, int min, int max) {
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < min || v > max)
        return std::nullopt;
    return v;
}

// Case-insensitive: "ON", "Off", "1" and "0" are read; anything else, such as "yes", gives
// nullopt.
std::optional<bool> parseOnOff(const QString& text) {
    const QString t = text.toLower();
    if (t == u"1" || t == u"on")
        return true;
    if (t == u"0" || t == u"off")
        return false;
    return std::nullopt;
}

// "x2" -> 2 for letter 'x'.
std::optional<int> parseElement(const QString& token, char16_t letter) {
    // Exactly a letter of either case and one digit: "X3" and "x3" give 3, "x10" fails on its
    // length.
    if (token.size() != 2 || token[0].toLower() != QChar(letter))
        return std::nullopt;
    // digitValue is -1 for a non-digit, caught by n < 0; digits from kElements on are refused, so
    // "x7" fails with four elements.
    const int n = token[1].digitValue();
    if (n < 0 || n >= SimulatedStation::kElements)
        return std::nullopt;
    return n;
}

// 0 switches toggling off; 1..9 ms are refused.
bool validToggle(int ms) {
    return ms == 0 || ms >= kMinToggleMs;
}

QString range(int min, int max) {
    return QStringLiteral("%1..%2").arg(min).arg(max);
}

} // namespace

void AddOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral(
        "Simulated PLC station for Brantle. Connects to the server like a station's GPRS\n"
        "modem and answers its requests with four inputs X0..X3 and four outputs Y0..Y3.\n"
        "Type 'help' on standard input while it runs for the commands that change inputs\n"
        "and misbehaviour."));
    parser.addHelpOption();
    // Names are given without dashes; an entry with a third string takes a value under that name,
    // the others are plain switches.
    parser.addOptions({
        {QStringLiteral("host"),
         QStringLiteral("Server address: the one Brantle listens on (its --listen), an IPv4 or "
                        "IPv6 address (::1 or [::1]) or a host name (default 127.0.0.1)."),
         QStringLiteral("address")},
        {QStringLiteral("port"), QStringLiteral("Server port (default 5700)."),
         QStringLiteral("port")},
        {QStringLiteral("station"), QStringLiteral("Station number 0..255 (default 1)."),
         QStringLiteral("n")},
        {QStringLiteral("inputs"), QStringLiteral("Initial inputs X0..X3, e.g. 1010."),
         QStringLiteral("bits")},
        {QStringLiteral("toggle-every"),
         QStringLiteral("Flip one input every ms milliseconds, X0, X1, X2, X3 in turn."),
         QStringLiteral("ms")},
        {QStringLiteral("greeting"),
         QStringLiteral("Send text first on every connection, before any answer, as a modem\n"
                        "names itself (\\r and \\n for CR and LF), e.g. 'ID:4711\\r\\n'."),
         QStringLiteral("text")},
        {QStringLiteral("once"),
         QStringLiteral("Do not reconnect; exit when the connection fails or ends.")},
        {QStringLiteral("retry"), QStringLiteral("Pause before reconnecting (default 1000)."),
         QStringLiteral("ms")},
        {QStringLiteral("quiet"),
         QStringLiteral("Do not print the traffic and the handling of each request.")},
        {QStringLiteral("silent"), QStringLiteral("Carry out requests but never answer.")},
        {QStringLiteral("delay"), QStringLiteral("Answer ms milliseconds late."),
         QStringLiteral("ms")},
        {QStringLiteral("bad-checksum"), QStringLiteral("Answer with a wrong checksum.")},
        {QStringLiteral("error"),
         QStringLiteral("Refuse every request with error digit n (1..15)."), QStringLiteral("n")},
        {QStringLiteral("split"), QStringLiteral("Send answers in pieces of n bytes."),
         QStringLiteral("n")},
        {QStringLiteral("split-delay"),
         QStringLiteral("Pause between the pieces of --split (default 50)."), QStringLiteral("ms")},
        {QStringLiteral("stray-before"),
         QStringLiteral("Send these bytes before every answer, e.g. \"41 42\"."),
         QStringLiteral("hex")},
        {QStringLiteral("stray-after"),
         QStringLiteral("Send these bytes after every answer, e.g. \"58 03\"."),
         QStringLiteral("hex")},
        {QStringLiteral("serial"),
         QStringLiteral("Play the station on a serial line instead of over TCP: a device\n"
                        "path such as /dev/ttyUSB0 or /dev/pts/3, or COMn for /dev/ttyS<n-1>."),
         QStringLiteral("device")},
        {QStringLiteral("baud"), QStringLiteral("Speed of --serial (default 19200)."),
         QStringLiteral("n")},
    });
}

bool ReadOptions(const QCommandLineParser& parser, SimConfig& config, QString& error) {
    // An unset option keeps the target's default and counts as success; a bad value leaves the
    // target unchanged and returns false with the message set.
    const auto intOption = [&](const QString& name, int min, int max, int& target) {
        if (!parser.isSet(name))
            return true;
        const auto v = parseInt(parser.value(name), min, max);
        if (!v) {
            error = QStringLiteral("--%1 wants a number in %2").arg(name, range(min, max));
            return false;
        }
        target = *v;
        return true;
    };
    // Same pattern for hex byte lists, read by ParseHexBytes.
    const auto hexOption = [&](const QString& name, QByteArray& target) {
        if (!parser.isSet(name))
            return true;
        const auto v = ParseHexBytes(parser.value(name));
        if (!v) {
            error = QStringLiteral("--%1 wants hex bytes, e.g. \"41 42 03\"").arg(name);
            return false;
        }
        target = *v;
        return true;
    };

    if (parser.isSet(QStringLiteral("host"))) {
        config.host = parser.value(QStringLiteral("host")).trimmed();
        // An IPv6 address may come in brackets, as beside a port.
        if (config.host.size() > 2 && config.host.startsWith(u'[') && config.host.endsWith(u']'))
            config.host = config.host.mid(1, config.host.size() - 2);
        // A host of only spaces trims to empty and is refused here.
        if (config.host.isEmpty()) {
            error = QStringLiteral("--host wants an address or a host name");
            return false;
        }
    }
    // Read into an int and narrowed only after the 1..65535 check, so the value always fits in
    // quint16.
    int port = config.port;
    Faults& f = config.faults;
    // The || chain stops at the first failing option, so error names that one and later options
    // are not read.
    if (!intOption(QStringLiteral("port"), 1, 65535, port) ||
        !intOption(QStringLiteral("station"), 0, 255, config.station) ||
        !intOption(QStringLiteral("toggle-every"), 0, kMaxDelayMs, config.toggleEveryMs) ||
        !intOption(QStringLiteral("retry"), 10, kMaxDelayMs, config.retryMs) ||
        !intOption(QStringLiteral("delay"), 0, kMaxDelayMs, f.replyDelayMs) ||
        !intOption(QStringLiteral("error"), 1, 15, f.errorCode) ||
        !intOption(QStringLiteral("split"), 1, SimulatedStation::kMaxFrame, f.splitSize) ||
        !intOption(QStringLiteral("split-delay"), 0, kMaxDelayMs, f.splitDelayMs) ||
        !hexOption(QStringLiteral("stray-before"), f.strayBefore) ||
        !hexOption(QStringLiteral("stray-after"), f.strayAfter))
        return false;
    config.port = static_cast<quint16>(port);
    // The range check above lets 0..kMaxDelayMs through; this one refuses 1..9 as well.
    if (!validToggle(config.toggleEveryMs)) {
        error = QStringLiteral("--toggle-every wants 0 or at least %1 ms").arg(kMinToggleMs);
        return false;
    }
    if (parser.isSet(QStringLiteral("inputs"))) {
        const auto bits = ParseBits(parser.value(QStringLiteral("inputs")));
        if (!bits) {
            error = QStringLiteral("--inputs wants four digits 0 or 1 for X0..X3, e.g. 1010");
            return false;
        }
        config.inputs = *bits;
    }
    if (parser.isSet(QStringLiteral("serial")))
        config.serialDevice = parser.value(QStringLiteral("serial"));
    if (parser.isSet(QStringLiteral("baud"))) {
        bool ok = false;
        config.baud = parser.value(QStringLiteral("baud")).toInt(&ok);
        // --baud without --serial is refused whatever its value, before the value is judged.
        if (config.serialDevice.isEmpty()) {
            error = QStringLiteral("--baud goes with --serial");
            return false;
        }
        // A number such as 12345 reads fine but is not a rate the serial component knows.
        if (!ok || !SerialLink::IsKnownBaudRate(config.baud)) {
            error = QStringLiteral("--baud wants one of 110, 300, 600, 1200, 2400, 4800, 9600, "
                                   "19200, 38400, 57600, 115200, 230400, 460800");
            return false;
        }
    }
    config.once = parser.isSet(QStringLiteral("once"));
    config.greeting = GreetingBytes(parser.value(QStringLiteral("greeting")));
    config.quiet = parser.isSet(QStringLiteral("quiet"));
    // Switches are assigned outright, so each is true exactly when given.
    f.silent = parser.isSet(QStringLiteral("silent"));
    f.badChecksum = parser.isSet(QStringLiteral("bad-checksum"));
    // Any word that is not an option, or an option's value, ends the run with an error.
    if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first());
        return false;
    }
    return true;
}

QString Console::helpText() {
    return QStringLiteral(
        "Inputs and outputs:\n"
        "  x<n> 0|1          set input Xn (n = 0..3), e.g. x2 1\n"
        "  toggle x<n>       flip input Xn\n"
        "  inputs <bits>     set X0..X3 at once, e.g. inputs 1010\n"
        "  y<n> 0|1          set output Yn as if switched on site\n"
        "  toggle-every <ms> flip X0, X1, X2, X3 in turn every ms (0 stops)\n"
        "  station <n>       answer as station n\n"
        "Misbehaviour (each stays until switched off; 'normal' clears all):\n"
        "  silent on|off     carry out requests but never answer\n"
        "  delay <ms>        answer late (0 = at once)\n"
        "  bad-checksum on|off\n"
        "  error <n>         refuse requests with error digit n (0 = off)\n"
        "  split <n> [<ms>]  answer in n-byte pieces, ms apart (0 = off)\n"
        "  stray-before <hex>|off, stray-after <hex>|off\n"
        "                    extra bytes around every answer, e.g. stray-after 58 03\n"
        "  normal            behave again\n"
        "Other: status, help, quit");
}

// connectionState is optional; without it the station line carries only the number.
QString Console::status() const {
    QStringList lines;
    lines << QStringLiteral("station %1%2")
                 .arg(m_station.station())
                 .arg(connectionState ? QStringLiteral(", ") + connectionState() : QString());
    lines << QStringLiteral("inputs  X0..X3 = %1%2")
                 .arg(m_station.inputsText(),
                      toggleEveryMs > 0
                          ? QStringLiteral(" (one flips every %1 ms)").arg(toggleEveryMs)
                          : QString());
    lines << QStringLiteral("outputs Y0..Y3 = %1").arg(m_station.outputsText());
    lines << QStringLiteral("misbehaviour: %1").arg(m_station.faults().describe());
    return lines.join(u'\n');
}

ConsoleResult Console::execute(const QString& line) {
    // simplified collapses runs of whitespace, so "  x2   1 " gives the words "x2" and "1".
    const QStringList words = line.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    const QString cmd = words[0].toLower();
    const QStringList args = words.mid(1);
    // All arguments joined by single spaces, for the stray commands whose hex bytes span several
    // words.
    const QString rest = args.join(u' ');
    Faults& f = m_station.faults();
    const auto usage = [&](const QString& how) {
        return ConsoleResult{QStringLiteral("usage: %1").arg(how)};
    };

    if (cmd == u"help" || cmd == u"?")
        return {helpText()};
    if (cmd == u"quit" || cmd == u"exit")
        return {QString(), true};
    if (cmd == u"status")
        return {status()};

    // Recognised by the shape of the first word, e.g. "x2 1" sets X2; anything but exactly one
    // argument gives a usage naming that element.
    if (const auto n = parseElement(cmd, u'x')) {
        const auto on = args.size() == 1 ? parseOnOff(args[0]) : std::nullopt;
        if (!on)
            return usage(QStringLiteral("x%1 0|1").arg(*n));
        m_station.setInput(*n, *on);
        return {QStringLiteral("inputs X0..X3 = %1").arg(m_station.inputsText())};
    }
    // Outputs changed here are what the server's output requests read back afterwards.
    if (const auto n = parseElement(cmd, u'y')) {
        const auto on = args.size() == 1 ? parseOnOff(args[0]) : std::nullopt;
        if (!on)
            return usage(QStringLiteral("y%1 0|1").arg(*n));
        m_station.setOutput(*n, *on);
        return {QStringLiteral("outputs Y0..Y3 = %1").arg(m_station.outputsText())};
    }
    if (cmd == u"toggle") {
        // "toggle X1" and "toggle x1" work; "toggle 1" does not, since the element must carry its
        // letter.
        const auto n = args.size() == 1 ? parseElement(args[0], u'x') : std::nullopt;
        if (!n)
            return usage(QStringLiteral("toggle x<n>, n = 0..3"));
        m_station.toggleInput(*n);
        return {QStringLiteral("inputs X0..X3 = %1").arg(m_station.inputsText())};
    }
    if (cmd == u"inputs") {
        const auto bits = args.size() == 1 ? ParseBits(args[0]) : std::nullopt;
        if (!bits)
            return usage(QStringLiteral("inputs <four digits 0|1 for X0..X3>"));
        m_station.setInputs(*bits);
        return {QStringLiteral("inputs X0..X3 = %1").arg(m_station.inputsText())};
    }
    // Same rules as --toggle-every; updates the figure shown by status and, through onToggleEvery,
    // the timer in main.
    if (cmd == u"toggle-every") {
        const auto ms = args.size() == 1 ? parseInt(args[0], 0, kMaxDelayMs) : std::nullopt;
        if (!ms || !validToggle(*ms))
            return usage(QStringLiteral("toggle-every <ms>, 0 or %1..%2")
                             .arg(kMinToggleMs)
                             .arg(kMaxDelayMs));
        toggleEveryMs = *ms;
        // Without the callback only the figure shown by status changes.
        if (onToggleEvery)
            onToggleEvery(*ms);
        return {*ms == 0 ? QStringLiteral("input toggling stopped")
                         : QStringLiteral("one input flips every %1 ms").arg(*ms)};
    }
    if (cmd == u"station") {
        const auto n = args.size() == 1 ? parseInt(args[0], 0, 255) : std::nullopt;
        if (!n)
            return usage(QStringLiteral("station <0..255>"));
        m_station.setStation(*n);
        return {QStringLiteral("answering as station %1").arg(*n)};
    }

    // Misbehaviour: every command answers with the whole resulting set, so a
    // typo that leaves something on is seen at once.
    const auto faultsNow = [&] {
        return ConsoleResult{QStringLiteral("misbehaviour: %1").arg(f.describe())};
    };
    // One branch for both switches; the conditional picks which field gets the value.
    if (cmd == u"silent" || cmd == u"bad-checksum") {
        const auto on = args.size() == 1 ? parseOnOff(args[0]) : std::nullopt;
        if (!on)
            return usage(cmd + QStringLiteral(" on|off"));
        (cmd == u"silent" ? f.silent : f.badChecksum) = *on;
        return faultsNow();
    }
    if (cmd == u"delay") {
        const auto ms = args.size() == 1 ? parseInt(args[0], 0, kMaxDelayMs) : std::nullopt;
        if (!ms)
            return usage(QStringLiteral("delay <ms>, %1").arg(range(0, kMaxDelayMs)));
        f.replyDelayMs = *ms;
        return faultsNow();
    }
    if (cmd == u"error") {
        // Unlike --error (1..15), 0 is allowed here and switches the error digit off.
        const auto n = args.size() == 1 ? parseInt(args[0], 0, 15) : std::nullopt;
        if (!n)
            return usage(QStringLiteral("error <0..15>, 0 = off"));
        f.errorCode = *n;
        return faultsNow();
    }
    if (cmd == u"split") {
        // Takes one or two arguments; a size of 0 switches splitting off. "split 3" keeps the
        // current pause, "split 3 100" also sets it to 100 ms.
        const auto n = !args.isEmpty() && args.size() <= 2
                           ? parseInt(args[0], 0, SimulatedStation::kMaxFrame)
                           : std::nullopt;
        const auto ms = args.size() == 2 ? parseInt(args[1], 0, kMaxDelayMs)
                                         : std::optional<int>(f.splitDelayMs);
        // Both values are checked before either is written, so a bad pause leaves the size
        // unchanged as well.
        if (!n || !ms)
            return usage(
                QStringLiteral("split <bytes 0..%1> [<ms>]").arg(SimulatedStation::kMaxFrame));
        f.splitSize = *n;
        f.splitDelayMs = *ms;
        return faultsNow();
    }
    if (cmd == u"stray-before" || cmd == u"stray-after") {
        QByteArray& target = cmd == u"stray-before" ? f.strayBefore : f.strayAfter;
        // "off" in any case clears the bytes; anything else is read as hex, e.g. "stray-after 58
        // 03".
        if (rest.toLower() == u"off") {
            target.clear();
            return faultsNow();
        }
        const auto bytes = ParseHexBytes(rest);
        if (!bytes)
            return usage(cmd + QStringLiteral(" <hex bytes>|off, e.g. %1 41 42 03").arg(cmd));
        target = *bytes;
        return faultsNow();
    }
    if (cmd == u"normal") {
        // Only the Faults are reset to their defaults; the station number, inputs and outputs stay
        // as they are.
        f = Faults{};
        return faultsNow();
    }
    // Quotes the first word as typed, not lowered.
    return {QStringLiteral("unknown command '%1'; type help").arg(words[0])};
}

} // namespace plcsim
