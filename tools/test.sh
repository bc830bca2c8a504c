#!/usr/bin/env bash
# Sets everything up, builds, and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
bash "$here/tools/setup.sh"
bash "$here/tools/build.sh"
echo "set up and built in $((SECONDS - start)) s"
build=${QVL_BUILD_DIR:-$here/build}
# Two more tests than cores: many of them spend most of their time waiting
# (on a window, a loopback server, a lock another connection holds).
ctest --test-dir "$build" --output-on-failure --parallel "$(($(nproc) + 2))" --timeout 300
