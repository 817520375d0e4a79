#!/usr/bin/env bash
# Builds everything and runs all tests: once as a normal build (build/), whose
# Debian package is then built and tried, once with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/); then a short run of every fuzz
# target (build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure_packages.sh cmake ninja-build g++ libgtest-dev libsqlite3-dev libpq-dev postgresql \
  libbenchmark-dev tmux mandoc man-db lintian dpkg-dev file prometheus
# BOXSWEEP_JOBS caps the build and test jobs (several builds sharing one machine).
jobs=${BOXSWEEP_JOBS:-$(nproc)}

# The record manager's tests also run on PostgreSQL (the postgresql.* tests): a
# private server in a temporary directory, reached only through its socket, and
# stopped again however this script ends.
pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/boxsweep-pg.XXXXXX")
trap 'scripts/pg_server.sh stop "$pg_dir"' EXIT
RECMGR_TEST_DATABASE=$(scripts/pg_server.sh start "$pg_dir")
export RECMGR_TEST_DATABASE

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs" >/dev/null
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

echo "== normal build" >&2
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== the Debian package, unpacked and tried (scripts/package_test.sh)" >&2
scripts/package_test.sh build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build" >&2
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DBOXSWEEP_SANITIZE=ON
echo "== libFuzzer targets, 10 s each (doc/fuzzing.md)" >&2
scripts/fuzz.sh 10
