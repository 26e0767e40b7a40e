#pragma once

#include <QString>
#include <exception>
#include <functional>

namespace toolkit {

// The application-wide error handler: an error that leaves an event handler
// is shown (by default in a message box, once the widgets layer installs its
// presenter) and the event loop goes on.
void HandleException(const std::exception& error);
void HandleUnknownException();

// Replaces the way an error is shown; returns the previous presenter.
// Tests install a recorder; the widgets layer installs a message box.
using ErrorPresenter = std::function<void(const QString& message)>;
ErrorPresenter SetErrorPresenter(ErrorPresenter presenter);

// Runs an event handler at an event boundary: whatever it throws goes to the
// application-wide handler instead of unwinding into the event loop.
template <class F> void RunGuarded(F&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        HandleException(e);
    } catch (...) {
        HandleUnknownException();
    }
}

} // namespace toolkit
