#include "controller/headless_service.h"
#include "form_main.h"
#include "toolkit/widgets/application.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

namespace {

struct TCommandLine {
    bool Fleet = false;
    bool Headless = false;
    int Port = 5700;
    QString LogFile;
};

// Read before any application object exists: the service must not create
// a QApplication, which would need a display.
bool parseCommandLine(int argc, char** argv, TCommandLine& out) {
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Brantle, a server for PLC stations."));
    parser.addHelpOption();
    const QCommandLineOption fleet(QStringLiteral("fleet"),
                                   QStringLiteral("Every station gets its own command cycle."));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run without a window, in fleet mode, as a service."));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Also write the terminal lines to <file>."),
                                 QStringLiteral("file"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("TCP port to listen on (default 5700)."),
                                  QStringLiteral("port"), QStringLiteral("5700"));
    parser.addOptions({fleet, headless, log, port});
    if (!parser.parse(args)) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return false;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fprintf(stdout, "%s", qPrintable(parser.helpText()));
        std::exit(0);
    }
    bool ok = false;
    out.Port = parser.value(port).toInt(&ok);
    if (!ok || out.Port < 0 || out.Port > 65535) {
        std::fprintf(stderr, "Invalid port: %s\n", qPrintable(parser.value(port)));
        return false;
    }
    out.Fleet = parser.isSet(fleet);
    out.Headless = parser.isSet(headless);
    out.LogFile = parser.value(log);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    TCommandLine cmd;
    if (!parseCommandLine(argc, argv, cmd))
        return 2;
    if (cmd.Headless) {
        THeadlessOptions options;
        options.ServerPort = cmd.Port;
        options.LogFile = cmd.LogFile;
        return THeadlessService::Run(argc, argv, options);
    }
    toolkit::Application app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Brantle"));
    QApplication::setApplicationName(QStringLiteral("Brantle"));
    QApplication::setOrganizationName(QStringLiteral("Lum"));
    TfrmMainSettings settings;
    settings.ServerPort = cmd.Port;
    settings.Fleet = cmd.Fleet;
    settings.LogFile = cmd.LogFile;
    TfrmMain frmMain(settings);
    frmMain.show();
    return QApplication::exec();
}
