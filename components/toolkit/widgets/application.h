#pragma once

#include <QApplication>

namespace toolkit {

// The application object: errors that escape an event handler are caught at
// the top of event dispatch and shown in a message box; the loop goes on.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// A modal information box with the application's title, as the toolkit's
// ShowMessage.
void ShowMessage(const QString& text);

// Installs the message-box presenter for the application-wide error handler
// (done by Application; tests with a plain QApplication may call it).
void InstallMessageBoxPresenter();

} // namespace toolkit
