#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, then runs each one
# for a bounded time, one after another.
#
#   fuzz/run-fuzzers.sh [SECONDS [TARGET...]]
#
# SECONDS is the run time of each target (default 20). TARGET names a target
# without its _fuzz suffix (default: every fuzz/<name>.cmake). The committed
# seeds in fuzz/seeds/<name>/ are read but never written; new inputs go to a
# corpus in the build folder, crash inputs to its artifacts folder. The exit
# status is non-zero when any target found a crash or a violated property.
#
# BUILD_DIR overrides the build folder (default build/fuzz, the fuzz preset's).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS [TARGET...]]" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for part in fuzz/*.cmake; do
    targets+=("$(basename "$part" .cmake)")
  done
fi

build=${BUILD_DIR:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DBRANTLE_BUILD_FUZZ=ON -DBRANTLE_BUILD_TESTS=OFF -DBRANTLE_SANITIZE=ON >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")

  echo "== $t: ${seconds} s"
  set +e
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  set -e
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  if [ $rc -ne 0 ]; then
    echo "!! $t failed (exit $rc); log: $log; inputs:" "$artifacts"/*
    grep -E 'ERROR|property violated|runtime error' "$log" | head -5 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
echo "fuzz targets clean: ${targets[*]}"
