#include "toolkit/widgets/application.h"

#include <QMainWindow>

int main(int argc, char** argv) {
    toolkit::Application app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Brantle"));
    QMainWindow frmMain;
    frmMain.setWindowTitle(QStringLiteral("Brantle"));
    frmMain.show();
    return QApplication::exec();
}
