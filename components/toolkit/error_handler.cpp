/*
 * Sends reported errors to one replaceable presenter held in a function-local static. When none is
 * installed, the message goes to qWarning.
 */
#include "toolkit/error_handler.h"

#include <QtGlobal>

namespace toolkit {
namespace {

ErrorPresenter& presenter() {
    static ErrorPresenter p;
    return p;
}

void present(const QString& message) {
    if (auto& p = presenter())
        p(message);
    else
        qWarning("%s", qUtf8Printable(message));
}

} // namespace

void HandleException(const std::exception& error) {
    present(QString::fromUtf8(error.what()));
}

void HandleUnknownException() {
    present(QStringLiteral("Unknown error"));
}

ErrorPresenter SetErrorPresenter(ErrorPresenter p) {
    // After the swap, p holds the old presenter, which is returned so a caller can put it back.
    std::swap(presenter(), p);
    return p;
}

} // namespace toolkit
