#include "eventloop/epoll_dispatcher.h"
#include "i18n/language.h"
#include "test_messages.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Shared entry of the tests that need an event loop but no display. They
// run in English, whatever the machine's locale, and on the dispatcher the
// service's controller thread has: the epoll one unless
// QT_NO_EPOLL_DISPATCHER=1 asks for Qt's (CI runs the suite both ways).
int main(int argc, char** argv) {
    testsupport::RaiseHandleLimit();
    if (QAbstractEventDispatcher* dispatcher = eventloop::CreateEventDispatcher())
        QCoreApplication::setEventDispatcher(dispatcher);
    QCoreApplication app(argc, argv);
    if (!i18n::Install(i18n::Language::English))
        return 3;
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::InstallMessageGuard();
    return RUN_ALL_TESTS();
}
