#!/usr/bin/env bash
# Full disk: the database on a small tmpfs that fills up while runs finish.
#
# Usage: scripts/scenarios/full-disk-test.sh   (as root: it mounts a tmpfs)
#
# Runs the service (build/brasklet, or BRASKLET_BINARY) against an isolated Docker Engine
# (scripts/isolated-engine.sh) with its database on an 8 MiB tmpfs. Ten projects are scheduled whose runs
# print about 300 KiB of log each; once they run, a filler file takes every free byte of the tmpfs, so
# storing their logs and results fails. Checked while the disk is full: the service keeps running and
# answers GET /healthz (within 5 s; its answer and time are printed) and GET /api/v1/renovatejobs (when its
# HTTP server is there), it logs the failures as errors that say the disk is full, and a write through the
# API (triggering a project) is answered at once: done, or refused with a clear error, never left hanging. Then the filler is removed; within two orphan reconciliation
# passes every project must be final with its whole log stored, no labelled container left,
# PRAGMA integrity_check ok, the same process still running, and an orderly stop with status 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/harness.sh
source "$root/scripts/lib/harness.sh"

harness_setup fulldisk
mnt=$work/mnt
mkdir -p "$mnt"
mount -t tmpfs -o size=8m brasklet-fulldisk "$mnt"
db=$mnt/state.db
cleanup() {
  kill_service KILL
  ids=$(labelled_containers)
  [ -z "$ids" ] || docker rm -f $ids >/dev/null
  umount "$mnt" 2>/dev/null || true
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
http() { curl -fsS --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$1" 2>/dev/null || true; }
# answer METHOD PATH [BODY]: "STATUS SECONDS BODY" of one request, STATUS 000 when none came within 5 s.
answer() {
  local out
  out=$(mktemp)
  local meta data=()
  [ $# -lt 3 ] || data=(-H 'Content-Type: application/json' --data "$3")
  meta=$(curl -sS --max-time 5 -X "$1" "${data[@]}" -o "$out" -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$port$2" 2>/dev/null) || true
  echo "${meta:-000 5} $(tr -d '\n' <"$out")"
  rm -f "$out"
}
echo "full-disk-test: scratch directory $work" >&2

names=()
for i in $(seq -w 1 10); do names+=("disk$i/sleep-$((2 + 10#$i % 3))+stdout-3000+exit-$((10#$i % 2))"); done
mkdir -p "$work/reference"
for name in "${names[@]}"; do
  docker run --rm --network none "$image" renovate "$name" >"$work/reference/${name//\//_}" 2>/dev/null || true
done

start_service
wait_for_log "operator started" 60 || { echo "full-disk-test: the service did not start; see $service_log" >&2; exit 1; }
pid=$service
serving=0
[ "$(http /healthz)" = 200 ] && serving=1
values=$(printf "('default','%s','scheduled')," "${names[@]}")
sql "INSERT INTO projects (job_name, full_name, status) VALUES ${values%,}"

# Fill the disk once the first runs are under way.
wait_for_log '"msg":"container started"' 60 || true
dd if=/dev/zero of="$mnt/filler" bs=64k 2>/dev/null || true
echo "full-disk-test: disk full ($(df -k --output=avail "$mnt" | tail -1 | tr -d ' ') KiB free)" >&2

failures=()
full_errors=0
for _ in $(seq 1 40); do
  sleep 1
  kill -0 "$pid" 2>/dev/null || break
  full_errors=$(grep -c '"level":"ERROR".*full' "$service_log" || true)
  [ "$full_errors" -gt 0 ] && [ -z "$(docker ps -q --filter label=brasklet/type)" ] && break
done
kill -0 "$pid" 2>/dev/null || failures+=("the service ended while the disk was full")
[ "$full_errors" -gt 0 ] || failures+=("no ERROR line says the disk is full")
if [ "$serving" = 1 ]; then
  health=$(answer GET /healthz)
  echo "full-disk-test: GET /healthz while full: $health" >&2
  [ "${health%% *}" = 200 ] || failures+=("GET /healthz failed while the disk was full: $health")
  [ "$(http /api/v1/renovatejobs)" = 200 ] || failures+=("GET /api/v1/renovatejobs failed while the disk was full")
  # The WAL may still have room for one small write, so either answer is right; silence is not.
  trigger=$(answer POST /api/v1/renovate "{\"renovateJob\":\"default\",\"project\":\"${names[0]}\"}")
  echo "full-disk-test: POST /api/v1/renovate while full: $trigger" >&2
  case "$trigger" in
    "200 "*'{"message":"renovate job triggered"}') ;;
    "500 "*'{"error":"failed to schedule project"}') ;;
    *) failures+=("a trigger while the disk was full was not answered clearly: $trigger") ;;
  esac
fi
echo "full-disk-test: $full_errors ERROR lines about the full disk; statuses while full:" \
  "$(sqlite3 -readonly "$db" "SELECT group_concat(status || '=' || n, ' ') FROM (SELECT status, COUNT(*) n FROM projects GROUP BY status)" 2>&1)" >&2

rm -f "$mnt/filler"
echo "full-disk-test: space freed; waiting for the runs to be finished again" >&2
wait_settled 150 || failures+=("projects still busy or containers left 150 s after space was freed")
kill -0 "$pid" 2>/dev/null || failures+=("the service did not survive")
[ "$serving" = 0 ] || [ "$(http /api/v1/renovatejobs)" = 200 ] || failures+=("GET /api/v1/renovatejobs failed after recovery")
kill_service TERM
[ "$service_status" = 0 ] || failures+=("orderly stop ended with status $service_status")
integrity=$(sql "PRAGMA integrity_check")
[ "$integrity" = ok ] || failures+=("integrity_check: $integrity")
mkdir -p "$work/stored"
sql "SELECT writefile('$work/stored/' || replace(project_name, '/', '_'), log_data) FROM job_logs" >/dev/null
for name in "${names[@]}"; do
  status=$(sql "SELECT status FROM projects WHERE full_name = '$name'")
  want=completed
  [ "${name: -1}" = 0 ] || want=failed
  [ "$status" = "$want" ] || failures+=("$name is '$status', want '$want'")
  file=${name//\//_}
  cmp -s "$work/stored/$file" "$work/reference/$file" 2>/dev/null || failures+=("$name: stored log missing or different")
done

grep -h '"level":"ERROR"' "$work"/service-*.log | sed 's/.*"msg":"\([^"]*\)".*"error":"\([^"]*\)".*/  \1: \2/' | sort | uniq -c | head -10 >&2
if [ ${#failures[@]} -gt 0 ]; then
  printf 'full-disk-test FAILED: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "full-disk-test passed: errors logged, service kept running$([ "$serving" = 1 ] && echo ' and serving'), recovered, integrity ok" >&2
