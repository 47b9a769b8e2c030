# Helpers for the scenario scripts that run the whole service against an isolated Docker Engine
# (scripts/scenarios/: crash-test.sh, soak.sh, engine-restart.sh, full-disk-test.sh). Source it after setting
# `root` (the project root). Every function works on the globals below; `harness_setup NAME` sets them.
#
#   engine    name of the isolated Engine (scripts/isolated-engine.sh)
#   work      scratch directory of this run: the database, the service's logs, reference outputs
#   db        the database file
#   binary    the service binary (BRASKLET_BINARY, default build/brasklet)
#   service   pid of the running service, empty when none

image=brasklet-test/renovate:latest

harness_setup() {  # harness_setup ENGINE_NAME (BRASKLET_ENGINE_NAME overrides it, so that two runs can go side by side)
  engine=${BRASKLET_ENGINE_NAME:-$1}
  binary=${BRASKLET_BINARY:-$root/build/brasklet}
  if [ -z "${BRASKLET_BINARY:-}" ]; then
    export CCACHE_DIR=${CCACHE_DIR:-/var/cache/brasklet-ccache}
    cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    nice -n 10 cmake --build "$root/build" --target brasklet >/dev/null
  fi
  bash "$root/scripts/isolated-engine.sh" start "$engine"
  DOCKER_HOST=$(bash "$root/scripts/isolated-engine.sh" socket "$engine")
  export DOCKER_HOST
  work=$(mktemp -d "/tmp/brasklet-$engine.XXXXXX")
  db=$work/state.db
  service=""
  runs=0
}

# The service's environment: the stand-in image, never pulled, no update watch, HTTP on the chosen port. The
# scripts put their projects in the database themselves, so the cron cycle must not fire while they run: its
# discovery would replace them with the stand-in's list (the default schedule fires every four hours on the
# hour, which a run can cross).
service_vars() {
  service_env=(BRASKLET_PLATFORM_ENDPOINT=http://forge.invalid/api/v1 RENOVATE_TOKEN=harness-token
    "BRASKLET_CRON_SCHEDULE=0 0 1 1 *"
    "BRASKLET_SQLITE_PATH=$db" "BRASKLET_IMAGE=$image" BRASKLET_IMAGE_PULL_POLICY=never
    BRASKLET_CHECK_UPDATE_RUNNER_IMAGE=false BRASKLET_IMAGE_CACHE_TTL=0 "BRASKLET_SERVER_PORT=${port:-0}"
    "BRASKLET_PARALLELISM=${parallelism:-4}" BRASKLET_SHUTDOWN_GRACE_PERIOD=5
    "BRASKLET_WEBHOOK_SECRET=${webhook_secret:-harness-webhook-secret}" "DOCKER_HOST=$DOCKER_HOST")
}

start_service() {  # start_service: runs the service in the background, its stdout in $work/service-N.log
  runs=$((runs + 1))
  service_log=$work/service-$runs.log
  service_vars
  # env execs the binary, so $! is the service itself and a signal reaches it.
  env "${service_env[@]}" "$binary" >"$service_log" 2>"$work/service-$runs.err" &
  service=$!
}

kill_service() {  # kill_service SIGNAL: sends it and waits; sets service_status
  [ -n "$service" ] || return 0
  kill -"$1" "$service" 2>/dev/null || true
  service_status=0
  { wait "$service"; } 2>/dev/null || service_status=$?
  service=""
}

# Waits until the service logged a line containing TEXT (up to SECONDS, default 30).
wait_for_log() {  # wait_for_log TEXT [SECONDS]
  local deadline=$((SECONDS + ${2:-30}))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF "$1" "$service_log" 2>/dev/null && return 0
    if [ -n "$service" ] && ! kill -0 "$service" 2>/dev/null; then return 1; fi
    sleep 0.2
  done
  return 1
}

sql() {  # sql STATEMENT...: runs against the database beside the service (waits for its write lock)
  sqlite3 -cmd ".timeout 10000" "$db" "$@"
}

labelled_containers() {
  docker ps -aq --filter label=brasklet/type
}

# Waits until no project is scheduled or running and no labelled container is left, up to SECONDS.
wait_settled() {  # wait_settled SECONDS
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt $deadline ]; do
    local busy
    busy=$(sql "SELECT COUNT(*) FROM projects WHERE status IN ('scheduled','running')")
    if [ "$busy" = 0 ] && [ -z "$(labelled_containers)" ]; then return 0; fi
    sleep 1
  done
  return 1
}

# Resource figures of a running process: resident memory (KiB), open descriptors, threads.
process_figures() {  # process_figures PID
  local pid=$1
  printf 'rss_kib=%s fds=%s threads=%s' "$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")" \
    "$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)" "$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
}
