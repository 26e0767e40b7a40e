#include "i18n/language.h"
#include "test_messages.h"

#include <QApplication>
#include <gtest/gtest.h>

// Shared entry of the tests that create widgets (offscreen platform). They
// run in Czech: the translation that keeps the window's specified texts as
// they stand, Czech captions included.
int main(int argc, char** argv) {
    testsupport::RaiseHandleLimit();
    QApplication app(argc, argv);
    if (!i18n::Install(i18n::Language::Czech))
        return 3;
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::InstallMessageGuard();
    return RUN_ALL_TESTS();
}
