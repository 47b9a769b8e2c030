#!/usr/bin/env bash
# Engine restart: restarts the Docker Engine under the service while its runs are active.
#
# Usage: scripts/scenarios/engine-restart.sh [--shared]
#
# Runs the service (build/brasklet, or BRASKLET_BINARY) at parallelism 2 with eight projects of the
# stand-in image that sleep 20 s. Once two runs are active, the Engine is restarted as an operator would
# (SIGTERM: the Engine stops its containers, then it is started again). Then four short projects are added.
# Checked: the service is still running; it logged the broken event stream and reconnected; the runs that
# were active when the Engine went down are finished ("failed": their containers were stopped); every other
# project ran to its end, which needs both slots back; no labelled container is left; an orderly stop ends
# with status 0.
#
# By default the Engine is an isolated one of this script's own (scripts/isolated-engine.sh), so no other
# container on the machine is touched. --shared restarts the machine's shared Engine instead
# (scripts/docker-engine.sh): that stops EVERY container on the machine, other people's test runs included;
# afterwards the Engine is started again and scripts/test-images.sh build brings back the local registry.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/harness.sh
source "$root/scripts/lib/harness.sh"

shared=0
[ "${1:-}" = --shared ] && shared=1

parallelism=2
harness_setup restart
if [ "$shared" = 1 ]; then
  unset DOCKER_HOST
  DOCKER_HOST=unix:///var/run/docker.sock
  export DOCKER_HOST
fi
echo "engine-restart: scratch directory $work, Engine $DOCKER_HOST" >&2

restart_engine() {
  if [ "$shared" = 1 ]; then
    bash "$root/scripts/docker-engine.sh" stop
    bash "$root/scripts/docker-engine.sh" start
    bash "$root/scripts/test-images.sh" build >/dev/null
  else
    bash "$root/scripts/isolated-engine.sh" restart "$engine"
  fi
}

# Only this script's projects count (the shared Engine may hold other labelled containers).
own_container_ids() {
  docker ps -aq --filter label=brasklet/type=executor | xargs -r docker inspect \
    --format '{{.Id}} {{index .Config.Labels "brasklet/project"}}' 2>/dev/null | awk '$2 ~ /^restart/ {print $1}'
}
own_containers() { own_container_ids | wc -l; }
cleanup() {
  kill_service KILL
  ids=$(own_container_ids)
  [ -z "$ids" ] || docker rm -f $ids >/dev/null
}
trap cleanup EXIT

long=()
for i in $(seq 1 8); do long+=("restart$i/sleep-20+stdout-3+exit-0"); done
short=()
for i in $(seq 1 4); do short+=("restartshort$i/stdout-5+exit-0"); done

start_service
wait_for_log "operator started" 60 || { echo "engine-restart: the service did not start; see $service_log" >&2; exit 1; }
pid=$service
values=$(printf "('default','%s','scheduled')," "${long[@]}")
sql "INSERT INTO projects (job_name, full_name, status) VALUES ${values%,}"

deadline=$((SECONDS + 90))
until [ "$(grep -c '"msg":"container started"' "$service_log")" -ge 2 ] || [ $SECONDS -ge $deadline ]; do sleep 0.5; done
active=$(sql "SELECT group_concat(full_name, ' ') FROM projects WHERE status = 'running'")
echo "engine-restart: active runs: $active; restarting the Engine" >&2
began=$SECONDS
restart_engine
echo "engine-restart: Engine back after $((SECONDS - began)) s" >&2
values=$(printf "('default','%s','scheduled')," "${short[@]}")
sql "INSERT INTO projects (job_name, full_name, status) VALUES ${values%,}"

failures=()
deadline=$((SECONDS + 420))
while [ $SECONDS -lt $deadline ]; do
  busy=$(sql "SELECT COUNT(*) FROM projects WHERE status IN ('scheduled','running')")
  [ "$busy" = 0 ] && [ "$(own_containers)" = 0 ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 2
done
kill -0 "$pid" 2>/dev/null || failures+=("the service ended")
grep -q '"msg":"docker events error, reconnecting"' "$service_log" || failures+=("no reconnection of the event stream logged")
busy=$(sql "SELECT group_concat(full_name || '=' || status, ' ') FROM projects WHERE status NOT IN ('completed','failed')")
[ -z "$busy" ] || failures+=("not finished: $busy")
for name in "${short[@]}"; do
  [ "$(sql "SELECT status FROM projects WHERE full_name = '$name'")" = completed ] || failures+=("$name did not complete")
done
left=$(own_containers)
[ "$left" = 0 ] || failures+=("$left labelled containers left")
echo "engine-restart: statuses $(sql "SELECT group_concat(status || '=' || n, ' ') FROM (SELECT status, COUNT(*) n FROM projects GROUP BY status)")" >&2
kill_service TERM
[ "$service_status" = 0 ] || failures+=("orderly stop ended with status $service_status")
grep -h '"level":"\(ERROR\|WARN\)"' "$service_log" | sed 's/.*"msg":"\([^"]*\)".*/  \1/' | sort | uniq -c >&2
if [ ${#failures[@]} -gt 0 ]; then
  printf 'engine-restart FAILED: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "engine-restart passed: events reconnected, exits handled, slots free, dispatch went on" >&2
