#!/usr/bin/env bash
# The operator's report console with a few hundred reports: fills a demo realm (the console
# bench's generator: 30 days, long-tailed crash groups), serves it with realm-site and saves a
# headless chromium screenshot of /reports.
# Usage: scripts/console-demo.sh [SCREENSHOT.png]   (needs build/native; default build/console-demo/console.png)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
work="${VANTREL_CONSOLE_DEMO_DIR:-$here/build/console-demo}"
shot="${1:-$work/console.png}"
rm -rf "$work"
mkdir -p "$work" "$(dirname "$shot")"
build/native/console_bench fill "$work/realm" 400 >/dev/null
token="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["operator_token"])' "$work/realm/realm.json")"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
build/native/realm-site serve --root "$work/realm" --listen "127.0.0.1:$port" >"$work/realm-site.log" 2>&1 &
site_pid=$!
trap 'kill "$site_pid" 2>/dev/null || true; wait "$site_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/launcher/manifest" && break
  sleep 0.2
done
# The token goes as HTTP Basic (chromium sends the address's user and password that way).
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/chromium" --hide-scrollbars \
  --window-size=1280,1500 --screenshot="$shot" "http://operator:$token@127.0.0.1:$port/reports" >/dev/null 2>&1
echo "demo: the report console with 400 reports: $shot"
