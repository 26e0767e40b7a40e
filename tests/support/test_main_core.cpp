#include "i18n/language.h"
#include "test_messages.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Shared entry of the tests that need an event loop but no display. They
// run in English, whatever the machine's locale.
int main(int argc, char** argv) {
    testsupport::RaiseHandleLimit();
    QCoreApplication app(argc, argv);
    if (!i18n::Install(i18n::Language::English))
        return 3;
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::InstallMessageGuard();
    return RUN_ALL_TESTS();
}
