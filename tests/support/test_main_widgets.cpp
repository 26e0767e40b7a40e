#include "test_messages.h"

#include <QApplication>
#include <gtest/gtest.h>

// Shared entry of the tests that create widgets (offscreen platform).
int main(int argc, char** argv) {
    testsupport::RaiseHandleLimit();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::InstallMessageGuard();
    return RUN_ALL_TESTS();
}
