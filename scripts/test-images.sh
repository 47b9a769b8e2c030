#!/usr/bin/env bash
# Builds the test images and the local registry that the tests use instead of any outside registry.
#
# Usage: scripts/test-images.sh [build|names|clean]
#   build (default)  make sure of: the local Engine (scripts/docker-engine.sh), the image
#                    brasklet-test/renovate:latest, a registry on 127.0.0.1:5000, and the same image pushed
#                    there as 127.0.0.1:5000/brasklet-test/renovate:latest and :1.0.0, plus a different image
#                    as :2.0.0 (so registry digests of tags differ), and brasklet-test/renovate-local:latest,
#                    the same content never pushed (no repository digests, as a locally built image).
#                    Rebuilds only when this script or the fixtures changed; safe to run again and from
#                    several shells at once.
#   names            print the image references, one per line.
#   clean            remove the local images (the registry's storage is left alone).
#
# The image is imported from a root filesystem of busybox-static (/usr/bin/busybox): about 2 MB. It has no
# entrypoint; its "renovate" command is a busybox sh script that stands in for Renovate:
#
#   renovate OWNER/STEPS     runs the steps named by the repository part, separated by "+", in order:
#       fixture-NAME    replays the real Renovate log /fixtures/NAME.jsonl (copied from
#                       tests/fixtures/renovate of the project) on standard output
#       stderr-N        writes N plain-text lines "stand-in warning I of N" on standard error
#       stdout-N        writes N JSON log lines of level 30 on standard output
#       sleep-N         sleeps N seconds
#       exit-N          ends at once with exit code N
#       env             prints the container's environment ("NAME=value" lines) on standard output
#       id              prints "uid:gid" of the container's user on standard output
#       write-cache     writes a file into /tmp/renovate (the cache volume); exit 70 when it cannot
#       version         writes Renovate's start line {"msg":"Renovate started","renovateVersion":V} with the
#                       image's version V (1.0.0 for :latest and :1.0.0, 2.0.0 for :2.0.0)
#       dryrun          writes {"msg":"stand-in dry run","dryRun":D} with D the value of RENOVATE_DRY_RUN
#       fail-on-V       on the image of version V only: writes a level-50 line and exits 1
#       slow-on-V-N     on the image of version V only: sleeps N seconds
#       error           writes a level-50 JSON line {"msg":"stand-in error"}; the process then ends with
#                       exit code 1 once its steps are done (Renovate's own rule for anything logged at 50+)
#       die-N           ends the whole process at once with exit code N
#     Any other repository (no known step) prints one JSON line {"level":30,"msg":"stand-in run", ...}.
#     Examples: test/exit-3, test/sleep-30, test/fixture-v44-mockgitea-run1-debug,
#               test/fixture-v44-local-info+stderr-2+exit-1.
#     Every run also writes the line "stand-in renovate: REPO" on standard error first.
#
#   renovate OWNER/STEPS OWNER/STEPS ...   (two or more repositories: a batch)
#     acts as one Renovate process working through the repositories in order:
#       head   {"level":30,"msg":"Renovate started","renovateVersion":V} and
#              {"level":20,"msg":"stand-in batch head"}, without a repository field;
#       each repository R: {"level":30,"msg":"Repository started","repository":R}, its steps as above with
#              "repository":R on every JSON line they print (replayed fixture lines get theirs set or
#              replaced; a fixture's own "Repository finished" is left out), then
#              {"level":30,"msg":"Repository finished","repository":R,"result":"done","status":"activated",
#               "exitCode":E,"durationMs":D}; E is 1 when the repository logged at level 50 or more
#              (error, fail-on-V, a fixture with such lines), else 0;
#       tail   {"level":30,"msg":"stand-in batch tail"} and {"level":20,"msg":"Renovate exiting"}, without a
#              repository field; the process exits 1 when any repository logged at level 50 or more, else 0.
#     Within a batch, exit-N and fail-on-V end only that repository's part (its finish line with exitCode N,
#     or 1) and the next repository follows; die-N ends the process in the middle of its repository (no
#     finish line for it, no later repositories, no tail); sleep-N sleeps as always. "stand-in renovate: R"
#     goes to standard error as each repository starts.
#     Example: renovate a/stdout-2 b/exit-3 c/sleep-30+stdout-1
#
#   renovate --autodiscover --write-discovered-repos FILE   (also --write-discovered-repos=FILE)
#       replays fixture v44-mockgitea-autodiscover-writerepos-debug on standard output and writes the JSON
#       list of repositories to FILE: the value of RENOVATE_TEST_DISCOVERED when set (written as given,
#       so it may be anything), else ["probe/app"]. RENOVATE_TEST_DISCOVERY_SLEEP (seconds) delays it;
#       RENOVATE_TEST_DISCOVERY_AFTER (seconds) waits after writing FILE before exiting.
#       RENOVATE_TEST_DISCOVERY_EXIT (a code) makes it fail as Renovate does when the forge cannot be
#       reached: replays fixture v44-gitea-autodiscover-info (its level-60 "Initialization error"), writes
#       no FILE and exits with that code.
#       RENOVATE_TEST_DISCOVERY_BREAK (any value) removes the folder that holds FILE and exits 1, as when the
#       container's own storage fails: a discovery wrapper then has nothing to print and ends non-zero.
#
# /tmp/renovate and /tmp/containerbase/cache belong to user 12021, group 0 in the image, so a fresh cache
# volume mounted there is writable by the container user 12021:0.
#
# The registry is Debian's docker-registry with a configuration of our own, storage and log under
# $BRASKLET_TEST_STATE/registry (default /var/tmp/brasklet-test), listening on 127.0.0.1:5000 only. The Engine
# treats 127.0.0.0/8 as an insecure registry, so push and pull work over plain HTTP.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
fixtures=$(cd "$root/tests/fixtures/renovate" 2>/dev/null && pwd) || {
  echo "test-images: fixtures not found at $root/tests/fixtures/renovate" >&2
  exit 1
}
base=${BRASKLET_TEST_STATE:-/var/tmp/brasklet-test}
state=$base/registry
# What the current images were built from, and their IDs: "INPUTS ID-LATEST ID-2.0.0 ID-LOCAL".
stamp=$base/images.stamp
lockfile=/tmp/brasklet-test-images.lock

