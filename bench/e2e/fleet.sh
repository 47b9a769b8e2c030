#!/usr/bin/env bash
# The fleet benchmark: the same N repositories (default 20) renovated with real Renovate, in one run on this
# machine, each configuration on a fresh stand-in forge and fresh cache volumes (tests/e2e/harness.py), cold and
# then warm (unchanged repositories):
#   - autodiscover: Renovate's own way, one `renovate --autodiscover` container over the forge: the yardstick;
#   - service-p2-bS: the service at parallelism 2 with routine runs in batches of S (BRASKLET_BATCH_SIZE) for
#     S = 1, 4, 8, 20: one Renovate process per batch, each repository still recorded as its own run.
# Prints per configuration and round the wall time, the autodiscover process's wall time over it (>1: the
# service is faster), the CPU time of the whole round (every container's user+system time from the Engine's
# cgroups, and the service process's), the overhead per repository inside one Renovate process (its part of
# the process's wall time less Renovate's durationMs of it), the per-run overhead (container start to the first
# log line, last line to the stored status), warm against cold, and disk per repository in the cache volumes.
# Not part of CI: about a quarter of an hour here. The figures of each configuration are kept in OUT (default
# build/fleet) as JSON; the files of an earlier run there are removed first.
#
# Usage: bench/e2e/fleet.sh [N [IMAGE]]   BRASKLET_BINARY (default build/brasklet), OUT, FLEET_ONLY (the names of
#        the configurations to run, space-separated; default: autodiscover service-p2-b1 service-p2-b4
#        service-p2-b8 service-p2-b20; also service-p2, service-p4 and service-p2-nocache, below)
#
# Measured 2027-01-04 03:30 on this machine (load average 1.8-3.6 during the run), Renovate 44.121.2, N = 20,
# parallelism 2; wall time, the autodiscover process's wall time over it, CPU time of the round (containers +
# the service), the containers the batches made, Renovate's own time per repository (median):
#   configuration   round  wall    ratio  CPU      batches        Renovate  in-batch overhead (median / max)
#   autodiscover    cold   51.3 s  1      33.9 s   1 process      2.3 s     -
#   autodiscover    warm   13.1 s  1      10.6 s   1 process      0.4 s     -
#   batch size 1    cold   59.0 s  0.87x  111.9 s  20 x 1         2.4 s     -
#   batch size 1    warm   38.1 s  0.34x  86.9 s   20 x 1         0.5 s     -
#   batch size 4    cold   39.0 s  1.32x  54.3 s   5 x 4          2.4 s     2 ms / 0.2 s
#   batch size 4    warm   15.5 s  0.85x  27.9 s   5 x 4          0.4 s     2 ms / 0.2 s
#   batch size 8    cold   36.4 s  1.41x  46.6 s   8, 8, 4        2.4 s     2 ms / 0.2 s
#   batch size 8    warm   12.4 s  1.06x  19.6 s   8, 8, 4        0.4 s     2 ms / 0.2 s
#   batch size 20   cold   31.8 s  1.61x  42.3 s   10, 10         2.4 s     2 ms / 0.2 s
#   batch size 20   warm    8.8 s  1.49x  15.1 s   10, 10         0.4 s     2 ms / 0.2 s
# A batch of 20 is shared out over the two free slots (two of 10). Each further container pays Renovate's
# start-up again (about 2.7 s from the container's start to its first line, 4-5 s of CPU); inside a process a
# repository costs its own work and about 2 ms more (the 0.2 s maximum is a process's first repository, which
# carries the process's set-up lines).
#
# Earlier figures, without batches (the service-p2, service-p4 and service-p2-nocache configurations):
# measured 2027-01-04 on this machine (15 cores shared with other work, load average 20-35 during the run),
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
only=${FLEET_ONLY:-autodiscover service-p2-b1 service-p2-b4 service-p2-b8 service-p2-b20}
rm -f "$out"/*.json

run() {
  local name=$1
  shift
  case " $only " in *" $name "*) ;; *) return 0 ;; esac
  echo "fleet: $name ($(cut -d' ' -f1-3 /proc/loadavg))" >&2
  "${harness[@]}" "$@" --output "$out/$name.json" >/dev/null
}

run autodiscover --autodiscover --rounds 2
for size in 1 4 8 20; do
  run "service-p2-b$size" --binary "$binary" --parallelism 2 --batch-size "$size" --rounds 2
done
run service-p2 --binary "$binary" --parallelism 2 --rounds 3
run service-p4 --binary "$binary" --parallelism 4 --rounds 2
run service-p2-nocache --binary "$binary" --parallelism 2 --rounds 2 --renovate-env RENOVATE_REPOSITORY_CACHE=disabled
python3 "$root/bench/e2e/fleet_summary.py" "$out"
