#!/usr/bin/env bash
# Builds the project with sanitizers, each in a build folder of its own, and
# runs the tests there:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer (with LeakSanitizer),
#         every test of compiled code, in build-asan/ (the window tests there
#         are the shell's and the self-update's: the page's own flows reach
#         no native code that those and the backend's suites do not);
#   tsan  ThreadSanitizer, the tests of the patch pipeline and of what it
#         runs on (test folders patcher*, files, validation, runtime,
#         game_state, and any folder named for assembly or pipeline) and of
#         the self-update (updater), in build-tsan/.
# Usage: tools/sanitize.sh [asan] [tsan]   (both when none is named)
# Every finding stops its test and fails the script. $QVL_SANITIZE_ROOT moves
# the build folders (default: the source tree).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=${QVL_SANITIZE_ROOT:-$here}
runs=("$@")
((${#runs[@]})) || runs=(asan tsan)

# Test folders whose tests run under ThreadSanitizer.
tsan_folders='patcher[^/]*|files|validation|runtime|game_state|updater|[^/]*assembly[^/]*|[^/]*pipeline[^/]*'

quietly() { # command... : its output only when it fails
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  ((status == 0)) || cat "$log" >&2
  rm -f "$log"
  return "$status"
}

# -O1 with line tables only, as the sanitizers' guides advise: every report
# still names its files and lines, and the build takes half the time of -O2
# with full debug information. (Not -O0: simdjson then turns on its own
# development checks, whose assumptions fail as undefined behaviour on the
# deeply nested documents the manifest tests feed it.)
configure() { # build_dir sanitizers optimisation
  local flags="$3 -g1 -DNDEBUG"
  quietly cmake -S "$here" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DQVL_SANITIZE="$2" -DQVL_BUILD_BENCH=OFF
}

# The compiler's output only when the build fails, or its warnings: the
# build is meant to stay free of them in every configuration.
build() { # build_dir [targets...]
  local dir=$1 start=$SECONDS log status=0
  shift
  log=$(mktemp)
  cmake --build "$dir" --parallel "$(nproc)" ${1:+--target "$@"} >"$log" 2>&1 || status=$?
  if ((status != 0)); then cat "$log" >&2; else grep -A3 "warning:" "$log" >&2 || true; fi
  rm -f "$log"
  echo "   built in $((SECONDS - start)) s"
  return "$status"
}

run_tests() { # build_dir [ctest options...]
  local build=$1 start=$SECONDS status=0
  shift
  # Two more than cores, as in tools/test.sh: many tests mostly wait.
  ctest --test-dir "$build" --output-on-failure --parallel "$(($(nproc) + 2))" --timeout 600 "$@" || status=$?
  echo "   tested in $((SECONDS - start)) s"
  return "$status"
}

run_asan() {
  local build=$root/build-asan
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test ($build)"
  configure "$build" address,undefined -O1
  build "$build"
  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1 \
  LSAN_OPTIONS="suppressions=$here/tools/sanitize/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests "$build"
}

# The test executables of the ThreadSanitizer folders, as paths inside the
# build folder.
tsan_executables() { # build_dir
  ninja -C "$1" -t targets all | sed -n 's/^\(tests\/[^/]*\/[^/:[]*\): CXX_EXECUTABLE_LINKER.*/\1/p' |
    grep -E "^tests/($tsan_folders)/"
}

# ctest's numbers of the tests that run one of `executables`, in the form
# its -I option takes. ctest numbers the tests left after -R/-E, so a run
# given these numbers must not filter by name as well.
tests_run_by() { # build_dir executables...
  local build=$1
  shift
  local wanted
  wanted=$(printf '%s\n' "${@/#/$build/}" | jq -R . | jq -s .)
  ctest --test-dir "$build" --show-only=json-v1 |
    jq -r --argjson wanted "$wanted" \
      '[.tests | to_entries[] | select(.value.command[0] as $c | $wanted | index($c)) | .key + 1]
       | "0,0,0," + (map(tostring) | join(","))'
}

run_tsan() {
  local build=$root/build-tsan
  echo "== ThreadSanitizer: pipeline tests ($build)"
  configure "$build" thread -O1
  local executables
  mapfile -t executables < <(tsan_executables "$build")
  ((${#executables[@]})) || { echo "no test found for ThreadSanitizer" >&2; return 1; }
  echo "   ${executables[*]##*/}"
  build "$build" "${executables[@]##*/}"
  # Only these executables are built: run their tests and no other.
  TSAN_OPTIONS="second_deadlock_stack=1:suppressions=$here/tools/sanitize/tsan.supp" \
    run_tests "$build" -I "$(tests_run_by "$build" "${executables[@]}")"
}

for run in "${runs[@]}"; do
  case $run in
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "unknown run: $run (asan or tsan)" >&2; exit 2 ;;
  esac
done
