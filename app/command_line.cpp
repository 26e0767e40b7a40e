#include "command_line.h"

#include <QCommandLineParser>

namespace {

// Qt's own options that take a value (QGuiApplication and QApplication read
// them); listed so that the parser lets them through to Qt.
const char* const ToolkitOptionsWithValue[] = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
    "display",         "geometry",           "style",         "stylesheet"};
const char* const ToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// A TCP port from 1 to 65535; 0 would let the system choose one, which no
// station could know.
bool parsePort(const QString& text, int& port) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

} // namespace

TCommandLineResult ParseCommandLine(const QStringList& arguments, const QString& fileVersion) {
    TCommandLineResult result;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Brantle: server for PLC stations that connect over TCP."));
    // Qt's own options are single-dash words (-platform offscreen).
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Listen for stations on TCP port N (1 to 65535) instead of 5700."),
        QStringLiteral("N"));
    parser.addOption(port);
    for (const char* name : ToolkitOptionsWithValue) {
        QCommandLineOption o(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }
    for (const char* name : ToolkitFlags) {
        QCommandLineOption o(QString::fromLatin1(name));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }

    const QString program = arguments.isEmpty() ? QStringLiteral("brantle") : arguments.first();
    auto fail = [&](const QString& text) {
        result.action = TCommandLineResult::Error;
        result.Text = program + QStringLiteral(": ") + text + u'\n';
        return result;
    };
    if (!parser.parse(arguments))
        return fail(parser.errorText() + QStringLiteral("\nTry '") + program +
                    QStringLiteral(" --help'."));
    if (parser.isSet(help)) {
        result.action = TCommandLineResult::Help;
        result.Text = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.action = TCommandLineResult::Version;
        result.Text = QStringLiteral("Brantle ") + fileVersion + u'\n';
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(
            QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    if (parser.isSet(port) && !parsePort(parser.value(port), result.Options.Port))
        return fail(QStringLiteral("--port needs a TCP port number from 1 to 65535, not '%1'.")
                        .arg(parser.value(port)));
    return result;
}
