#include "test_messages.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Shared entry of the tests that need an event loop but no display.
int main(int argc, char** argv) {
    testsupport::RaiseHandleLimit();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::InstallMessageGuard();
    return RUN_ALL_TESTS();
}
