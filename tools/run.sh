#!/usr/bin/env bash
# The launcher doing its job on this machine: sets everything up, builds, then
# starts the local stand-ins (dev/: the account service, the content server
# with the demo edition, the news feed) on 127.0.0.1 around the launcher,
# which runs with QVL_LOCAL_SERVER on. Everything started here stops when the
# launcher exits (dev/standins.py run); a taken port stops the start with a
# message that names it.
#
#   bash tools/run.sh [LAUNCHER OPTION...]   the launcher's window (needs a display)
#   bash tools/run.sh --tour                 the real window under a virtual display,
#                                            driven through every screen; a screenshot
#                                            of each step in build/tour/
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QVL_BUILD_DIR:-$here/build}

tour=false
if [[ ${1:-} == --tour ]]; then
  tour=true
  shift
fi

if ! $tour && [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  cat >&2 <<'TEXT'
tools/run.sh: there is no display here (DISPLAY and WAYLAND_DISPLAY are unset),
so the launcher's window could not be watched. The tour drives the real window
under a virtual display instead (sign in, news, install, play, update, repair,
sign out, and a self-update of the launcher), prints each step with its timing
and saves a screenshot of each step in build/tour/:

    bash tools/run.sh --tour
TEXT
  if [[ -t 0 && -t 2 ]]; then
    read -r -p "Take the tour now? [Y/n] " answer
    [[ ${answer:-y} == [Yy]* ]] || exit 1
    tour=true
  else
    exit 1
  fi
fi

bash "$here/tools/setup.sh"
echo "tools/run.sh: building into $build (the first build takes a few minutes)"
build_log=$(mktemp /tmp/qvl-run-build-XXXXXX.log)
if ! bash "$here/tools/build.sh" >"$build_log" 2>&1; then
  tail -n 60 "$build_log" >&2
  echo "tools/run.sh: the build failed; its whole output is in $build_log" >&2
  exit 1
fi
rm -f "$build_log"

standins=(python3 "$here/dev/standins.py" run --quiet --packs "$build/demo/packs")

if $tour; then
  rm -rf "$build/tour"
  mkdir -p "$build/tour"
  # The demo game shows its window for a few seconds only: nobody is there to
  # close it.
  export QVL_DEMO_GAME_SECONDS=${QVL_DEMO_GAME_SECONDS:-3} QVL_BUILD_DIR=$build
  # The build of the launcher that the tour finds as its next release.
  export QVL_E2E_NEWER_LAUNCHER=$build/tests/e2e/qvl_launcher_next
  QVL_E2E_SCRIPT=tour.js exec "${standins[@]}" -- bash "$here/tests/e2e/run.sh" "$build/qvl_launcher" "$build/tour"
fi

# Said once the stand-ins listen, just before the launcher starts.
hint="tools/run.sh: the launcher starts; sign in as demo@quorvale.test / quorvale-demo.
Install, Play and Repair work on the demo edition \"Quorvale\"; to see Update, offer
its next version while the launcher runs:  python3 dev/standins.py offer 1.1.0"
exec "${standins[@]}" -- bash -c 'printf "%s\n" "$1"; shift; exec "$@"' run "$hint" "$build/qvl_launcher" "$@"
