#include "appinfo/file_version_info.h"
#include "appinfo/lum_app_info.h"
#include "command_line.h"
#include "form_main.h"
#include "form_settings.h"
#include "toolkit/widgets/application.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

void setNames() {
    QCoreApplication::setApplicationName(QStringLiteral("Brantle"));
    QCoreApplication::setOrganizationName(QStringLiteral("Lum"));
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

    toolkit::Application app(argc, argv);
    setNames();
    QApplication::setApplicationDisplayName(QStringLiteral("Brantle"));
    TfrmMainSettings settings;
    settings.ServerPort = commandLine.Options.Port;
    TfrmMain frmMain(settings);
    TfrmSettings frmSettings;
    frmMain.frmSettings = &frmSettings;
    if (VLumAppInfo::ShowMainForm())
        frmMain.show();
    return QApplication::exec();
}
