#include "appinfo/file_version_info.h"
#include "appinfo/lum_app_info.h"
#include "bridge/controller_bridge.h"
#include "command_line.h"
#include "controller/headless_service.h"
#include "form_main.h"
#include "form_settings.h"
#include "mqtt_wiring.h"
#include "terminal/lum_terminal.h"
#include "toolkit/widgets/application.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <cstdio>

namespace {

void setNames() {
    QCoreApplication::setApplicationName(QStringLiteral("Brantle"));
    QCoreApplication::setOrganizationName(QStringLiteral("Lum"));
}

// The service keeps a continuous log unless told not to: under systemd in
// its state directory, otherwise in the user's data folder.
QString headlessLogFolder(const QString& chosen) {
    if (chosen == QStringLiteral("none"))
        return {};
    if (!chosen.isEmpty())
        return chosen;
    const QString state = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    if (!state.isEmpty())
        return state + QStringLiteral("/logs");
    setNames();
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/logs");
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
    case TCommandLineResult::Run:
        break;
    }

    if (commandLine.Options.Headless) {
        // No window, no display: the service runs under QCoreApplication.
        THeadlessOptions options;
        options.ServerPort = commandLine.Options.Port;
        options.LogFile = commandLine.Options.LogFile;
        options.LogFolder = headlessLogFolder(commandLine.Options.LogFolder);
        if (const bridge::MqttOptions mqtt = commandLine.Options.Mqtt; !mqtt.url.isEmpty())
            options.Attach = [mqtt](TStationController& controller, QString* error) -> QObject* {
                return bridge::StartControllerBridge(&controller, mqtt, &controller, error);
            };
        return THeadlessService::Run(argc, argv, options);
    }

    toolkit::Application app(argc, argv);
    setNames();
    QApplication::setApplicationDisplayName(QStringLiteral("Brantle"));
    TfrmMainSettings settings;
    settings.ServerPort = commandLine.Options.Port;
    settings.Fleet = commandLine.Options.Fleet;
    TfrmMain frmMain(settings);
    if (!commandLine.Options.LogFile.isEmpty())
        frmMain.termData->setLogFileName(commandLine.Options.LogFile);
    TfrmSettings frmSettings;
    frmMain.frmSettings = &frmSettings;
    if (!commandLine.Options.SerialDevice.isEmpty())
        frmMain.UseSerialStation(commandLine.Options.SerialDevice, commandLine.Options.SerialBaud);
    // The MQTT bridge from the stored settings with the command line on top;
    // a problem is a terminal line. Destroyed before the window: its
    // "offline" goes out while the controller still exists.
    TMqttWiring mqtt(frmMain.Controller, commandLine.Options.Mqtt);
    mqtt.Restart();
    if (VLumAppInfo::ShowMainForm())
        frmMain.show();
    return QApplication::exec();
}
