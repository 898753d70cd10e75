#!/usr/bin/env bash
# Installs what is missing, builds what the application needs (the host, its core programs, the
# front end and the resources, with the shipped llama.cpp backend; not the tests and benchmarks),
# and starts Quorix Chat: a window where a display exists, the headless host otherwise (it prints
# where to reach it). A start with nothing changed builds nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
QC_BUILD_TARGETS="quorix-chat ${QC_BUILD_TARGETS:-}" "$here/scripts/build.sh"
build=${QC_BUILD_DIR:-$here/build}
exec "$build/src/main/quorix-chat" "$@"
