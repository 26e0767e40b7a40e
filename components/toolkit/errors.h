#pragma once

#include <QString>
#include <stdexcept>

namespace toolkit {

// The error a violated programming precondition raises. It names the source
// unit and a fixed line number so that a report can be traced to the check
// even when the code around it moves.
class EAssertionFailed : public std::runtime_error {
public:
    EAssertionFailed(const char* unit, int line);

    const char* unit() const { return m_unit; }
    int line() const { return m_line; }

private:
    const char* m_unit;
    int m_line;
};

// Raises EAssertionFailed(unit, line) unless the condition holds.
inline void Assert(bool condition, const char* unit, int line) {
    if (!condition)
        throw EAssertionFailed(unit, line);
}

// An ordinary error carrying a message, for failures that should reach the
// application-wide handler.
class EError : public std::runtime_error {
public:
    explicit EError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

} // namespace toolkit
