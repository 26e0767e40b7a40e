#include "form_main.h"
#include "serial_station.h"
#include "toolkit/widgets/application.h"

#include <QCommandLineParser>
#include <QTextStream>

int main(int argc, char** argv) {
    toolkit::Application app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Brantle"));
    QApplication::setApplicationName(QStringLiteral("Brantle"));
    QApplication::setOrganizationName(QStringLiteral("Lum"));
    QCommandLineParser parser;
    parser.addHelpOption();
    AddSerialOptions(parser);
    parser.process(app);
    QString serialDevice;
    int serialBaud = 0;
    QString error;
    if (!ReadSerialOptions(parser, serialDevice, serialBaud, error)) {
        QTextStream(stderr) << "brantle: " << error << '\n';
        return 2;
    }
    TfrmMain frmMain;
    if (!serialDevice.isEmpty())
        frmMain.UseSerialStation(serialDevice, serialBaud);
    frmMain.show();
    return QApplication::exec();
}
