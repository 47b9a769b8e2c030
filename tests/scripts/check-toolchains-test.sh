#!/usr/bin/env bash
# scripts/check-toolchains.sh: a working toolchain passes; a compiler that is missing, cannot link or builds a
# program that cannot run stops the check with the toolchain's Debian packages named.
set -euo pipefail
script=${1:?usage: $0 path/to/check-toolchains.sh}
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT

# A compiler that fails to link, as clang-16 does without its runtime package.
cat >"$stubs/no-link" <<'STUB'
#!/bin/sh
echo "/usr/bin/ld: cannot find libclang_rt.fuzzer-x86_64.a: No such file or directory" >&2
exit 1
STUB
# A compiler whose program builds but dies at start, as a ThreadSanitizer binary does on a kernel whose
# address-space layout it cannot use.
cat >"$stubs/no-run" <<'STUB'
#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = -o ] && out=$2; shift; done
printf '#!/bin/sh\necho "FATAL: unexpected memory mapping" >&2\nexit 66\n' >"$out"
chmod +x "$out"
STUB
chmod +x "$stubs/no-link" "$stubs/no-run"
mkdir "$stubs/gxx"
cp "$stubs/no-link" "$stubs/gxx/g++"

failures=0
# case NAME WANT_EXIT WANT_TEXT ENV... -- KIND...
case_() {
  local name=$1 want_exit=$2 want_text=$3
  shift 3
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  local got_exit=0 err
  err=$(env "${env[@]}" bash "$script" "$@" 2>&1 >/dev/null) || got_exit=$?
  if [ "$got_exit" -ne "$want_exit" ] || ! grep -qF -- "$want_text" <<<"$err"; then
    echo "FAIL $name: exit $got_exit (want $want_exit), output:" >&2
    sed 's/^/    /' <<<"$err" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ "working g++ passes" 0 "" -- plain
case_ "fuzz compiler not found" 1 "nonexistent-clang++: not found" BRASKLET_FUZZ_CXX=nonexistent-clang++ -- fuzzer
case_ "fuzz link fails: runtime package named" 1 \
  "the fuzzer toolchain needs the Debian packages: clang-16 libclang-rt-16-dev" \
  BRASKLET_FUZZ_CXX="$stubs/no-link" -- fuzzer
case_ "fuzz program cannot run" 1 "the fuzzer toolchain cannot run a trivial program" \
  BRASKLET_FUZZ_CXX="$stubs/no-run" -- fuzzer
case_ "g++ cannot link under ThreadSanitizer" 1 "the thread toolchain needs the Debian packages: g++ libtsan2" \
  PATH="$stubs/gxx:$PATH" -- plain thread
case_ "a failure does not hide the next toolchain's" 1 "the address toolchain cannot build and link" \
  PATH="$stubs/gxx:$PATH" BRASKLET_FUZZ_CXX="$stubs/no-link" -- fuzzer address
case_ "unknown kind" 2 "unknown toolchain: clang" -- clang
[ "$failures" -eq 0 ]
