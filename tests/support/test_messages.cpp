/*
 * Fails the running gtest test on any Qt warning, critical or fatal message that is neither
 * platform noise nor matched by a live ExpectedMessage. A single process-wide Guard, built on
 * first use, holds the replaced handler and the table of expectations. ExpectedMessage objects add
 * and remove their own entries under its mutex. handleMessage checks that table and then hands
 * every message on to the replaced handler.
 */
#include "test_messages.h"

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>

namespace testsupport {

namespace {

struct Expectation {
    QtMsgType type;
    QRegularExpression pattern;
    // How many messages this expectation has taken so far; count() reads it.
    int count = 0;
};

struct Guard {
    QMutex mutex;
    // Keyed by an id that only grows, so each ExpectedMessage erases just its own entry, even when
    // two share a pattern.
    std::map<int, Expectation> expected;
    int nextId = 1;
    QtMessageHandler previous = nullptr;
};

Guard& guard() {
    static Guard instance;
    return instance;
}

// Notices of the platform plugins that say nothing about the code under test
// (the offscreen platform has no window manager to honour these requests).
bool isPlatformNoise(const QString& text) {
    static const QRegularExpression noise(
        QStringLiteral("^(This plugin does not support|QStandardPaths: XDG_RUNTIME_DIR|"
                       "propagateSizeHints\\(\\) is not supported)"));
    return noise.match(text).hasMatch();
}

// std::map visits ids in rising order, so when two live expectations match, only the older one
// counts the message.
bool takeExpected(QtMsgType type, const QString& text) {
    Guard& g = guard();
    QMutexLocker lock(&g.mutex);
    for (auto& [id, e] : g.expected) {
        if (e.type == type && e.pattern.match(text).hasMatch()) {
            ++e.count;
            return true;
        }
    }
    return false;
}

const char* typeName(QtMsgType type) {
    switch (type) {
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical message";
    case QtFatalMsg:
        return "fatal message";
    default:
        return "message";
    }
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Only these three types can fail a test; debug and info messages go straight on to the
    // replaced handler.
    const bool failing = type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg;
    if (failing && !isPlatformNoise(text) && !takeExpected(type, text)) {
        ADD_FAILURE() << "unexpected Qt " << typeName(type) << ": " << text.toStdString()
                      << (context.category ? " [" + std::string(context.category) + "]"
                                           : std::string());
    }
    // Every message, failing or not, still reaches the handler that was installed before, so its
    // output goes where it went before.
    if (QtMessageHandler previous = guard().previous)
        previous(type, context, text);
}

} // namespace

void InstallMessageGuard() {
    Guard& g = guard();
    // Keeps the replaced handler so that handleMessage can chain to it.
    g.previous = qInstallMessageHandler(handleMessage);
}

void RaiseHandleLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

ExpectedMessage::ExpectedMessage(QtMsgType type, const QRegularExpression& pattern) {
    Guard& g = guard();
    QMutexLocker lock(&g.mutex);
    // Ids start at 1 and are never reused while the process runs.
    m_id = g.nextId++;
    g.expected.emplace(m_id, Expectation{type, pattern});
}

ExpectedMessage::~ExpectedMessage() {
    Guard& g = guard();
    QMutexLocker lock(&g.mutex);
    g.expected.erase(m_id);
}

int ExpectedMessage::count() const {
    Guard& g = guard();
    QMutexLocker lock(&g.mutex);
    auto it = g.expected.find(m_id);
    // Reads the count under the same mutex that handleMessage increments it under.
    return it == g.expected.end() ? 0 : it->second.count;
}

} // namespace testsupport
