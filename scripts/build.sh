#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QC_BUILD_DIR), then installs the shipped
# llama.cpp backend into the program's resource folder (built once per machine, see
# scripts/build-llama-server.sh). QC_BUILD_TARGETS limits the build to those targets.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QC_BUILD_DIR:-$here/build}
jobs=${QC_JOBS:-$(nproc)}

# The front end is built again only when one of its files changed since the last build: a build
# writes every file of dist anew, and with them the embedded table and the program.
if [[ -f "$here/web-app/package.json" ]]; then
  web_stamp="$build/.qc-web-stamp"
  changed=yes
  if [[ -f "$web_stamp" && -f "$here/web-app/dist/index.html" ]]; then
    changed=$(find "$here/web-app" \( -name node_modules -o -name dist -o -name test-results \) -prune -o \
      -type f -newer "$web_stamp" -print -quit)
  fi
  if [[ -n "$changed" ]]; then
    mkdir -p "$build"
    touch "$web_stamp.new"
    (cd "$here/web-app" && npm run --silent build)
    mv "$web_stamp.new" "$web_stamp"
  fi
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${QC_BUILD_TYPE:-RelWithDebInfo} ${QC_CMAKE_ARGS:-}
# shellcheck disable=SC2086 # a list of target names
cmake --build "$build" -j "$jobs" ${QC_BUILD_TARGETS:+--target $QC_BUILD_TARGETS}
"$here/scripts/build-llama-server.sh" "$build/src/main" >/dev/null
