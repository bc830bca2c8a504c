#!/usr/bin/env bash
# Builds the page into ui/dist (called by the CMake build). Installs the page's
# npm packages first when they are missing, so a fresh clone builds too.
set -euo pipefail
ui=${1:?usage: build_ui.sh UI_DIR}
cd "$ui"
if [[ ! -d node_modules || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
log=$(mktemp)
if ! npm run build --silent >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
