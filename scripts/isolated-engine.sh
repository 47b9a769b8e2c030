#!/usr/bin/env bash
# A Docker Engine of its own for tests that start the whole service: the crash, soak and Engine restart
# scripts. The service's orphan reconciliation and exit handling act on every container that carries its
# labels, so on the machine's shared Engine it would take over the containers of other test runs (and they
# would remove its ones). This Engine has its own socket, data and state directories and containerd, and
# runs inside its own network namespace, so its bridge and packet filter rules never touch the machine's
# network or the shared Engine's docker0.
#
# Usage: scripts/isolated-engine.sh start|stop|restart|kill|status|socket NAME
#   start    start the Engine NAME (idempotent) and copy the test image brasklet-test/renovate:latest into it
#            from the shared Engine (scripts/test-images.sh build makes it there)
#   stop     SIGTERM, as an operator's restart does (the Engine stops its containers)
#   kill     SIGKILL the Engine only (its containerd and containers keep running until it comes back)
#   restart  stop, then start
#   status   exit 0 when it answers
#   socket   print its DOCKER_HOST value
#   remove   stop it and delete its data, state and network namespace
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

command=${1:-}
name=${2:-}
if [ -z "$command" ] || [ -z "$name" ] || [[ ! "$name" =~ ^[a-z0-9-]+$ ]]; then
  echo "usage: $0 start|stop|restart|kill|status|socket|remove NAME (lower-case letters, digits, dashes)" >&2
  exit 2
fi

netns=brasklet-$name
state=/run/brasklet-engine-$name
data=/var/lib/brasklet-engine-$name
socket=$state/docker.sock
pidfile=$state/docker.pid
log=$state/dockerd.log
image=brasklet-test/renovate:latest

# Starts a daemon in the background with no descriptor above 2 open. A daemon that inherits one keeps it for
# as long as it runs: a caller's `flock LOCKFILE scripts/...` would then stay locked by the daemon, and every
# later taker of that lock would wait forever.
detached() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done
    exec setsid "$@"
  ) &
}

answers() {
  curl -fsS --max-time 2 --unix-socket "$socket" http://localhost/_ping >/dev/null 2>&1
}

start() {
  if answers; then return 0; fi
  mkdir -p "$state" "$data"
  ip netns list | grep -qw "$netns" || ip netns add "$netns"
  ip netns exec "$netns" ip link set lo up
  if [ -f "$pidfile" ] && ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then rm -f "$pidfile"; fi
  if [ ! -f "$pidfile" ]; then
    # nsenter enters only the network namespace (ip netns exec would remount /sys and hide the cgroups).
    # setsid and closed descriptors: the Engine outlives this script and holds no caller's pipes.
    detached nsenter --net="/run/netns/$netns" /usr/sbin/dockerd -H "unix://$socket" --pidfile "$pidfile" \
      --data-root "$data" --exec-root "$state/exec" --cgroup-parent "/brasklet-engine-$name" \
      </dev/null >>"$log" 2>&1
  fi
  for _ in $(seq 1 300); do
    if answers; then break; fi
    sleep 0.1
  done
  if ! answers; then
    echo "isolated-engine: dockerd $name did not answer within 30 s; see $log" >&2
    return 1
  fi
  if ! docker -H "unix://$socket" image inspect "$image" >/dev/null 2>&1; then
    bash "$root/scripts/docker-engine.sh" start
    docker image inspect "$image" >/dev/null 2>&1 || bash "$root/scripts/test-images.sh" build
    docker save "$image" | docker -H "unix://$socket" load >/dev/null
  fi
}

stop() {  # stop SIGNAL
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill -"$1" "$pid" 2>/dev/null || true
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.1
  done
  echo "isolated-engine: dockerd $name ($pid) still runs after 60 s" >&2
  return 1
}

case "$command" in
  start) start ;;
  stop) stop TERM ;;
  kill) stop KILL ;;
  restart) stop TERM && start ;;
  status) answers ;;
  socket) echo "unix://$socket" ;;
  remove)
    if answers; then
      ids=$(docker -H "unix://$socket" ps -aq)
      [ -z "$ids" ] || docker -H "unix://$socket" rm -f $ids >/dev/null
    fi
    stop TERM
    # containerd-shims of killed containers may hold mounts below the data root for a moment.
    umount -R "$state/exec" 2>/dev/null || true
    # dockerd mounts its data root over itself (a private mount); it stays after the Engine was killed.
    umount -R "$data" 2>/dev/null || true
    rm -rf "$data" "$state"
    ip netns delete "$netns" 2>/dev/null || true
    ;;
  *) echo "unknown command $command" >&2; exit 2 ;;
esac
