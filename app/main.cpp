#include "form_main.h"
#include "toolkit/widgets/application.h"

int main(int argc, char** argv) {
    toolkit::Application app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Brantle"));
    QApplication::setApplicationName(QStringLiteral("Brantle"));
    QApplication::setOrganizationName(QStringLiteral("Lum"));
    TfrmMain frmMain;
    frmMain.show();
    return QApplication::exec();
}
