/*
 * Checks the message guard through gtest's spi macros, which catch the non-fatal failure the guard
 * adds, so these tests themselves pass. Unexpected warnings and critical messages fail with their
 * text and category name. A declared pattern takes and counts matching warnings only while its
 * object is in scope.
 */
#include "test_messages.h"

#include <QLoggingCategory>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

Q_LOGGING_CATEGORY(lcGuardTest, "brantle.test.guard")

TEST(MessageGuard, FailsTheRunningTestOnAnUnexpectedWarning) {
    EXPECT_NONFATAL_FAILURE(qWarning("socket went away"),
                            "unexpected Qt warning: socket went away");
    EXPECT_NONFATAL_FAILURE(qCWarning(lcGuardTest) << "from a category", "[brantle.test.guard]");
    EXPECT_NONFATAL_FAILURE(qCritical("disk full"), "unexpected Qt critical message");
}

TEST(MessageGuard, LetsDeclaredWarningsAndDebugOutputThrough) {
    {
        testsupport::ExpectedMessage expected(
            QtWarningMsg, QRegularExpression(QStringLiteral("^port \\d+ in use$")));
        qWarning("port 5700 in use");
        qWarning("port 5800 in use");
        EXPECT_EQ(expected.count(), 2);
        // "x" does not match \d+, so this warning is unexpected even inside the scope.
        EXPECT_NONFATAL_FAILURE(qWarning("port x in use"), "unexpected Qt warning");
    }
    // An expectation ends with its scope.
    EXPECT_NONFATAL_FAILURE(qWarning("port 5700 in use"), "unexpected Qt warning");
    qDebug("debug output is never a failure");
}