image=brasklet-test/renovate:latest
registry=127.0.0.1:5000
remote=$registry/brasklet-test/renovate

docker_cli() { docker "$@"; }

renovate_script() {
  cat <<'EOF'
#!/bin/sh
# Stand-in for Renovate in brasklet's tests; see scripts/test-images.sh of the project.
autodiscover=0
reposfile=""
repo=""
repos=""
count=0
while [ $# -gt 0 ]; do
  case "$1" in
    --autodiscover|--autodiscover=true) autodiscover=1 ;;
    --write-discovered-repos) shift; reposfile="$1" ;;
    --write-discovered-repos=*) reposfile="${1#--write-discovered-repos=}" ;;
    -*) ;;
    *) repo="$1"; repos="$repos $1"; count=$((count + 1)) ;;
  esac
  shift
done

if [ "$autodiscover" = 1 ]; then
  echo "stand-in renovate: autodiscover" >&2
  if [ -n "$RENOVATE_TEST_DISCOVERY_SLEEP" ]; then sleep "$RENOVATE_TEST_DISCOVERY_SLEEP"; fi
  if [ -n "$RENOVATE_TEST_DISCOVERY_BREAK" ]; then
    if [ -n "$reposfile" ]; then rm -rf "$(dirname "$reposfile")"; fi
    exit 1
  fi
  if [ -n "$RENOVATE_TEST_DISCOVERY_EXIT" ]; then
    cat /fixtures/v44-gitea-autodiscover-info.jsonl
    exit "$RENOVATE_TEST_DISCOVERY_EXIT"
  fi
  cat /fixtures/v44-mockgitea-autodiscover-writerepos-debug.jsonl
  if [ -n "$reposfile" ]; then
    if [ -n "$RENOVATE_TEST_DISCOVERED" ]; then
      printf '%s' "$RENOVATE_TEST_DISCOVERED" > "$reposfile" || exit 70
    else
      printf '%s' '["probe/app"]' > "$reposfile" || exit 70
    fi
  fi
  if [ -n "$RENOVATE_TEST_DISCOVERY_AFTER" ]; then sleep "$RENOVATE_TEST_DISCOVERY_AFTER"; fi
  exit 0
