#include "appinfo/file_version_info.h"
#include "appinfo/lum_app_info.h"
#include "command_line.h"
#include "composition/composition.h"
#include "app/main_window/form_main.h"
#include "app/settings/form_mqtt_settings.h"
#include "app/settings/form_settings.h"
#include "history/recorder/station_history_recorder.h"
#include "composition/serial_station.h"
#include "service/headless_service.h"
#include "app/stations/stations_window.h"
#include "terminal/lum_terminal.h"
#include "toolkit/unix_signals.h"
#include "toolkit/widgets/application.h"
#include "web/auth.h"
#include "web/web_options.h"
#include "i18n/language.h"
#include "eventloop/epoll_dispatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <memory>

namespace {

void setNames() {
    QCoreApplication::setApplicationName(QStringLiteral("Brantle"));
    QCoreApplication::setOrganizationName(QStringLiteral("Lum"));
}

// The state directory systemd gives a service (the first, when it gives several).
QString stateDirectory() {
    return qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
}

// Without HOME, Qt takes the file-system root for the home folder; a service
// started so (as root, by a unit that sets no HOME) must not write there.
bool hasHome() {
    return !qEnvironmentVariable("HOME").isEmpty();
}

// The service keeps a continuous log unless told not to: under systemd in
// its state directory, otherwise in the user's data folder.
QString headlessLogFolder(const QString& chosen) {
    if (chosen == QStringLiteral("none"))
        return {};
    if (!chosen.isEmpty())
        return chosen;
    const QString state = stateDirectory();
    if (!state.isEmpty())
        return state + QStringLiteral("/logs");
    setNames();
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/logs");
}

// Deletes an object when it is destroyed, unless the object's owner has
// deleted it already.
class TDeleteUnlessGone : public QObject {
public:
    explicit TDeleteUnlessGone(QObject* object) : m_object(object) {}
    ~TDeleteUnlessGone() override { delete m_object.data(); }

private:
    QPointer<QObject> m_object;
};

// Stores a web user: the password is one line on standard input (not
// echoed on a terminal), kept only as its Argon2id hash.
int addWebUser(const TCommandLineOptions& o) {
    setNames();
    const QString file = o.Web.UsersFile.isEmpty() ? web::DefaultUsersFile() : o.Web.UsersFile;
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "Password for %s: ", o.AddUserName.toLocal8Bit().constData());
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fputc('\n', stderr);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() < 8) {
        std::fprintf(stderr, "brantle: the password needs at least 8 characters.\n");
        return 2;
    }
    QByteArray password = QByteArray::fromStdString(line);
    std::fill(line.begin(), line.end(), '\0');
    const QByteArray hash = web::HashPassword(password);
    password.fill('\0');
    QDir().mkpath(QFileInfo(file).absolutePath());
    QString error;
    if (hash.isEmpty() ||
        !web::UserFile::Put(file, {o.AddUserName, *web::RoleFromName(o.AddUserRole), hash},
                            &error)) {
        std::fprintf(stderr, "brantle: %s\n",
                     (error.isEmpty() ? QStringLiteral("the password could not be hashed") : error)
                         .toLocal8Bit()
                         .constData());
        return 1;
    }
    std::printf("Web user %s (%s) stored in %s.\n", o.AddUserName.toLocal8Bit().constData(),
                o.AddUserRole.toLocal8Bit().constData(), file.toLocal8Bit().constData());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The command line is read before any window exists, so --help, --version
    // and a bad option work without a display.
    TCommandLineResult commandLine;
    {
        QCoreApplication core(argc, argv);
        setNames();
        const TFileVersionInfo version;
        commandLine = ParseCommandLine(QCoreApplication::arguments(), version.FileVersion());
    }
    switch (commandLine.action) {
    case TCommandLineResult::Help:
    case TCommandLineResult::Version:
        std::fputs(commandLine.Text.toLocal8Bit().constData(), stdout);
        return 0;
    case TCommandLineResult::Error:
        std::fputs(commandLine.Text.toLocal8Bit().constData(), stderr);
        return 2;
    case TCommandLineResult::AddUser: {
        QCoreApplication core(argc, argv);
        return addWebUser(commandLine.Options);
    }
    case TCommandLineResult::Run:
        break;
    }

    if (commandLine.Options.NoEpoll)
        eventloop::DisableEpoll();

    if (commandLine.Options.Headless) {
        // No window, no display: the service runs under QCoreApplication.
        const TCommandLineOptions& o = commandLine.Options;
        const bool wantsDefaultFolder =
            (o.History && o.HistoryFile.isEmpty()) || o.LogFolder.isEmpty();
        if (wantsDefaultFolder && !hasHome() && stateDirectory().isEmpty()) {
            std::fprintf(stderr,
                         "%s: neither HOME nor STATE_DIRECTORY is set, so there is no folder for "
                         "the station history and the continuous log. Set one of them, or give "
                         "--history FILE (or --no-history) and --log-folder DIR (or none).\n",
                         argv[0]);
            return 1;
        }
        THeadlessOptions options;
        options.ServerPort = commandLine.Options.Port;
        options.LogFile = commandLine.Options.LogFile;
        options.LogFolder = headlessLogFolder(commandLine.Options.LogFolder);
        options.Traffic = commandLine.Options.Traffic;
        options.Composition = CompositionOptions(o);
        return THeadlessService::Run(argc, argv, options);
    }

    toolkit::Application app(argc, argv);
    setNames();
    i18n::Install(commandLine.Options.Language.value_or(i18n::FromLocale(QLocale::system())));
    QApplication::setApplicationDisplayName(QStringLiteral("Brantle"));
    TfrmMainSettings settings;
    settings.ServerPort = commandLine.Options.Port;
    settings.Fleet = commandLine.Options.Fleet;
    // The controller and what follows it, from the command line with the
    // stored MQTT settings under it; a problem is a terminal line. It
    // outlives the window, so that after the window the bridge's "offline"
    // and the history's last rows go out while the controller still exists.
    TCompositionOptions composed = CompositionOptions(commandLine.Options);
    composed.Controller = TfrmMain::ControllerSettings(settings);
    composed.Controller.ListenAddress = commandLine.Options.ListenAddress;
    composed.Controller.ProxyProtocol = commandLine.Options.ProxyProtocol;
    composed.Controller.TrustedProxies = commandLine.Options.TrustedProxies;
    composed.Controller.ReusePort = commandLine.Options.ReusePort;
    composed.Mqtt = bridge::OverrideMqttOptions(LoadMqttSettings(), composed.Mqtt);
    // The window shows its serial station on its own panel and terminal,
    // and deletes it with itself.
    TfrmMain* window = nullptr;
    composed.SerialStation = [&window](const QString& device, int baud) {
        window->UseSerialStation(device, baud);
        return std::unique_ptr<QObject>(new TDeleteUnlessGone(window->SerialStation.data()));
    };
    TComposition composition(std::move(composed));
    settings.Controller = &composition.Controller();
    TfrmMain frmMain(settings);
    window = &frmMain;
    if (!commandLine.Options.LogFile.isEmpty())
        frmMain.termData->setLogFileName(commandLine.Options.LogFile);
    TfrmSettings frmSettings;
    frmMain.frmSettings = &frmSettings;
    // Started once the window listens to the controller's lines.
    composition.Start(false);
    frmMain.Mqtt = composition.Mqtt();
    frmMain.UseStationList(composition.Registry(), composition.Alarms());
    // The stations window's timelines read the history.
    if (composition.History())
        frmMain.StationsWindow->setHistory(&composition.History()->Store());
    // A desktop session that ends, or Ctrl+C in the starting terminal, closes
    // the window as the operator would: placement stored, history written.
    const toolkit::UnixSignals stopSignals({SIGTERM, SIGINT}, [&frmMain](int) {
        frmMain.close();
        QCoreApplication::exit(0);
    });
    if (VLumAppInfo::ShowMainForm())
        frmMain.show();
    return QApplication::exec();
}
