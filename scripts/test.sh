#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, then prints the CTest summary.
#
# Usage: scripts/test.sh [--sanitize address|thread] [--no-sanitizers] [--fuzz-corpus]
#   default            the suite in a plain build (build/) and a crash-recovery run of its service binary
#                      with 3 kills (scripts/scenarios/crash-test.sh 3, about two minutes) and the
#                      hostile-clients run of scripts/scenarios/hostile-clients.sh (about 90 s, also with
#                      --no-sanitizers), then again under AddressSanitizer + UndefinedBehaviorSanitizer
#                      (build-address/), then under ThreadSanitizer (build-thread/),
#                      then every fuzz target over its corpus once (build-fuzz/, clang; scripts/fuzz.sh does the
#                      fuzzing itself)
#   --sanitize KIND    only the sanitizer build of that kind (address or thread, in build-KIND/)
#   --no-sanitizers    only the plain build
#   --fuzz-corpus      only the fuzz corpus replay
# Each tree after the first builds at the lowest CPU priority while the suite before it runs; its build output
# is printed after that suite's.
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
# Cached objects are found again from any checkout of the project, wherever it lies.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CTEST_OUTPUT_ON_FAILURE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# What failed, repeated at the very end: a CI log is often read from its tail only.
failed=()
summary() {
  [ ${#failed[@]} -gt 0 ] || { echo "test.sh: every stage passed"; return; }
  echo "test.sh: failed stages:"
  local f dir
  for f in "${failed[@]}"; do
    echo "  $f"
    dir=${f%%:*}
    if [ "${f##*: }" = "build/$dir.log" ]; then
      echo "  --- $dir (last 120 lines of its output)"
      tail -n 120 "build/$dir.log" | sed 's/^/    /'
      continue
    fi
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

# The stages in order, each a build tree with its suite. While one stage's suite runs (it mostly waits on the
# Docker Engine), the next stage's tree builds beside it at the lowest CPU priority, taking only the CPU the
# suite leaves idle.
case $mode in
  both) stages=(plain address thread fuzz) ;;
  plain) stages=(plain) ;;
  one) stages=("$kind") ;;
  fuzz) stages=(fuzz) ;;
esac

dir_of() {
  case $1 in
    plain) echo build ;;
    fuzz) echo build-fuzz ;;
    *) echo "build-$1" ;;
  esac
}

configure_stage() {
  local dir
  dir=$(dir_of "$1")
  case $1 in
    plain) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRASKLET_BUILD_BENCH=ON >/dev/null ;;
    address | thread)
      cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRASKLET_SANITIZE="$1" -DBRASKLET_BUILD_BENCH=OFF \
        >/dev/null ;;
    fuzz)
      cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DBRASKLET_SANITIZE=fuzzer \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
  esac
}

test_stage() {
  local dir
  dir=$(dir_of "$1")
  (cd "$dir" && ctest -j "$jobs" --timeout 300 --output-on-failure) || { status=1; failed+=("$dir: tests"); }
  if [ "$1" = plain ]; then
    # Their output also goes to a file, whose end the summary repeats when they fail.
    if [ "$mode" = both ]; then BRASKLET_BINARY="$root/build/brasklet" bash scripts/scenarios/crash-test.sh 3 2>&1 |
      tee build/crash-test.log || { status=1; failed+=("crash-test: build/crash-test.log"); }; fi
    bash scripts/scenarios/hostile-clients.sh "$root/build" 2>&1 | tee build/hostile-clients.log ||
      { status=1; failed+=("hostile-clients: build/hostile-clients.log"); }
  fi
}

status=0
declare -A built=()
for stage in "${stages[@]}"; do
  configure_stage "$stage" || { status=1; failed+=("$(dir_of "$stage"): configure"); built[$stage]=skip; }
done
first=${stages[0]}
if [ "${built[$first]:-}" != skip ]; then
  if cmake --build "$(dir_of "$first")" -j "$jobs"; then built[$first]=yes; else built[$first]=no; fi
fi
for i in "${!stages[@]}"; do
  stage=${stages[$i]}
  next=${stages[$((i + 1))]:-}
  bg=
  if [ -n "$next" ] && [ "${built[$next]:-}" != skip ]; then
    nice -n 19 cmake --build "$(dir_of "$next")" -j "$jobs" >"$(dir_of "$next")/background-build.log" 2>&1 &
    bg=$!
  fi
  if [ "${built[$stage]}" = yes ]; then
    test_stage "$stage"
  elif [ "${built[$stage]}" = no ]; then
    status=1
    failed+=("$(dir_of "$stage"): build")
  fi
  if [ -n "$bg" ]; then
    if wait "$bg"; then built[$next]=yes; else built[$next]=no; fi
    echo "--- build of $(dir_of "$next") (beside the suite above)"
    cat "$(dir_of "$next")/background-build.log"
  fi
done
summary
exit $status