fi

version=$(cat /etc/brasklet-test-version)
# Set when anything was logged at level 50 or more: the process then ends with exit code 1, as Renovate's does.
logged_error=0
# The exit code a batch's repository ends its part with (its "Repository finished" line).
part_exit=0

# uptime_ms: milliseconds since boot, for a repository's durationMs (busybox date has no sub-second format).
uptime_ms() {
  read -r up _ < /proc/uptime
  echo $(( ${up%.*} * 1000 + 1${up#*.} * 10 - 1000 ))
}

# replay NAME: a fixture's lines as a batch's repository $repo prints them: the top-level "repository" field
# set (or replaced) to it, and the fixture's own "Repository finished" left out, since the batch writes one
# of its own when the repository's part ends (two would end the repository's run twice).
replay() {
  [ -r "/fixtures/$1.jsonl" ] || exit 66
  if grep -q '"level":[56]0[,}]' "/fixtures/$1.jsonl"; then logged_error=1; fi
  sed -e '/"msg":"Repository finished"/d' \
      -e "/\"repository\":\"/!s|^{|{\"repository\":\"$repo\",|" \
      -e "s|\"repository\":\"[^\"]*\"|\"repository\":\"$repo\"|" "/fixtures/$1.jsonl"
}

# run_steps TAG: runs the steps of $repo. TAG is empty for a one-repository call (the output is as it always
# was) and ',"repository":"R"' in a batch, added to every JSON line. In a one-repository call exit-N and
# fail-on-V end the process; in a batch they end the repository's part ($part_exit) and the batch goes on.
run_steps() {
  tag=$1
  steps="${repo#*/}"
  known=0
  IFS='+'
  for step in $steps; do
    case "$step" in
      fixture-*)
        known=1
        if [ -z "$tag" ]; then cat "/fixtures/${step#fixture-}.jsonl" || exit 66; else replay "${step#fixture-}"; fi
        ;;
      stderr-*)
        known=1
        n="${step#stderr-}"; i=1
        while [ "$i" -le "$n" ]; do echo "stand-in warning $i of $n" >&2; i=$((i + 1)); done
        ;;
      stdout-*)
        known=1
        n="${step#stdout-}"; i=1
        while [ "$i" -le "$n" ]; do
          echo "{\"level\":30,\"msg\":\"stand-in line $i of $n\",\"repository\":\"$repo\"}"
          i=$((i + 1))
        done
        ;;
      sleep-*) known=1; sleep "${step#sleep-}" ;;
      exit-*)
        if [ -z "$tag" ]; then exit "${step#exit-}"; fi
        part_exit="${step#exit-}"; unset IFS; return
        ;;
      die-*) exit "${step#die-}" ;;
      error)
        known=1; logged_error=1
        echo "{\"level\":50,\"msg\":\"stand-in error\",\"repository\":\"$repo\"}"
        ;;
      env) known=1; env ;;
      id) known=1; echo "$(id -u):$(id -g)" ;;
      write-cache)
        known=1
        echo "$repo" > /tmp/renovate/stand-in-probe || exit 70
        ;;
      version)
        known=1
        echo "{\"level\":30,\"msg\":\"Renovate started\",\"renovateVersion\":\"$version\"$tag}"
        ;;
      dryrun)
        known=1
        echo "{\"level\":30,\"msg\":\"stand-in dry run\",\"dryRun\":\"$RENOVATE_DRY_RUN\"$tag}"
        ;;
      fail-on-*)
        known=1
        if [ "${step#fail-on-}" = "$version" ]; then
          echo "{\"level\":50,\"msg\":\"stand-in failure on this version\"$tag}"
          if [ -z "$tag" ]; then exit 1; fi
          logged_error=1; part_exit=1; unset IFS; return
        fi
        ;;
      slow-on-*)
        known=1
        spec="${step#slow-on-}"
        if [ "${spec%-*}" = "$version" ]; then sleep "${spec##*-}"; fi
        ;;
    esac
  done
  unset IFS
  if [ "$known" = 0 ]; then
    echo "{\"level\":30,\"msg\":\"stand-in run\",\"repository\":\"$repo\"}"
  fi
}

