#!/usr/bin/env bash
# Runs the browser tests: installs the pinned playwright-core from package-lock.json (npm ci; it brings no
# browser of its own), then drives Debian's chromium against the given brasklet binary.
#
# Usage: tests/ui/run.sh [BRASKLET_BINARY] [ARTIFACT_DIR]   (defaults: build/brasklet, build/ui-artifacts)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "${1:-$root/build/brasklet}")
artifacts=$(realpath -m "${2:-$root/build/ui-artifacts}")

for tool in node npm sqlite3 docker openssl curl; do
  command -v "$tool" >/dev/null || { echo "ui tests: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
# playwright-core needs Node.js 20 (the machine's own; Debian bookworm's nodejs package is 18).
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' ||
  { echo "ui tests: Node.js 20 or newer is needed, found $(node --version)" >&2; exit 1; }
chromium=${BRASKLET_CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || { echo "ui tests: $chromium is missing (scripts/install-deps.sh installs chromium)" >&2; exit 1; }

cd "$here"
# Two build trees may run these tests at once; node_modules is shared.
exec 9>"$here/.npm-install.lock"
flock -w 300 9
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --prefer-offline --loglevel=error >&2
flock -u 9

mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
start=$(date +%s)
status=0
BRASKLET_BINARY="$binary" UI_ARTIFACTS="$artifacts" node --test --test-concurrency=1 ui.test.js token.test.js image.test.js || status=$?
echo "ui tests: $(( $(date +%s) - start )) s; screenshots in $artifacts"
exit $status
