#!/usr/bin/env bash
# Crash recovery: kills the service with SIGKILL at random moments and checks that nothing is lost.
#
# Usage: scripts/scenarios/crash-test.sh [N]   (default 10)
#
# Runs the service (build/brasklet, or BRASKLET_BINARY) against an isolated Docker Engine
# (scripts/isolated-engine.sh) with the stand-in Renovate image and 30 projects that sleep 1 to 6 s, print a
# few log lines and exit with mixed codes. N times: start the service on the same database, let it work for a
# random 1 to 15 s, kill it with SIGKILL; while it is down, set some finished projects to "scheduled" again
# so that runs keep starting and ending across the kills. After the last kill the service starts once more
# and is given time for its orphan reconciliation; then, after an orderly stop:
#   - every project is "completed" (exit code 0) or "failed" (other codes): none is left "running" or
#     "scheduled";
#   - no container with the service's labels is left on the Engine;
#   - PRAGMA integrity_check answers ok;
#   - every finished project's stored log equals the standard output of its container (a reference run of
#     the same project on the same image, made at the start);
#   - the service stopped with status 0.
# Prints one line per kill and a verdict; exits 1 when a check fails. The service's logs stay in the
# scratch directory it prints. CI runs a small N.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/harness.sh
source "$root/scripts/lib/harness.sh"

rounds=${1:-10}
projects=30
settle=${BRASKLET_CRASH_SETTLE:-240}

harness_setup crash
trap 'kill_service KILL; ids=$(labelled_containers); [ -z "$ids" ] || docker rm -f $ids >/dev/null' EXIT
echo "crash-test: $rounds kills, scratch directory $work" >&2

# The projects: OWNER/STEPS for the stand-in (sleep, print, exit), with a fixed seed so runs compare.
RANDOM=14
names=()
codes=()
for i in $(seq -w 1 "$projects"); do
  code=$(( (RANDOM % 4 == 0) ? (RANDOM % 3 + 1) : 0 ))
  names+=("crash$i/sleep-$((RANDOM % 6 + 1))+stdout-$((RANDOM % 20 + 1))+exit-$code")
  codes+=("$code")
done

# Reference output of every project, made beside the service by the same image (unlabelled containers).
mkdir -p "$work/reference"
references=()
for name in "${names[@]}"; do
  docker run --rm --network none "$image" renovate "$name" >"$work/reference/${name//\//_}" 2>/dev/null &
  references+=($!)
done

start_service
wait_for_log "operator started" 60 || { echo "crash-test: the service did not start; see $service_log" >&2; exit 1; }
values=$(printf "('default','%s','scheduled')," "${names[@]}")
sql "INSERT INTO projects (job_name, full_name, status) VALUES ${values%,}"

# The kill moments differ from run to run (CRASH_SEED repeats a run's); the projects above stay fixed.
seed=${CRASH_SEED:-$(( $(date +%s%N) % 32768 ))}
RANDOM=$seed
echo "crash-test: kill moments from seed $seed (CRASH_SEED=$seed repeats them)" >&2
for round in $(seq 1 "$rounds"); do
  # Work for 1 to 15 s (the service may still be starting when the kill comes).
  sleep "$((RANDOM % 15 + 1)).$((RANDOM % 10))"
  counts=$(sql "SELECT group_concat(status || '=' || n, ' ') FROM (SELECT status, COUNT(*) n FROM projects GROUP BY status)")
  kill_service KILL
  echo "kill $round/$rounds: $counts, containers $(labelled_containers | wc -l)" >&2
  # Some finished projects are due again, as the cron cycle or a trigger would make them.
  sql "UPDATE projects SET status = 'scheduled' WHERE status IN ('completed','failed') AND abs(random()) % 3 = 0"
  start_service
done

# A reference run that did not end with its project's exit code failed in the Engine or the CLI (30 of them
# start at once beside the service), not in the stand-in: it is made again, one at a time.
for i in "${!references[@]}"; do
  code=0
  wait "${references[$i]}" || code=$?
  name=${names[$i]}
  for attempt in 1 2 3; do
    [ "$code" = "${codes[$i]}" ] && break
    echo "crash-test: the reference run of $name ended with $code, not ${codes[$i]}; making it again" >&2
    code=0
    docker run --rm --network none "$image" renovate "$name" >"$work/reference/${name//\//_}" 2>/dev/null || code=$?
  done
done
echo "crash-test: last start; waiting up to ${settle}s for every project to finish" >&2
settled=0
wait_settled "$settle" && settled=1
kill_service TERM
stop_status=$service_status

failures=()
[ "$settled" = 1 ] || failures+=("projects still busy or containers left after ${settle}s")
[ "$stop_status" = 0 ] || failures+=("orderly stop ended with status $stop_status")
left=$(labelled_containers | wc -l)
[ "$left" = 0 ] || failures+=("$left labelled containers left")
integrity=$(sql "PRAGMA integrity_check")
[ "$integrity" = ok ] || failures+=("integrity_check: $integrity")

mkdir -p "$work/stored"
sql "SELECT writefile('$work/stored/' || replace(project_name, '/', '_'), log_data) FROM job_logs" >/dev/null
for i in "${!names[@]}"; do
  name=${names[$i]}
  want=completed
  [ "${codes[$i]}" = 0 ] || want=failed
  status=$(sql "SELECT status FROM projects WHERE full_name = '$name'")
  [ "$status" = "$want" ] || failures+=("$name is '$status', want '$want'")
  file=${name//\//_}
  if [ ! -f "$work/stored/$file" ]; then
    failures+=("$name has no stored log")
  elif ! cmp -s "$work/stored/$file" "$work/reference/$file"; then
    failures+=("$name: stored log differs from the container's output")
  fi
done

fatal=$(cat "$work"/service-*.err | grep -c . || true)
echo "crash-test: $rounds kills, $runs starts, stderr lines $fatal, $(grep -h '"level":"ERROR"' "$work"/service-*.log | wc -l) ERROR log lines" >&2
if [ ${#failures[@]} -gt 0 ]; then
  # What a reader of the CI log needs without the scratch directory: the failed checks, the final rows, the
  # services' warnings and errors, their stderr and the first lines where a stored log and its reference part.
  {
    printf 'crash-test: failed check: %s\n' "${failures[@]}" | head -n 20 || true
    echo "crash-test: final rows (full_name status last_run duration):"
    sql "SELECT '  ' || full_name || ' ' || status || ' ' || ifnull(last_run, '-') || ' ' || ifnull(duration, '-') FROM projects ORDER BY full_name"
    echo "crash-test: the services' WARN and ERROR lines (last 25):"
    grep -h -E '"level":"(WARN|ERROR)"' "$work"/service-*.log | grep -v "webhook secret overridden" | tail -n 25 |
      cut -c1-300 | sed 's/^/  /' || true
    echo "crash-test: stderr of the services (last 10 lines):"
    cat "$work"/service-*.err | tail -n 10 | sed 's/^/  /' || true
    for i in "${!names[@]}"; do
      file=${names[$i]//\//_}
      [ -f "$work/stored/$file" ] && ! cmp -s "$work/stored/$file" "$work/reference/$file" || continue
      echo "crash-test: ${names[$i]}: stored log (<) against the container's output (>), first lines that differ:"
      diff "$work/stored/$file" "$work/reference/$file" | head -n 6 | cut -c1-200 | sed 's/^/  /' || true
    done
  } >&2
  echo "crash-test FAILED: ${#failures[@]} checks (listed above); scratch directory $work" >&2
  exit 1
fi
echo "crash-test passed: all $projects projects final, logs equal, integrity ok, no container left" >&2
