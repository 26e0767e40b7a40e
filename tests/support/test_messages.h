#pragma once

#include <QRegularExpression>
#include <QtGlobal>

namespace testsupport {

// Routes Qt's messages through a handler that fails the running test on any
// warning, critical or fatal message nobody declared as expected. Debug and
// info messages pass through to stderr unchanged.
void InstallMessageGuard();

// Raises the soft limit of open handles to the hard limit; socket tests open
// many at once.
void RaiseHandleLimit();

// Declares that messages of type whose text matches pattern are expected while
// this object lives; each such message is counted instead of failing the test.
class ExpectedMessage {
public:
    ExpectedMessage(QtMsgType type, const QRegularExpression& pattern);
    ~ExpectedMessage();
    ExpectedMessage(const ExpectedMessage&) = delete;
    ExpectedMessage& operator=(const ExpectedMessage&) = delete;

    int count() const;

private:
    int m_id;
};

} // namespace testsupport