if [ "$count" -lt 2 ]; then
  echo "stand-in renovate: $repo" >&2
  run_steps ""
  exit "$logged_error"
fi

echo "{\"level\":30,\"msg\":\"Renovate started\",\"renovateVersion\":\"$version\"}"
echo "{\"level\":20,\"msg\":\"stand-in batch head\"}"
for repo in $repos; do
  echo "stand-in renovate: $repo" >&2
  echo "{\"level\":30,\"msg\":\"Repository started\",\"repository\":\"$repo\"}"
  started=$(uptime_ms)
  part_exit=0
  errors_before=$logged_error
  logged_error=0
  run_steps ",\"repository\":\"$repo\""
  if [ "$logged_error" = 1 ] && [ "$part_exit" = 0 ]; then part_exit=1; fi
  if [ "$errors_before" = 1 ]; then logged_error=1; fi
  echo "{\"level\":30,\"msg\":\"Repository finished\",\"repository\":\"$repo\",\"result\":\"done\",\"status\":\"activated\",\"exitCode\":$part_exit,\"durationMs\":$(( $(uptime_ms) - started ))}"
done
echo "{\"level\":30,\"msg\":\"stand-in batch tail\"}"
echo "{\"level\":20,\"msg\":\"Renovate exiting\"}"
exit "$logged_error"
EOF
}

