#!/usr/bin/env bash
# Runs the end-to-end tests against the real launcher: WebKitWebDriver on a
# private X display (xvfb-run) starts the launcher for every session, and the
# tests drive its window with webdriverio. A failing test leaves a screenshot
# in the artifact folder, beside the launchers' console and the driver's log.
#
#   bash tests/e2e/run.sh LAUNCHER [ARTIFACT_DIR] [TEST_FILE...]
#
# With no test file named, every test file of this folder runs. With QVL_E2E_SCRIPT set,
# that script of this folder runs with node instead of the tests (the tour).
# The launcher runs as a copy in a scratch folder, so edition directories and
# launcher.db land there. The desktop's default application for web, mail and
# telephone links is a script that records the URL instead of opening it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1:-} == --inside-display ]]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  WebKitWebDriver --port="$port" >"$QVL_E2E_WORK/driver.log" 2>&1 &
  driver=$!
  trap 'kill "$driver" 2>/dev/null; wait "$driver" 2>/dev/null || true' EXIT
  for _ in $(seq 600); do  # a hang guard: a loaded machine starts the driver slowly
    curl -sf "http://127.0.0.1:$port/status" >/dev/null && break
    sleep 0.1
  done
  export QVL_E2E_DRIVER_PORT=$port
  cd "$here"
  shift
  if [[ -n ${QVL_E2E_SCRIPT:-} ]]; then
    node "$QVL_E2E_SCRIPT"
  else
    node --test --test-concurrency=1 --test-reporter=spec "${@:-flows/}"
  fi
  exit
fi

launcher=$(realpath "${1:?usage: run.sh LAUNCHER [ARTIFACT_DIR] [TEST_FILE...]}")
artifacts=$(realpath -m "${2:-$here/artifacts}")
test_files=("${@:3}")
if [[ ! -d $here/node_modules/webdriverio ]]; then
  echo "tests/e2e: webdriverio is not installed; run tools/setup.sh (npm ci in tests/e2e)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/qvl-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/data/applications" "$work/config" "$artifacts"
cp "$launcher" "$work/bin/qvl_launcher"

# What WebKitWebDriver starts: the launcher copy, whose exit code is kept
# under the session tag the test file passed, with the data home (launcher.db)
# and the extra environment (NAME=VALUE) the test file named; none of these
# arguments reaches the launcher.
cat >"$work/bin/launch" <<SCRIPT
#!/bin/bash
tag=untagged
home=shared
args=()
for arg in "\$@"; do
  case \$arg in
    --e2e-session=*) tag=\${arg#*=} ;;
    --e2e-home=*) home=\${arg#*=} ;;
    --e2e-env=*) export "\${arg#*=}" ;;
    *) args+=("\$arg") ;;
  esac
done
data="$work/homes/\$home"
mkdir -p "\$data"
ln -sfn "$work/data/applications" "\$data/applications"
export XDG_DATA_HOME="\$data"
echo "== launcher session \$tag, started \$(date +%T.%3N)" >>"$work/console.log"
"$work/bin/qvl_launcher" "\${args[@]}" >>"$work/console.log" 2>&1
code=\$?
echo "== launcher session \$tag, ended \$(date +%T.%3N) with code \$code" >>"$work/console.log"
# Written aside and renamed, so a reader never sees the file empty.
echo "\$code" >"$work/exit-code-\$tag.part" && mv "$work/exit-code-\$tag.part" "$work/exit-code-\$tag"
exit "\$code"
SCRIPT
cat >"$work/bin/record-url" <<SCRIPT
#!/bin/sh
printf '%s %s\n' "\$#" "\$1" >>"$work/opened.txt"
SCRIPT
chmod +x "$work/bin/launch" "$work/bin/record-url"
cat >"$work/data/applications/qvl-e2e-recorder.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=URL recorder
NoDisplay=true
Exec=$work/bin/record-url %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;
DESKTOP
{
  echo "[Default Applications]"
  for scheme in http https mailto tel; do echo "x-scheme-handler/$scheme=qvl-e2e-recorder.desktop"; done
} >"$work/config/mimeapps.list"

export QVL_E2E_WORK=$work QVL_E2E_ARTIFACTS=$artifacts
# The demo edition's installed trees, packed by the build beside the launcher.
export QVL_E2E_DEMO_DIR=${QVL_E2E_DEMO_DIR:-$(dirname "$launcher")/demo}
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config NO_AT_BRIDGE=1
# The launchers' console output (every session's, and that of launchers a
# test started from a folder of its own) and the driver's log, kept in the
# artifact folder after every run; a failed run prints their last lines.
keep_logs() {
  : >"$artifacts/console.log"
  local log
  for log in "$work/console.log" "$work"/*/console.log; do
    [[ -f $log ]] || continue
    echo "=== $log" >>"$artifacts/console.log"
    cat "$log" >>"$artifacts/console.log"
  done
  cp "$work/driver.log" "$artifacts/driver.log" 2>/dev/null || : >"$artifacts/driver.log"
}

status=0
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$here/run.sh" --inside-display "${test_files[@]}" || status=$?
keep_logs
if ((status != 0)); then
  echo "--- the launchers' console, last lines (whole: $artifacts/console.log) ---" >&2
  tail -n 60 "$artifacts/console.log" >&2
  echo "--- WebKitWebDriver, last lines (whole: $artifacts/driver.log) ---" >&2
  tail -n 30 "$artifacts/driver.log" >&2
fi
exit "$status"
