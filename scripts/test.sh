#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, then prints the CTest summary.
#
# Usage: scripts/test.sh [--sanitize address|thread] [--no-sanitizers] [--fuzz-corpus]
#   default            the suite in a plain build (build/) and a crash-recovery run of its service binary
#                      with 3 kills (scripts/crash-test.sh 3, about two minutes) and the hostile-clients run of
#                      scripts/hostile-clients.sh (about 90 s, also with --no-sanitizers), then again under AddressSanitizer +
#                      UndefinedBehaviorSanitizer (build-address/), then under ThreadSanitizer (build-thread/),
#                      then every fuzz target over its corpus once (build-fuzz/, clang; scripts/fuzz.sh does the
#                      fuzzing itself)
#   --sanitize KIND    only the sanitizer build of that kind (address or thread, in build-KIND/)
#   --no-sanitizers    only the plain build
#   --fuzz-corpus      only the fuzz corpus replay
# The Debian packages are installed and each toolchain the run uses is checked first (scripts/check-toolchains.sh
# builds, links and runs a trivial program with it); the Docker Engine, the test images and the local registry
# (127.0.0.1:5000) are started as needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=both
kind=address
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) mode=one; kind=$2; shift 2 ;;
    --no-sanitizers) mode=plain; shift ;;
    --fuzz-corpus) mode=fuzz; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
# Every toolchain this run will use must build, link and run a trivial program before the long suites start.
case $mode in
  both) toolchains="plain address thread fuzzer" ;;
  plain) toolchains=plain ;;
  one) toolchains=$kind ;;
  fuzz) toolchains=fuzzer ;;
esac
# shellcheck disable=SC2086
if ! bash scripts/check-toolchains.sh $toolchains; then
  echo "test.sh: failed stages:"
  echo "  toolchain check (scripts/check-toolchains.sh $toolchains): see above"
  exit 1
fi
bash scripts/docker-engine.sh start
bash scripts/test-images.sh build

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/brasklet-ccache}
export CTEST_OUTPUT_ON_FAILURE=1

suite() {  # suite BUILD_DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DBRASKLET_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" || { failed+=("$dir: build"); return 1; }
  (cd "$dir" && ctest -j "$jobs" --timeout 300 --output-on-failure) || { failed+=("$dir: tests"); return 1; }
}

# What failed, repeated at the very end: a CI log is often read from its tail only.
failed=()
summary() {
  [ ${#failed[@]} -gt 0 ] || { echo "test.sh: every stage passed"; return; }
  echo "test.sh: failed stages:"
  local f dir
  for f in "${failed[@]}"; do
    echo "  $f"
    dir=${f%%:*}
    [ "${f##*: }" = tests ] && [ -f "$dir/Testing/Temporary/LastTestsFailed.log" ] || continue
    while IFS=: read -r _ name; do
      echo "  --- $dir: $name (last 40 lines of its output)"
      awk -v name="$name" '
        $0 ~ ("^[0-9]+/[0-9]+ Testing: " name "$") { on = 1; next }
        on && index($0, "\"" name "\" end time:") == 1 { on = 0 }
        on { print "    " $0 }' "$dir/Testing/Temporary/LastTest.log" | tail -n 40
    done <"$dir/Testing/Temporary/LastTestsFailed.log"
  done
}

status=0
if [ "$mode" = both ] || [ "$mode" = plain ]; then
  suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
  if [ "$mode" = both ]; then BRASKLET_BINARY="$root/build/brasklet" bash scripts/crash-test.sh 3 ||
    { status=1; failed+=("crash-test"); }; fi
  bash scripts/hostile-clients.sh "$root/build" || { status=1; failed+=("hostile-clients"); }
fi
if [ "$mode" = both ] || [ "$mode" = one ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  kinds=$kind
  [ "$mode" = both ] && kinds="address thread"
  for k in $kinds; do
    suite "build-$k" -DCMAKE_BUILD_TYPE=Debug -DBRASKLET_SANITIZE="$k" -DBRASKLET_BUILD_BENCH=OFF || status=1
  done
fi
if [ "$mode" = both ] || [ "$mode" = fuzz ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DBRASKLET_SANITIZE=fuzzer \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  if ! cmake --build build-fuzz -j "$jobs"; then
    status=1
    failed+=("build-fuzz: build")
  elif ! (cd build-fuzz && ctest -j "$jobs" --timeout 300 --output-on-failure); then
    status=1
    failed+=("build-fuzz: tests")
  fi
fi
summary
exit $status
