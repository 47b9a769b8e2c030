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
# Measured 2027-01-04 on this machine (15 cores shared with other work, load average 20-35 during the run),
# Renovate 44.121.2, N = 20; wall time, the autodiscover process's wall time over it, medians per run:
#   configuration        round  wall    ratio  container  Renovate  start->1st line  last line->stored
#   service, p2          cold   76.8 s  1.03x  7.1 s      2.8 s     2.9 s            0.3 s
#   service, p2          warm   47.3 s  0.39x  5.0 s      0.6 s     3.0 s            0.3 s
#   service, p4          cold   57.5 s  1.38x  10.4 s     4.3 s     4.0 s            0.3 s
#   service, p4          warm   28.1 s  0.66x  5.7 s      0.8 s     3.4 s            0.3 s
#   autodiscover         cold   79.3 s  1      -          3.8 s     -                -
#   autodiscover         warm   18.5 s  1      -          0.6 s     -                -
#   service, p2, no repository cache: cold 77.6 s, warm 73.9 s (Renovate 2.8 s both, every run clones again)
# The repository cache takes a warm run's own work from 2.8 s to 0.6 s (77%) and the container from 7.1 s
# to 5.0 s; what stays is the start of Node and Renovate in each container (about 3 s to the first log
# line), which one autodiscover process pays once. Disk after the fleet: about 13 KiB per repository in
# the cache volume (7 KiB repository cache file each, 60-84 KiB of shared package cache), clones removed.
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
