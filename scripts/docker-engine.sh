#!/usr/bin/env bash
# Makes sure a local Docker Engine answers on /var/run/docker.sock.
#
# Usage: scripts/docker-engine.sh [start|status|stop|swarm]
#   start   (default) reuse the Engine that answers, else start Debian's /usr/sbin/dockerd in the background
#           and wait until GET /_ping answers (up to 30 s). Safe to run again and from several shells at once.
#   status  exit 0 when the Engine answers, 1 otherwise.
#   stop    send SIGTERM to the dockerd this machine runs (from /var/run/docker.pid); it stops its containers.
#   swarm   start, then make the Engine a single-node swarm manager on loopback (docker swarm init
#           --advertise-addr 127.0.0.1) unless it is in a swarm already. The swarm is left in place: plain
#           containers on the default bridge are not touched by it. The swarm backend's tests use it.
#
# There is no init system on these machines, so nothing else starts the Engine. Its log goes to
# $BRASKLET_DOCKERD_LOG (default /var/log/brasklet-dockerd.log). Run one Engine per machine: a second
# dockerd with other bridge settings would tear down the first one's network.
set -euo pipefail

socket=/var/run/docker.sock
pidfile=/var/run/docker.pid
log=${BRASKLET_DOCKERD_LOG:-/var/log/brasklet-dockerd.log}
lockfile=/tmp/brasklet-docker-engine.lock

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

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
  # One starter at a time; whoever waited behind the lock finds the Engine up.
  exec 9>"$lockfile"
  flock -w 60 9
  if answers; then return 0; fi
  if [ ! -x /usr/sbin/dockerd ]; then
    echo "docker-engine: /usr/sbin/dockerd is missing (scripts/install-deps.sh installs docker.io)" >&2
    return 1
  fi
  # A dockerd that crashed leaves its pid file behind and refuses to start over it.
  if [ -f "$pidfile" ] && ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then $SUDO rm -f "$pidfile"; fi
  if [ ! -f "$pidfile" ]; then
    echo "docker-engine: starting dockerd, log in $log" >&2
    # setsid and closed descriptors: the Engine must outlive this script and must not hold the caller's
    # pipes open (CTest waits for them).
    detached $SUDO /usr/sbin/dockerd </dev/null >>"$log" 2>&1
  fi
  for _ in $(seq 1 300); do
    if answers; then return 0; fi
    sleep 0.1
  done
  echo "docker-engine: dockerd did not answer on $socket within 30 s; see $log" >&2
  return 1
}

swarm() {
  start
  exec 8>"$lockfile.swarm"
  flock -w 60 8
  local state
  state=$(docker info --format '{{.Swarm.LocalNodeState}}')
  if [ "$state" = "inactive" ]; then
    docker swarm init --advertise-addr 127.0.0.1 >/dev/null
  fi
}

case "${1:-start}" in
  start) start ;;
  swarm) swarm ;;
  status) answers ;;
  stop)
    if [ -f "$pidfile" ]; then
      pid=$(cat "$pidfile")
      $SUDO kill -TERM "$pid"
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || exit 0
        sleep 0.1
      done
      echo "docker-engine: dockerd $pid still runs after 30 s" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 [start|status|stop|swarm]" >&2
    exit 2
    ;;
esac
