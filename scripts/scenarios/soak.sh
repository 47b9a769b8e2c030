#!/usr/bin/env bash
# Soak: the service under steady load for a long time, with its resource figures at the start and the end.
#
# Usage: scripts/scenarios/soak.sh [SECONDS]   (default 3600)
#
# Runs the service (build/brasklet, or BRASKLET_BINARY) against an isolated Docker Engine
# (scripts/isolated-engine.sh) at parallelism 4 with 200 projects of the stand-in image that sleep 1 to 4 s,
# print up to 200 log lines and exit 0 or with an error code. For SECONDS, a driver on this machine's
# loopback keeps them cycling: each finished project is triggered again, in turns through the job API
# (POST /api/v1/renovate), the schedule call (POST /webhook/v1/schedule) and signed Forgejo push
# deliveries (POST /webhook/v1/forgejo); beside that it reads the job list, stored logs, metrics and health.
# Where the service has no HTTP server yet, finished projects are set to "scheduled" in the database
# instead. The circuit breaker and backoffs are set so that they do not hold the cycling back.
#
# Prints the service's resident memory, open descriptors and threads and the database size (file and WAL)
# after a minute of warm-up, every 10 minutes and at the end, the number of runs and requests, and the
# labelled containers left once the last runs finished (must be none). Figures also go to
# $work/figures.csv. Exits 1 when the service died, a container leaked, or integrity_check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../lib/harness.sh
source "$root/scripts/lib/harness.sh"

duration=${1:-3600}
projects=200
parallelism=4
webhook_secret=soak-webhook-secret

harness_setup soak
trap 'kill_service KILL; ids=$(labelled_containers); [ -z "$ids" ] || docker rm -f $ids >/dev/null' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
echo "soak: ${duration}s, scratch directory $work, port $port" >&2

RANDOM=7
names=()
for i in $(seq -w 1 "$projects"); do
  names+=("soak$i/sleep-$((RANDOM % 4 + 1))+stdout-$((RANDOM % 200 + 1))+exit-$(( (RANDOM % 5 == 0) ? 1 : 0 ))")
done

extra_env=(BRASKLET_RAPID_FAIL_THRESHOLD=1000000 BRASKLET_BACKOFF_BASE=1s BRASKLET_BACKOFF_MAX=2s
  BRASKLET_LOG_LEVEL=info)
runs=0
service_vars() {
  service_env=(BRASKLET_PLATFORM_ENDPOINT=http://forge.invalid/api/v1 RENOVATE_TOKEN=harness-token
    "BRASKLET_SQLITE_PATH=$db" "BRASKLET_IMAGE=$image" BRASKLET_IMAGE_PULL_POLICY=never
    BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false BRASKLET_IMAGE_CACHE_TTL=0 "BRASKLET_SERVER_PORT=$port"
    "BRASKLET_PARALLELISM=$parallelism" BRASKLET_SHUTDOWN_GRACE_PERIOD=5
    "BRASKLET_WEBHOOK_SECRET=$webhook_secret" "DOCKER_HOST=$DOCKER_HOST" "${extra_env[@]}")
}
start_service
wait_for_log "operator started" 60 || { echo "soak: the service did not start; see $service_log" >&2; exit 1; }
pid=$service
values=$(printf "('default','%s','scheduled')," "${names[@]}")
sql "INSERT INTO projects (job_name, full_name, status) VALUES ${values%,}"

code() {  # code METHOD PATH [curl args...]: the HTTP status, 000 when nothing answered
  local method=$1 path=$2
  shift 2
  curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X "$method" "$base$path" "$@" 2>/dev/null || true
}
has_api=0
[ "$(code GET /api/v1/renovatejobs)" = 200 ] && has_api=1
has_webhooks=0
[ "$(code POST "/webhook/v1/schedule")" = 400 ] && has_webhooks=1
echo "soak: job API $([ $has_api = 1 ] && echo yes || echo no), webhooks $([ $has_webhooks = 1 ] && echo yes || echo no)" >&2

