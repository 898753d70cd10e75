#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorix Chat: a window where a display
# exists, the headless host otherwise (it prints where to reach it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
build=${QC_BUILD_DIR:-$here/build}
exec "$build/src/main/quorix-chat" "$@"
