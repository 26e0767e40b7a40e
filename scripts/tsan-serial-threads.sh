#!/bin/sh
# Builds the serial port threads and their stress driver alone (no Qt, whose
# libraries are not built for ThreadSanitizer) with -fsanitize=thread into
# build/tsan-serial, and runs it once.
set -eu
cd "$(dirname "$0")/.."
out=build/tsan-serial
mkdir -p "$out"
src=components/serial
${CXX:-g++} -std=c++20 -g -O1 -fsanitize=thread -Wall -Wextra -Wpedantic -Icomponents \
  "$src/line_io.cpp" "$src/port_threads.cpp" "$src/termios_settings.cpp" \
  "$src/port_threads_stress.cpp" -o "$out/port_threads_stress"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$out/port_threads_stress"
