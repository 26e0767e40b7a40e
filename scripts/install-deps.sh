#!/usr/bin/env bash
# Installs the Debian packages Brantle needs to build, test, benchmark and
# package (librsvg2-bin renders the icons, dpkg-dev computes the package's
# dependencies, openssl makes the MQTT tests' certificates, lintian and
# devscripts' hardening-check judge the package, the rest checks the
# installed package; the web server needs Qt HTTP Server, Qt WebSockets and
# libsodium, and its tests Chromium with its driver, Selenium, and
# Prometheus with promtool; the translations need Qt's Linguist tools, and
# Qt's own translations give its dialogs the same language; the history in
# PostgreSQL needs Qt's PostgreSQL driver, and its tests a PostgreSQL server
# they start themselves; the cluster test puts HAProxy in front of several
# nodes).
# Does nothing when they are all present.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev qt6-base-dev qt6-base-dev-tools qt6-charts-dev
          libgl-dev libqt6sql6-sqlite libmosquitto-dev mosquitto pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev xvfb xauth openbox xdotool x11-utils python3 ccache openssl
          librsvg2-bin dpkg-dev file man-db desktop-file-utils appstream systemd
          lintian devscripts qt6-httpserver-dev qt6-websockets-dev libsodium-dev
          chromium chromium-driver python3-selenium prometheus
          qt6-tools-dev qt6-l10n-tools qt6-translations-l10n libqt6sql6-psql postgresql
          haproxy)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
