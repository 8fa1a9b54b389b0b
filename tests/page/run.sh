#!/usr/bin/env bash
# Installs the page tests' one npm dependency (once) and runs them.
set -euo pipefail
cd "$(dirname "$0")"
command -v node >/dev/null || { echo "page tests: node is not installed; skipping"; exit 77; }
[ -x /usr/bin/chromium ] || { echo "page tests: chromium is not installed; skipping"; exit 77; }
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund --silent
if [ -n "${PAGE_SHOTS:-}" ]; then
  mkdir -p "$PAGE_SHOTS"
  echo "page tests: screenshots in $PAGE_SHOTS"
fi
exec node --test page.test.mjs
