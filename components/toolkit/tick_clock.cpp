/*
 * Supplies the millisecond tick, either from a function installed by tests or from the steady
 * clock.
 */
#include "toolkit/tick_clock.h"

#include <chrono>

namespace toolkit {
namespace {

std::function<std::uint32_t()>& replacedClock() {
    static std::function<std::uint32_t()> clock;
    return clock;
}

} // namespace

std::uint32_t TickCount() {
    if (auto& clock = replacedClock())
        return clock();
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // The cast keeps only the low 32 bits, so the count wraps to 0 after 2^32 - 1 ms, about 49.7
    // days.
    return static_cast<std::uint32_t>(ms);
}

void SetTickClock(std::function<std::uint32_t()> clock) {
    replacedClock() = std::move(clock);
}

} // namespace toolkit
