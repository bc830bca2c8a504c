#!/usr/bin/env bash
# Sets everything up, builds, and starts the launcher (under a virtual display
# when there is none).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/tools/setup.sh"
bash "$here/tools/build.sh" >/dev/null
build=${QVL_BUILD_DIR:-$here/build}
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$build/qvl_launcher" "$@"
fi
exec "$build/qvl_launcher" "$@"
