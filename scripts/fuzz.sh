#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each of them for
# SECONDS (default 10), all at once. Each target first runs the inputs of its
# fixed findings (fuzz/regressions/<target>/) as plain inputs, then fuzzes from
# its seeds (fuzz/corpus/<target>/) and those findings. New inputs go to
# build-fuzz/corpus/<target>/ (kept for the next run), crashes to
# build-fuzz/findings/<target>/, logs to build-fuzz/logs/<target>.log.
# Prints one line per target; ends non-zero when a target crashed.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   FUZZ_FLAGS   further libFuzzer flags for every target (e.g. "-jobs=8 -workers=8")
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
shift || true
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }

scripts/ensure_packages.sh cmake ninja-build clang libclang-rt-14-dev libgtest-dev libsqlite3-dev
build=$root/build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBOXSWEEP_FUZZ=ON >/dev/null
ninja -C "$build" -j "${BOXSWEEP_JOBS:-$(nproc)}" fuzzers >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  # The targets the build defines now (a binary left from an older build is not one).
  mapfile -t targets < <(ninja -C "$build" -t query fuzzers | sed -n 's|^ *fuzz/\(.*_fuzz\)$|\1|p')
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets were built" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
mkdir -p "$build/logs"

# One target: its fixed findings, then the timed run. Writes a result line.
run_target() {
  local t=$1 bin=$build/fuzz/$1 log=$build/logs/$1.log
  local seeds=$root/fuzz/corpus/$t regressions=$root/fuzz/regressions/$t
  local corpus=$build/corpus/$t findings=$build/findings/$t work=$build/logs/$t.work
  mkdir -p "$corpus" "$findings" "$work"
  : >"$log"
  # A target that makes files of its own (call_fuzz's server directory) makes
  # them here: libFuzzer may end a run without the target's exit handlers, and
  # the system's temporary directory is left as it was found.
  local tmp=$work/tmp
  rm -rf "$tmp"
  mkdir -p "$tmp"
  export TMPDIR=$tmp
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! (cd "$work" && "$bin" "$regressions"/* >>"$log" 2>&1); then
      echo "$t: FAILED on a fixed finding of $regressions (log: $log)"
      return
    fi
  fi
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  [ -d "$regressions" ] && dirs+=("$regressions")
  # shellcheck disable=SC2086
  if (cd "$work" && "$bin" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$findings/" ${FUZZ_FLAGS:-} "${dirs[@]}" >>"$log" 2>&1); then
    local runs cov
    runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    echo "$t: ok, ${runs:-?} runs in ${seconds} s, coverage ${cov:-?}, corpus $(find "$corpus" -type f | wc -l)"
  else
    local unit
    unit=$(grep -aoE 'Test unit written to [^ ]*/(crash|leak|timeout|oom)-[^ ]*' "$log" | tail -1 |
      sed 's/Test unit written to //' || true)
    echo "$t: CRASH, input ${unit:-(none written)} (log: $log)"
  fi
  rm -rf "$tmp"
}

results=$build/logs/results
rm -f "$results".*
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$t" ]; then
    echo "$t: no such fuzz target" >"$results.$t"
    continue
  fi
  run_target "$t" >"$results.$t" 2>>"$build/logs/$t.log" &
done
wait
status=0
for t in "${targets[@]}"; do
  cat "$results.$t"
  grep -q ': ok,' "$results.$t" || status=1
done
exit $status
