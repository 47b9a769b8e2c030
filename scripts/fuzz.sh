#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer, one target after the other.
#
# Usage: scripts/fuzz.sh [SECONDS] [--save] [TARGET...]
#   SECONDS   how long each target runs (default 60; request_path, the whole server's request path, 600)
#   TARGET    only these targets (names as in fuzz/CMakeLists.txt: renovate_log, duration, ...)
#   BRASKLET_FUZZ_MAX_LEN  the largest input tried (default 32768)
#   --save    afterwards, merge what each run found into fuzz/corpus/TARGET (minimised), to be committed so
#             that the corpus replay in CI covers it
#
# Builds the fuzz tree build-fuzz/ with clang (AddressSanitizer + UndefinedBehaviorSanitizer + libFuzzer).
# Each target's working corpus lives in build-fuzz/fuzz-corpus/TARGET and grows from run to run; it starts
# from the committed corpus fuzz/corpus/TARGET and the test fixtures the target names. A crash, a leak, a
# time-out or a broken property leaves its input in build-fuzz/fuzz-artifacts/TARGET/; replay it with
# build-fuzz/fuzz/fuzz_TARGET FILE, reduce it with -minimize_crash=1, and add it to fuzz/corpus/TARGET once it
# is fixed. The fuzzers run under `nice`; the machine is shared, so only one runs at a time.
# CI does not fuzz: it replays every corpus once (ctest in build-fuzz, from scripts/test.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=60
seconds_given=0
save=0
only=()
for arg in "$@"; do
  case "$arg" in
    --save) save=1 ;;
    ''|*[!0-9]*) only+=("$arg") ;;
    *) seconds=$arg; seconds_given=1 ;;
  esac
done

bash scripts/install-deps.sh
bash scripts/check-toolchains.sh fuzzer
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/brasklet-ccache}
compiler=${BRASKLET_FUZZ_CXX:-clang++-16}
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DBRASKLET_SANITIZE=fuzzer \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice -n 10 cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
status=0
while read -r name corpora; do
  [ -n "$name" ] || continue
  if [ ${#only[@]} -gt 0 ] && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  work="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$work" "$artifacts"
  before=$(find "$artifacts" -type f | wc -l)
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
  log="$build/fuzz-$name.log"
  echo "== fuzz_$name" >&2
  run_seconds=$seconds
  # The whole request path costs a connection per input; it gets ten minutes unless a time was asked for.
  if [ "$name" = request_path ] && [ "$seconds_given" = 0 ]; then run_seconds=600; fi
  # shellcheck disable=SC2086  # the corpus list is space-separated paths without blanks
  nice -n 15 "$build/fuzz/fuzz_$name" -max_total_time="$run_seconds" -max_len="${BRASKLET_FUZZ_MAX_LEN:-32768}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
    "$work" $corpora >"$log" 2>&1 || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  after=$(find "$artifacts" -type f | wc -l)
  found=$((after - before))
  [ "$found" -eq 0 ] || status=1
  summary+=("$(printf '%-16s execs %-12s corpus %-6s findings %s' "$name" "${execs:-?}" \
    "$(find "$work" -type f | wc -l)" "$found")")
  if [ "$found" -gt 0 ]; then
    grep -E 'ERROR|runtime error|property broken|SUMMARY' "$log" | head -5 >&2 || true
  fi
  if [ "$save" -eq 1 ]; then
    mkdir -p "fuzz/corpus/$name"
    nice -n 15 "$build/fuzz/fuzz_$name" -merge=1 -max_len="${BRASKLET_FUZZ_MAX_LEN:-32768}" "fuzz/corpus/$name" "$work" \
      >"$build/fuzz-$name-merge.log" 2>&1
  fi
done <"$build/fuzz/targets.txt"

printf '%s\n' "${summary[@]}"
exit $status
