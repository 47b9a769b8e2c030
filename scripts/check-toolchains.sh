#!/usr/bin/env bash
# Checks, in seconds, that each toolchain a test run will use can build, link and run a trivial program, so
# that a missing compiler runtime stops the run before the long suites instead of failing a build at their end.
#
# Usage: scripts/check-toolchains.sh KIND...
#   plain     g++ (the plain and benchmark builds)
#   address   g++ -fsanitize=address,undefined
#   thread    g++ -fsanitize=thread
#   fuzzer    clang++-16 -fsanitize=fuzzer,address,undefined ($BRASKLET_FUZZ_CXX overrides the compiler)
# Exits 1 naming the Debian packages the failed toolchain needs and those of them that are not installed.
# Debian's clang-16 only recommends its runtime libraries (libclang-rt-16-dev), so an install without
# recommends has a compiler that cannot link a sanitized or fuzz program.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 plain|address|thread|fuzzer..." >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/main.cpp" <<'EOF'
#include <cstdio>
int main() { std::puts("ok"); }
EOF
cat >"$work/fuzz.cpp" <<'EOF'
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
EOF

fuzz_cxx=${BRASKLET_FUZZ_CXX:-clang++-16}

# check KIND PACKAGES COMPILER FLAGS SOURCE RUN_ARGS
check() {
  local kind=$1 packages=$2 compiler=$3 flags=$4 source=$5 run_args=$6
  local out=$work/$kind log=$work/$kind.log
  local step="build and link"
  # shellcheck disable=SC2086  # flags and run arguments are word lists
  if command -v "$compiler" >/dev/null 2>&1 &&
     "$compiler" $flags "$work/$source" -o "$out" >"$log" 2>&1 &&
     { step="run"; "$out" $run_args >>"$log" 2>&1; }; then
    return 0
  fi
  local missing=() p
  for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  {
    echo "check-toolchains: the $kind toolchain cannot $step a trivial program: $compiler $flags"
    if command -v "$compiler" >/dev/null 2>&1; then sed 's/^/  /' "$log" | tail -n 8; else
      echo "  $compiler: not found"; fi
    echo "check-toolchains: the $kind toolchain needs the Debian packages: $packages"
    if [ ${#missing[@]} -gt 0 ]; then
      echo "check-toolchains: missing: ${missing[*]} (add it to scripts/install-deps.sh, or apt-get install it)"
    else
      echo "check-toolchains: all of them are installed; the output above tells what else is wrong"
    fi
  } >&2
  return 1
}

status=0
for kind in "$@"; do
  case "$kind" in
    plain) check plain "g++ libstdc++-12-dev" g++ "-std=c++23" main.cpp "" || status=1 ;;
    address) check address "g++ libasan8 libubsan1" g++ "-std=c++23 -fsanitize=address,undefined" main.cpp "" ||
      status=1 ;;
    thread) check thread "g++ libtsan2" g++ "-std=c++23 -fsanitize=thread" main.cpp "" || status=1 ;;
    fuzzer) check fuzzer "clang-16 libclang-rt-16-dev libfuzzer-16-dev" "$fuzz_cxx" \
      "-fsanitize=fuzzer,address,undefined" fuzz.cpp "-runs=1" || status=1 ;;
    *) echo "check-toolchains: unknown toolchain: $kind" >&2; exit 2 ;;
  esac
done
exit $status
