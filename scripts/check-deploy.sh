#!/usr/bin/env bash
# Checks the deployment files: the systemd unit (systemd-analyze verify), the Prometheus alert rules
# (promtool check rules, then their unit tests in tests/deploy), the Grafana dashboard (valid JSON whose every
# query is valid PromQL), and the Dockerfile's promises (non-root user, /data volume, health check, ./static).
#
# Usage: scripts/check-deploy.sh [BRASKLET_BINARY]   (default build/brasklet; the unit's ExecStart must name an
#        executable file for systemd-analyze, so the check points it at this one)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
binary=$(realpath "${1:-build/brasklet}")

for tool in systemd-analyze promtool python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-deploy: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
if [ ! -x "$binary" ]; then
  echo "check-deploy: $binary is not an executable; build the service first" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
step() { echo "== $*"; }

step "systemd unit"
sed "s#^ExecStart=.*#ExecStart=$binary#" deploy/brasklet.service > "$work/brasklet.service"
# verify prints its findings and exits non-zero on errors; warnings about unknown keys count as failures too.
if ! out=$(systemd-analyze verify "$work/brasklet.service" 2>&1) || [ -n "$out" ]; then
  echo "$out" >&2
  failed=1
fi
for key in 'Restart=on-failure' 'EnvironmentFile=' 'SupplementaryGroups=docker' 'User=brasklet'; do
  grep -q "^$key" deploy/brasklet.service || { echo "brasklet.service lacks $key" >&2; failed=1; }
done
# The stop timeout must exceed the default shutdown grace period of the running containers (300 s) plus the
# 10 s HTTP and 60 s cron-cycle waits before it.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' deploy/brasklet.service)
if [ -z "$stop" ] || [ "$stop" -le 370 ]; then
  echo "brasklet.service: TimeoutStopSec must be above 370 s (is '${stop:-unset}')" >&2
  failed=1
fi

step "Prometheus alert rules"
promtool check rules deploy/prometheus/brasklet-alerts.yml || failed=1
promtool test rules tests/deploy/alerts.test.yml || failed=1

step "Grafana dashboard"
# Every panel query becomes a recording rule, so promtool parses it as PromQL.
python3 - deploy/grafana/brasklet-dashboard.json "$work/dashboard-rules.yml" <<'EOF' || failed=1
import json, sys
dashboard = json.load(open(sys.argv[1]))
exprs = []
def walk(panels):
    for panel in panels:
        walk(panel.get("panels", []))
        for target in panel.get("targets", []):
            exprs.append((panel["title"], target["expr"]))
walk(dashboard["panels"])
assert dashboard.get("uid") and dashboard.get("title"), "dashboard needs a uid and a title"
assert exprs, "dashboard has no queries"
with open(sys.argv[2], "w") as out:
    out.write("groups:\n  - name: dashboard\n    rules:\n")
    for i, (title, expr) in enumerate(exprs):
        expr = (expr.replace("$__rate_interval", "5m").replace("$job", "brasklet").replace("$instance", ".*"))
        out.write(f"      - record: dashboard_query_{i}\n        expr: {json.dumps(expr)}\n")
print(f"{len(exprs)} queries in {len(dashboard['panels'])} panels")
EOF
promtool check rules "$work/dashboard-rules.yml" >/dev/null || failed=1

step "Dockerfile"
for pattern in '^FROM .* AS build' '^USER brasklet' '^VOLUME \["/data"\]' '^HEALTHCHECK .*' '/healthz' \
               '^COPY static ./static' 'bookworm'; do
  grep -Eq "$pattern" Dockerfile || { echo "Dockerfile lacks $pattern" >&2; failed=1; }
done

if [ "$failed" -ne 0 ]; then
  echo "check-deploy: FAILED" >&2
  exit 1
fi
echo "check-deploy: all deployment files are valid"
