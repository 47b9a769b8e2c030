#!/usr/bin/env bash
# The fleet benchmark: the same N repositories (default 20) renovated with real Renovate, in one run on this
# machine, each configuration on a fresh stand-in forge and fresh cache volumes (tests/e2e/harness.py), cold and
# then warm (unchanged repositories):
#   - autodiscover: Renovate's own way, one `renovate --autodiscover` container over the forge: the yardstick;
#   - service-p2-bS: the service at parallelism 2 with routine runs in batches of S (BRASKLET_BATCH_SIZE) for
#     S = 1, 4, 8, 10, 20: one Renovate process per batch, each repository still recorded as its own run.
# Prints per configuration and round the wall time, the autodiscover process's wall time over it (>1: the
# service is faster), the CPU time of the whole round (every container's user+system time from the Engine's
# cgroups, and the service process's), the overhead per repository inside one Renovate process (its part of
# the process's wall time less Renovate's durationMs of it), the per-run overhead (container start to the first
# log line, last line to the stored status), warm against cold, and disk per repository in the cache volumes.
# Not part of CI: about ten minutes here. The figures of each configuration are kept in OUT (default
# build/fleet) as JSON; the files of an earlier run there are removed first.
#
# Usage: bench/e2e/fleet.sh [N [IMAGE]]   BRASKLET_BINARY (default build/brasklet), OUT, FLEET_ONLY (the names of
#        the configurations to run, space-separated; default: autodiscover service-p2-b1 service-p2-b4
#        service-p2-b8 service-p2-b10 service-p2-b20; also service-p2, service-p4 and service-p2-nocache, below)
#
# Measured 2027-01-04 03:32-03:39 UTC on this machine (15 cores shared with other helpers' builds and tests, load
# average 1.7-3.6 during the run), Renovate 44.121.2, N = 20, parallelism 2; wall time, the autodiscover
# process's wall time over it (same round), CPU of the whole round (containers + service), the containers of
# the runs, the overhead per repository inside a Renovate process (median / max; the max is always a process's
# first repository, which carries Renovate's start-up after its first log line), medians per run:
#   configuration   round  wall    ratio  CPU      containers  overhead in process  Renovate  start->1st line
#   autodiscover    cold   50.4 s  1      33.5 s   1           0.00 / 0.2 s         2.3 s     -
#   autodiscover    warm   12.9 s  1      10.2 s   1           0.00 / 0.2 s         0.4 s     -
#   service-p2-b1   cold   59.5 s  0.85x  114.8 s  20          0.2 / 0.2 s          2.4 s     2.7 s
#   service-p2-b1   warm   38.7 s  0.33x  88.8 s   20          0.2 / 0.2 s          0.5 s     2.7 s
#   service-p2-b4   cold   39.5 s  1.28x  53.7 s   5           0.00 / 0.2 s         2.4 s     2.7 s
#   service-p2-b4   warm   15.5 s  0.83x  27.9 s   5           0.00 / 0.2 s         0.4 s     2.7 s
#   service-p2-b8   cold   35.9 s  1.40x  45.8 s   3 (8+8+4)   0.00 / 0.2 s         2.4 s     2.7 s
#   service-p2-b8   warm   11.9 s  1.09x  19.6 s   3 (8+8+4)   0.00 / 0.2 s         0.4 s     2.6 s
#   service-p2-b10  cold   32.3 s  1.56x  43.6 s   2 (10+10)   0.00 / 0.2 s         2.4 s     2.7 s
#   service-p2-b10  warm    9.3 s  1.39x  16.5 s   2 (10+10)   0.00 / 0.2 s         0.5 s     2.9 s
#   service-p2-b20  cold   31.8 s  1.58x  42.9 s   2 (10+10)   0.00 / 0.2 s         2.4 s     2.8 s
#   service-p2-b20  warm    8.8 s  1.47x  15.6 s   2 (10+10)   0.00 / 0.2 s         0.4 s     2.8 s
# "0.00" is 1-3 ms: inside a process a repository after the first costs nothing beyond Renovate's own
# durationMs. Each container pays about 2.7 s from its start to Renovate's first line and about 4 s of CPU for
# the start of Node and Renovate; a batch pays that once for its repositories: the CPU of a cold round falls
# from 5.7 s per repository alone to 2.2 s in batches of 10 or 20, against 1.7 s in the autodiscover process
# (which also saves the discovery's own container). Wall time is best with one batch per slot: the waiting
# routine runs are shared out over the free slots (20 over 2 slots: 10 + 10 for batch sizes 10 and 20), while
# batches of 8 leave the last 4 to one slot. The service records each repository of a batch at its own
# "Repository finished" line (within a few milliseconds), not when the process ends. In a run at 03:21-03:29,
# before the service shared the backlog out and before a discovery woke the dispatch (its new projects waited
# up to 10 s for the dispatch loop's tick), batches of 20 ran as one process (62.1 s cold, 0.92x) and every cold
# round of the service was about 6.6 s longer; batches of 10 then gave 1.46x cold and 1.43x warm.
# Another run at 03:30 with the same service code (load 1.8-3.6) gave the same shape: autodiscover 51.3 s cold, 13.1 s warm;
# b1 0.87x / 0.34x, b4 1.32x / 0.85x, b8 1.41x / 1.06x, b20 (10 + 10) 1.61x / 1.49x; CPU 111.9, 54.3, 46.6 and
# 42.3 s cold against 33.9 s.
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
only=${FLEET_ONLY:-autodiscover service-p2-b1 service-p2-b4 service-p2-b8 service-p2-b10 service-p2-b20}
rm -f "$out"/*.json

run() {
  local name=$1
  shift
  case " $only " in *" $name "*) ;; *) return 0 ;; esac
  echo "fleet: $name ($(cut -d' ' -f1-3 /proc/loadavg))" >&2
  "${harness[@]}" "$@" --output "$out/$name.json" >/dev/null
}

run autodiscover --autodiscover --rounds 2
for size in 1 4 8 10 20; do
  run "service-p2-b$size" --binary "$binary" --parallelism 2 --batch-size "$size" --rounds 2
done
run service-p2 --binary "$binary" --parallelism 2 --rounds 3
run service-p4 --binary "$binary" --parallelism 4 --rounds 2
run service-p2-nocache --binary "$binary" --parallelism 2 --rounds 2 --renovate-env RENOVATE_REPOSITORY_CACHE=disabled
python3 "$root/bench/e2e/fleet_summary.py" "$out"
