#include "toolkit/errors.h"

#include <string>

namespace toolkit {

EAssertionFailed::EAssertionFailed(const char* unit, int line)
    : std::runtime_error("Assertion failure (" + std::string(unit) + ", line " +
                         std::to_string(line) + ")"),
      m_unit(unit), m_line(line) {}

} // namespace toolkit
