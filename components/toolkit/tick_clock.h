#pragma once

#include <cstdint>
#include <functional>

namespace toolkit {

// The wrapping 32-bit millisecond counter that timing code compares against.
// Differences must be taken modulo 2^32 (see TicksElapsed in utils).
std::uint32_t TickCount();

// Replaces the clock for the whole process; tests use it to put the counter
// just before its wrap. An empty function restores the steady clock.
void SetTickClock(std::function<std::uint32_t()> clock);

} // namespace toolkit