# A digest of everything the image is made of: rebuild when it changes.
inputs_digest() {
  # The busybox binary itself stands for its version (no pipe into head: SIGPIPE under pipefail).
  { cat "${BASH_SOURCE[0]}"; cat "$fixtures"/*.jsonl; sha256sum "$(command -v busybox)"; } | sha256sum | cut -c1-16
}

# build_rootfs DIR VERSION: a busybox root filesystem with the stand-in.
build_rootfs() {
  local dir=$1 version=$2
  mkdir -p "$dir"/{bin,usr/local/bin,etc,fixtures,tmp/renovate,tmp/containerbase/cache,proc,sys,dev}
  cp /usr/bin/busybox "$dir/bin/busybox"
  local applet
  for applet in $(/usr/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -sf busybox "$dir/bin/$applet"
  done
  renovate_script > "$dir/usr/local/bin/renovate"
  chmod 755 "$dir/usr/local/bin/renovate"
  cp "$fixtures"/*.jsonl "$dir/fixtures/"
  echo "$version" > "$dir/etc/brasklet-test-version"
  printf 'root:x:0:0:root:/root:/bin/sh\nrenovate:x:12021:0:renovate:/tmp/renovate:/bin/sh\n' > "$dir/etc/passwd"
  printf 'root:x:0:\n' > "$dir/etc/group"
  chmod 1777 "$dir/tmp"
  chown -R 12021:0 "$dir/tmp/renovate" "$dir/tmp/containerbase"
}

# import_image DIR NAME. No labels on the image: containers inherit them, and tests compare labels.
import_image() {
  local dir=$1 name=$2
  tar -C "$dir" --numeric-owner -cf - . | docker_cli import \
    --change 'ENV PATH=/usr/local/bin:/usr/bin:/bin' \
    --change 'CMD ["renovate"]' \
    - "$name" >/dev/null
}

image_id() {
  docker_cli image inspect -f '{{.Id}}' "$1" 2>/dev/null || true
}

# The stamp line the current images would have.
current_stamp() {
  echo "$1 $(image_id "$image") $(image_id brasklet-test/renovate:2.0.0) $(image_id brasklet-test/renovate-local:latest)"
}

registry_answers() {
  curl -fsS --max-time 2 "http://$registry/v2/" >/dev/null 2>&1
}

start_registry() {
  if registry_answers; then return 0; fi
  mkdir -p "$state/storage"
  cat > "$state/config.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $state/storage
  delete:
    enabled: true
http:
  addr: $registry
EOF
  echo "test-images: starting docker-registry on $registry, log in $state/registry.log" >&2
  # With no descriptor above 2: a registry that inherited the lock of a caller under `flock` would hold it
  # for as long as it runs.
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done
    exec setsid /usr/bin/docker-registry serve "$state/config.yml" </dev/null >>"$state/registry.log" 2>&1
  ) &
  echo $! > "$state/registry.pid"
  for _ in $(seq 1 100); do
    if registry_answers; then return 0; fi
    sleep 0.1
  done
  echo "test-images: docker-registry did not answer on $registry; see $state/registry.log" >&2
  return 1
}

# registry_has REPOSITORY TAG: the registry holds the tag.
registry_has() {
  curl -fsS --max-time 5 -o /dev/null -I \
    -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    "http://$registry/v2/$1/manifests/$2" 2>/dev/null
}

# push LOCAL TAG FORCE: push when forced (the image was rebuilt) or when the registry lacks the tag.
push() {
  local local_name=$1 tag=$2 force=$3
  if [ "$force" = 0 ] && registry_has brasklet-test/renovate "$tag" \
    && [ "$(image_id "$remote:$tag")" = "$(image_id "$local_name")" ]; then
    return 0
  fi
  docker_cli tag "$local_name" "$remote:$tag"
  docker_cli push -q "$remote:$tag" >/dev/null
}

build() {
  "$here/docker-engine.sh" start
  exec 9>"$lockfile"
  flock -w 300 9
  local digest work rebuilt=0
  digest=$(inputs_digest)
  mkdir -p "$base"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$(current_stamp "$digest")" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' RETURN
    build_rootfs "$work/v1" 1.0.0
    import_image "$work/v1" "$image"
    build_rootfs "$work/v2" 2.0.0
    import_image "$work/v2" brasklet-test/renovate:2.0.0
    import_image "$work/v1" brasklet-test/renovate-local:latest
    current_stamp "$digest" > "$stamp"
    rebuilt=1
  fi
  start_registry
  push "$image" latest "$rebuilt"
  push "$image" 1.0.0 "$rebuilt"
  push brasklet-test/renovate:2.0.0 2.0.0 "$rebuilt"
}

case "${1:-build}" in
  build) build ;;
  names)
    echo "$image"
    echo "brasklet-test/renovate:2.0.0"
    echo "brasklet-test/renovate-local:latest"
    echo "$remote:latest"
    echo "$remote:1.0.0"
    echo "$remote:2.0.0"
    ;;
  clean)
    for name in "$image" brasklet-test/renovate:2.0.0 brasklet-test/renovate-local:latest "$remote:latest" "$remote:1.0.0" "$remote:2.0.0"; do
      docker_cli image rm "$name" >/dev/null 2>&1 || true
    done
    ;;
  *)
    echo "usage: $0 [build|names|clean]" >&2
    exit 2
    ;;
esac
