#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QC_BUILD_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QC_BUILD_DIR:-$here/build}
jobs=${QC_JOBS:-$(nproc)}

if [[ -f "$here/web-app/package.json" ]]; then
  (cd "$here/web-app" && npm run --silent build)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${QC_BUILD_TYPE:-RelWithDebInfo} ${QC_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
