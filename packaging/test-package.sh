#!/usr/bin/env bash
# Builds the Debian package (Release, programs only, in build/package) and
# checks it the way a Debian machine uses it: installs it with dpkg into a
# scratch root whose package database is a copy of this machine's (so its
# dependencies are checked against what is really installed), validates the
# desktop entry, the AppStream metadata, the man pages and the service unit,
# and runs the installed programs from the scratch root. Needs no running
# systemd and leaves nothing behind but the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
step() { echo "package test: $*"; }

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Build ------------------------------------------------------------------------
rm -f build/package/brantle_*.deb
cmake --workflow --preset package >"$scratch/build.log" 2>&1 || {
  cat "$scratch/build.log"
  fail "building the package"
}
debs=(build/package/brantle_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one brantle_*.deb, found: ${debs[*]}"
deb=${debs[0]}
step "built $deb"

# Control fields ---------------------------------------------------------------
project_version=$(sed -n 's/^project(Brantle VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$project_version" ] || fail "no project version in CMakeLists.txt"
[ "$(dpkg-deb -f "$deb" Package)" = brantle ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$project_version" ] ||
  fail "package version $(dpkg-deb -f "$deb" Version), project version $project_version"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libqt6core6 libqt6network6 libqt6widgets6 qt6-qpa-plugins libqt6sql6-sqlite; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] ||
    fail "Depends lacks $dep: $depends"
done
[[ "$(dpkg-deb -f "$deb" Recommends)" == *libqt6sql6-psql* ]] ||
  fail "Recommends lacks libqt6sql6-psql: $(dpkg-deb -f "$deb" Recommends)"

# Lintian, pedantic: no error and no warning; the informational and pedantic
# notes are listed. It ends with 1 when it found errors or warnings, with
# another code when it could not check the package.
rc=0
lintian --pedantic --display-info --tag-display-limit 0 --fail-on error,warning "$deb" \
  >"$scratch/lintian.txt" 2>&1 || rc=$?
if [ $rc -ne 0 ] || grep -q '^[EW]: ' "$scratch/lintian.txt"; then
  cat "$scratch/lintian.txt" >&2
  fail "lintian (status $rc) reports errors or warnings"
fi
if [ -s "$scratch/lintian.txt" ]; then
  step "lintian: no error or warning; its notes:"
  sed 's/^/    /' "$scratch/lintian.txt"
else
  step "lintian: no error, warning or note"
fi

# Contents ---------------------------------------------------------------------
dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$scratch/contents"
app=$(sed -n 's/^BRANTLE_APP_ID:STRING=//p' build/package/CMakeCache.txt)
[ -n "$app" ] || fail "no BRANTLE_APP_ID in build/package/CMakeCache.txt"
expected=(
  /usr/bin/brantle /usr/bin/brantle-plc-sim
  /usr/share/applications/$app.desktop
  /usr/share/metainfo/$app.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/$app.svg
  /usr/share/man/man1/brantle.1.gz /usr/share/man/man1/brantle-plc-sim.1.gz
  /usr/lib/systemd/system/brantle.service
  /usr/share/doc/brantle/copyright /usr/share/doc/brantle/changelog.gz
  /usr/share/brantle/openapi.yaml
)
icon_sizes=(16 22 24 32 48 64 128 256 512)
for size in "${icon_sizes[@]}"; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$app.png")
done
for path in "${expected[@]}"; do
  grep -qx -- "$path" "$scratch/contents" || fail "package lacks $path"
done
if grep -v '^/usr/' "$scratch/contents" | grep -q .; then
  fail "package has files outside /usr: $(grep -v '^/usr/' "$scratch/contents" | tr '\n' ' ')"
fi
step "contents: ${#expected[@]} expected files, nothing outside /usr"

# Install into a scratch root --------------------------------------------------
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
# The copied database lists this machine's packages without their file lists;
# dpkg warns about each, so its output is shown only when it fails.
dpkg --root="$root" --force-script-chrootless --install "$deb" >"$scratch/dpkg.log" 2>&1 || {
  grep -v "files list file for package" "$scratch/dpkg.log" >&2
  fail "dpkg could not install the package (dependencies not installed on this machine?)"
}
[ "$(dpkg-query --root="$root" -W -f='${Status}' brantle)" = "install ok installed" ] ||
  fail "dpkg did not configure the package"
step "installed into a scratch root with dpkg; dependencies satisfied"

# Nothing installed may point back into the source or build folders.
if grep -rlF -- "$source_dir" "$root/usr"; then
  fail "installed files above name $source_dir"
fi
for exe in brantle brantle-plc-sim; do
  if readelf -d "$root/usr/bin/$exe" | grep -qE 'RPATH|RUNPATH'; then
    fail "$exe carries a run path"
  fi
  if ldd "$root/usr/bin/$exe" | grep -q 'not found'; then
    ldd "$root/usr/bin/$exe" >&2
    fail "$exe has unresolved libraries"
  fi
done
step "programs: no run path, every library resolved, no build paths"

# Every protection of Debian's hardening flags on both programs: PIE, stack
# protector, checked functions, read-only relocations, immediate binding;
# hardening-check fails on any it misses. Control-flow protection is not
# asked for: the code is compiled with it, but Debian 12's C library start
# files carry no IBT/SHSTK marking, so no program linked there (/bin/ls
# included) is marked.
protections=('Position Independent Executable' 'Stack protected' 'Fortify Source functions'
  'Read-only relocations' 'Immediate binding')
for exe in brantle brantle-plc-sim; do
  hardening-check --nocfprotection "$root/usr/bin/$exe" >"$scratch/hardening-$exe.txt" 2>&1 || {
    cat "$scratch/hardening-$exe.txt" >&2
    fail "hardening-check $exe"
  }
  for protection in "${protections[@]}"; do
    grep -q "^ $protection: yes" "$scratch/hardening-$exe.txt" || {
      cat "$scratch/hardening-$exe.txt" >&2
      fail "$exe: $protection"
    }
  done
  if readelf -S "$root/usr/bin/$exe" | grep -qF ' .comment '; then
    fail "$exe keeps its .comment section"
  fi
done
step "programs: hardening-check finds PIE, stack protector, checked functions, RELRO and BIND_NOW in both; no .comment section"

# Desktop entry, icons, AppStream ----------------------------------------------
desktop-file-validate "$root/usr/share/applications/$app.desktop" || fail "desktop entry"
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/$app.desktop")
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$root/usr/share/applications/$app.desktop")
[ -x "$root/usr/bin/$exec_name" ] || fail "desktop entry runs $exec_name, not installed"
for size in "${icon_sizes[@]}"; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "$png: $(file -b "$png")"
done
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon $icon"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app.metainfo.xml" ||
  fail "AppStream metadata"
grep -q "<release version=\"$project_version\"" "$root/usr/share/metainfo/$app.metainfo.xml" ||
  fail "AppStream release is not $project_version"
step "desktop entry, icons ${icon_sizes[*]} and scalable, AppStream metadata valid"

# Man pages: groff's warnings count as errors.
for page in brantle brantle-plc-sim; do
  file=$root/usr/share/man/man1/$page.1.gz
  warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$file" 2>&1 >"$scratch/$page.txt") || fail "man $page"
  [ -z "$warnings" ] || fail "man $page: $warnings"
  grep -q "^NAME" "$scratch/$page.txt" && grep -q "$page - " "$scratch/$page.txt" ||
    fail "man $page has no NAME section"
done
# Every option brantle-plc-sim knows is on its page.
"$root/usr/bin/brantle-plc-sim" --help >"$scratch/sim-help.txt" || fail "brantle-plc-sim --help"
for option in $(grep -oE -- '--[a-z][a-z-]+' "$scratch/sim-help.txt" | sort -u); do
  grep -qF -- "$option" "$scratch/brantle-plc-sim.txt" || fail "man brantle-plc-sim lacks $option"
done
step "man pages render without warnings; brantle-plc-sim --help runs, its options are documented"

# Service unit -----------------------------------------------------------------
# systemd-analyze checks that ExecStart names an executable, and it names the
# installed path, so the check runs on a copy that points into the scratch root.
# The Documentation= man page is looked up in the scratch root too. verify
# reports unknown or malformed settings only as messages, so any output fails.
unit=$root/usr/lib/systemd/system/brantle.service
grep -q '^ExecStart=/usr/bin/brantle ' "$unit" || fail "unit does not start /usr/bin/brantle"
mkdir "$scratch/unit"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/unit/brantle.service"
verify=$(MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/unit/brantle.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
security=$(systemd-analyze security --offline=yes --threshold=20 "$scratch/unit/brantle.service" 2>&1) || {
  echo "$security" >&2
  fail "service exposure above 2.0"
}
step "service unit verified; $(echo "$security" | grep -o 'Overall exposure level.*')"

# Programs ---------------------------------------------------------------------
# Everything the programs write goes below the scratch root.
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/config XDG_DATA_HOME=$scratch/home/data
export XDG_STATE_HOME=$scratch/home/state XDG_CACHE_HOME=$scratch/home/cache
export XDG_RUNTIME_DIR=$scratch/runtime QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME" && mkdir -m 0700 "$XDG_RUNTIME_DIR"

# A free port: none of this machine's TCP sockets is bound to it.
free_port() {
  local port local_address
  local -A used=()
  while read -r _ local_address _; do
    used[$((16#${local_address##*:}))]=1
  done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  for port in $(shuf -i 20000-60000 -n 50); do
    [ -z "${used[$port]:-}" ] && { echo "$port"; return; }
  done
  fail "no free TCP port"
}

# The window on the offscreen platform: still running after five seconds
# means the installed program found its libraries and plugins and started.
rc=0
timeout -k 2 5 "$root/usr/bin/brantle" >"$scratch/brantle-window.txt" 2>&1 || rc=$?
[ $rc -eq 124 ] || {
  cat "$scratch/brantle-window.txt" >&2
  fail "installed brantle (window) ended with status $rc within five seconds"
}
step "installed brantle opens its window (offscreen) and keeps running"

# The service: the installed brantle --headless on a free port, one station
# from the simulator, then SIGTERM as systemd sends it. A build without a
# command line would open its window for --help, hence the time limit.
rc=0
timeout -k 2 5 "$root/usr/bin/brantle" --help >"$scratch/brantle-help.txt" 2>&1 || rc=$?
if [ $rc -eq 0 ]; then
  for option in $(grep -oE -- '--[a-z][a-z-]+' "$scratch/brantle-help.txt" | sort -u); do
    grep -qF -- "$option" "$scratch/brantle.txt" || fail "man brantle lacks $option"
  done
  version=$("$root/usr/bin/brantle" --version) || fail "brantle --version"
  [ "$version" = "Brantle $project_version" ] ||
    fail "brantle --version says '$version', the project version is $project_version"
  step "brantle --help and --version run; its options are documented, its version is $project_version"
fi
if [ $rc -ne 0 ] || ! grep -q -- '--headless' "$scratch/brantle-help.txt"; then
  step "skipped: no headless mode in this build"
  step "passed"
  exit 0
fi
port=$(free_port)
export STATE_DIRECTORY=$scratch/state
mkdir -p "$STATE_DIRECTORY"
log_args=()
grep -q -- '--log' "$scratch/brantle-help.txt" && log_args=(--log "$STATE_DIRECTORY/brantle.log")
# Its standard output carries the command's progress only with --traffic.
grep -q -- '--traffic' "$scratch/brantle-help.txt" && log_args+=(--traffic)
"$root/usr/bin/brantle" --headless --port "$port" "${log_args[@]}" >"$scratch/brantle.log" 2>&1 &
brantle_pid=$!
pids+=("$brantle_pid")
"$root/usr/bin/brantle-plc-sim" --port "$port" --retry 100 --inputs 1010 </dev/null \
  >"$scratch/sim.log" 2>&1 &
pids+=($!)
# One poll is complete when the simulator has answered a request and the
# server has accepted the answer.
polled() {
  grep -qE '^[0-9:.]+  tx ' "$scratch/sim.log" && grep -q 'Finished successfully' "$scratch/brantle.log"
}
for _ in $(seq 100); do
  polled && break
  kill -0 "$brantle_pid" 2>/dev/null || break
  sleep 0.2
done
polled || {
  cat "$scratch/brantle.log" "$scratch/sim.log" >&2
  fail "the installed brantle --headless did not poll the simulator on port $port"
}
kill -TERM "$brantle_pid"
for _ in $(seq 50); do
  kill -0 "$brantle_pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$brantle_pid" 2>/dev/null && fail "brantle --headless still runs 10 s after SIGTERM"
rc=0
wait "$brantle_pid" || rc=$?
[ $rc -eq 0 ] || {
  cat "$scratch/brantle.log" >&2
  fail "brantle --headless ended with status $rc on SIGTERM"
}
step "installed brantle --headless --port $port polled the simulator and stopped on SIGTERM"
if [ ${#log_args[@]} -gt 0 ]; then
  grep -q 'Finished successfully' "$STATE_DIRECTORY/brantle.log" ||
    fail "no poll in the log file ${log_args[1]}"
  step "its --log file in the state directory holds the poll"
fi

step "passed"
