#include <QCoreApplication>
#include <gtest/gtest.h>

// The client tests need an event loop; the pure station tests do not mind one.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
