#!/usr/bin/env bash
# Builds the page into OUT_DIR (default UI_DIR/dist; the CMake build gives
# each build folder its own, since the page's build settings may differ
# between them). Installs the page's npm packages first when they are
# missing, so a fresh clone builds too.
set -euo pipefail
ui=${1:?usage: build_ui.sh UI_DIR [OUT_DIR]}
out=$(realpath -m "${2:-$ui/dist}")
cd "$ui"
if [[ ! -d node_modules || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
log=$(mktemp)
if ! npm run build --silent -- --outDir "$out" --emptyOutDir >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
