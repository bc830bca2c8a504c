#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ (or $QVL_FUZZ_BUILD_DIR) and runs
# them within a fixed total time: $QVL_FUZZ_SECONDS (default 90), shared
# equally among the targets.
# Each run starts from the target's seed corpus in tests/fuzz/<target>/ and
# keeps what it learns in the build folder; an input that breaks the target is
# saved under build-fuzz/fuzz/<target>/findings/ and fails the script. Add such
# an input to the seed corpus once its fault is fixed: the corpus replay test
# of the ordinary build then keeps it fixed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QVL_FUZZ_BUILD_DIR:-$here/build-fuzz}
targets=(manifest asset_path utf8)
seconds=$(( ${QVL_FUZZ_SECONDS:-90} / ${#targets[@]} ))
((seconds > 0)) || seconds=1

# Line tables only, as for the sanitizer builds: the build takes half as
# long and every finding still names its lines.
flags="-O1 -gline-tables-only -DNDEBUG"
start=$SECONDS
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DQVL_SANITIZE=address,undefined -DQVL_FUZZ=ON -DQVL_BUILD_BENCH=OFF >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build "$build" --target "${targets[@]/#/fuzz_}" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
grep -A3 "warning:" "$log" >&2 || true  # the build is meant to stay free of them
echo "fuzz targets built in $((SECONDS - start)) s"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0 failed=0
for target in "${targets[@]}"; do
  state=$build/fuzz/$target
  mkdir -p "$state/corpus" "$state/findings"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
           -print_final_stats=1 -artifact_prefix="$state/findings/")
  [[ -f $here/tests/fuzz/$target.dict ]] && options+=(-dict="$here/tests/fuzz/$target.dict")
  if "$build/tests/fuzz/fuzz_$target" "${options[@]}" "$state/corpus" "$here/tests/fuzz/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$target: ${runs:-?} inputs in ${seconds} s, no finding"
    passed=$((passed + 1))
  else
    tail -n 60 "$log" >&2
    echo "fuzz_$target: FINDING, input kept in $state/findings/" >&2
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
