#!/usr/bin/env bash
# Installs every Debian package brasklet needs to build, test and run. Safe to run again: it only installs
# what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libsimdjson-dev libre2-dev libfmt-dev
  prometheus-cpp-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  docker.io docker-registry busybox-static prometheus debootstrap
  sqlite3 curl openssl python3 procps iproute2 wrk nginx-light
  chromium fonts-dejavu-core nodejs systemd
  # clang-16 only recommends its runtime libraries, and this script installs without recommends: the fuzz
  # build links libclang-rt-16-dev's sanitizer and libFuzzer archives.
  clang-16 libclang-rt-16-dev libfuzzer-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The browser tests need npm; the machine's Node.js may bundle it (not a Debian package then).
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
# The registry and prometheus packages try to start their daemons through init scripts; nothing here runs
# an init system, so policy-rc.d keeps them from starting during the install.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  created_policy=1
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
if [ "$created_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi
