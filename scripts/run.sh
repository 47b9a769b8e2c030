#!/usr/bin/env bash
# Sets up, builds and runs the brasklet service in the foreground.
#
# Needs BRASKLET_PLATFORM_ENDPOINT and RENOVATE_TOKEN in the environment; every other setting has a default
# (README). Without BRASKLET_SQLITE_PATH the database lives in ./.data/renovate.db of the project. Starts a
# local Docker Engine when none answers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ -z "${BRASKLET_PLATFORM_ENDPOINT:-}" ] || [ -z "${RENOVATE_TOKEN:-}" ]; then
  echo "set BRASKLET_PLATFORM_ENDPOINT and RENOVATE_TOKEN first" >&2
  exit 2
fi

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target brasklet brasklet-logsummary
if [ -z "${DOCKER_HOST:-}" ]; then
  bash scripts/docker-engine.sh start
fi
if [ -z "${BRASKLET_SQLITE_PATH:-}" ]; then
  mkdir -p "$root/.data"
  export BRASKLET_SQLITE_PATH="$root/.data/renovate.db"
fi
exec "$root/build/brasklet"
