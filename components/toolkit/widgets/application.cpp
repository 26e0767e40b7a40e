/*
 * Runs the application with a top-level exception guard and shows toolkit messages and errors in
 * modal message boxes titled with the application's display name.
 */
#include "toolkit/widgets/application.h"

#include "toolkit/error_handler.h"

#include <QMessageBox>

namespace toolkit {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    InstallMessageBoxPresenter();
}

// An exception from any handler is passed to the error handler instead of leaving the event loop.
bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        HandleException(e);
    } catch (...) {
        HandleUnknownException();
    }
    // Reached only after an exception: the event counts as unhandled.
    return false;
}

void ShowMessage(const QString& text) {
    QMessageBox box(QMessageBox::Information, QApplication::applicationDisplayName(), text,
                    QMessageBox::Ok);
    box.exec();
}

// Every error the handler presents then waits for the user in a modal Critical box.
void InstallMessageBoxPresenter() {
    SetErrorPresenter([](const QString& message) {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), message,
                        QMessageBox::Ok);
        box.exec();
    });
}

} // namespace toolkit
