#!/usr/bin/env bash
# The fleet benchmark: the same N repositories (default 20) renovated with real Renovate, in one run on this
# machine,
#   - by the service at parallelism 2 (three rounds: cold, then two warm rounds of unchanged repositories),
#   - by the service at parallelism 4 (cold, warm),
#   - by Renovate's own way, one `renovate --autodiscover` container over the same forge (cold, warm),
#   - by the service at parallelism 2 with Renovate's repository cache off (cold, warm): the yardstick of
#     what the repository cache gives,
# each on a fresh stand-in forge and fresh cache volumes (tests/e2e/harness.py). Prints the wall time of each,
# the ratios against the autodiscover process, the per-run overhead (container start to Renovate's first log
# line, last line to the stored status), warm against cold, and disk per repository in the cache volumes.
# Not part of CI: about half an hour here. The figures of each configuration are kept in OUT (default
# build/fleet) as JSON.
#
# Usage: bench/e2e/fleet.sh [N [IMAGE]]   BRASKLET_BINARY (default build/brasklet), OUT, FLEET_ONLY (the names of
#        the configurations to run, space-separated: service-p2 service-p4 autodiscover service-p2-nocache)
#
# Measured 2027-01-04 on this machine (15 cores, shared with other work), Renovate 44.121.2, N = 20:
#   see the closing figures in docs/operations.md ("Sizing") and the output kept in OUT.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
repos=${1:-20}
image=${2:-}
binary=${BRASKLET_BINARY:-$root/build/brasklet}
out=${OUT:-$root/build/fleet}
mkdir -p "$out"
[ -x "$binary" ] || { echo "fleet: no brasklet binary at $binary (build it first)" >&2; exit 1; }
harness=(python3 "$root/tests/e2e/harness.py" --repos "$repos")
if [ -n "$image" ]; then harness+=(--image "$image"); fi

run() {
  local name=$1
  shift
  case " ${FLEET_ONLY:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  echo "fleet: $name" >&2
  "${harness[@]}" "$@" --output "$out/$name.json" >/dev/null
}

run service-p2 --binary "$binary" --parallelism 2 --rounds 3
run service-p4 --binary "$binary" --parallelism 4 --rounds 2
run autodiscover --autodiscover --rounds 2
run service-p2-nocache --binary "$binary" --parallelism 2 --rounds 2 --renovate-env RENOVATE_REPOSITORY_CACHE=disabled
python3 "$root/bench/e2e/fleet_summary.py" "$out"
