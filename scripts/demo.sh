#!/usr/bin/env bash
# Builds the programs and runs boxsweep on a sample mail directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure_packages.sh cmake ninja-build g++ libgtest-dev libsqlite3-dev libbenchmark-dev tmux
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build boxsweep >/dev/null
dir=$(mktemp -d /tmp/boxsweep-demo.XXXXXX)
echo "Sample mail directory: $dir"
cd "$dir"
set +e
"$OLDPWD/build/bin/boxsweep" </dev/null
echo "boxsweep exit code: $?"