figures() {  # figures LABEL
  local line
  line="$(date -u +%H:%M:%S) $1 $(process_figures "$pid") db_kib=$(du -k "$db" | cut -f1) wal_kib=$(du -k "$db-wal" 2>/dev/null | cut -f1) finished_runs=$(grep -c '"msg":"container exited"' "$service_log" || true)"
  echo "soak: $line" >&2
  echo "$line" >>"$work/figures.csv"
}

trigger() {  # trigger NAME TURN: schedules a finished project again, by the way the turn picks
  local name=$1 turn=$2 body sig
  if [ "$has_api" = 1 ] && [ $((turn % 3)) = 0 ]; then
    code POST /api/v1/renovate -H 'Content-Type: application/json' \
      --data "{\"renovateJob\":\"default\",\"project\":\"$name\"}" >/dev/null
  elif [ "$has_webhooks" = 1 ] && [ $((turn % 3)) = 1 ]; then
    code POST "/webhook/v1/schedule?project=$name" -H "Authorization: Bearer $webhook_secret" >/dev/null
  elif [ "$has_webhooks" = 1 ]; then
    body="{\"ref\":\"refs/heads/main\",\"before\":\"a\",\"after\":\"b\",\"repository\":{\"id\":1,\"name\":\"r\",\"full_name\":\"$name\"}}"
    sig=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$webhook_secret" | sed 's/^.* //')
    code POST /webhook/v1/forgejo -H 'Content-Type: application/json' -H 'X-Forgejo-Event: push' \
      -H "X-Forgejo-Signature: $sig" --data "$body" >/dev/null
  else
    sql "UPDATE projects SET status = 'scheduled' WHERE full_name = '$name' AND status IN ('completed','failed')"
  fi
}

sleep 60
figures start
requests=0
turn=0
next_figures=$((SECONDS + 600))
end=$((SECONDS + duration))
while [ $SECONDS -lt $end ]; do
  kill -0 "$pid" 2>/dev/null || break
  # Every finished project is due again.
  while read -r name; do
    [ -n "$name" ] || continue
    turn=$((turn + 1))
    trigger "$name" "$turn"
    requests=$((requests + 1))
  done < <(sql "SELECT full_name FROM projects WHERE status IN ('completed','failed') ORDER BY random() LIMIT 20")
  if [ "$has_api" = 1 ]; then
    name=${names[$((RANDOM % projects))]}
    code GET /api/v1/renovatejobs >/dev/null
    code GET "/api/v1/logs?renovate=default&project=$name" >/dev/null
    code GET /api/v1/breaker/state >/dev/null
    code GET /metrics >/dev/null
    code GET /healthz >/dev/null
    requests=$((requests + 5))
  fi
  if [ $SECONDS -ge $next_figures ]; then
    figures "t+$(( (SECONDS - end + duration) / 60 ))m"
    next_figures=$((SECONDS + 600))
  fi
  sleep 1
done

failures=()
kill -0 "$pid" 2>/dev/null || failures+=("the service died during the soak")
figures end
echo "soak: $requests triggers and requests sent; waiting for the last runs" >&2
wait_settled 300 || failures+=("runs still busy 300 s after the driver stopped")
left=$(labelled_containers | wc -l)
echo "soak: labelled containers left after the last runs: $left" >&2
[ "$left" = 0 ] || failures+=("$left containers leaked")
kill_service TERM
[ "$service_status" = 0 ] || failures+=("orderly stop ended with status $service_status")
integrity=$(sql "PRAGMA integrity_check")
[ "$integrity" = ok ] || failures+=("integrity_check: $integrity")
echo "soak: ERROR log lines $(grep -c '"level":"ERROR"' "$service_log" || true), WARN $(grep -c '"level":"WARN"' "$service_log" || true)" >&2
if [ ${#failures[@]} -gt 0 ]; then
  printf 'soak FAILED: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "soak passed" >&2
