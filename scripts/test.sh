#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite. The last line sums up
# all suites: "N passed, N failed". Exits non-zero when anything failed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QC_BUILD_DIR:-$here/build}
"$here/scripts/install-deps.sh" || { echo "0 passed, 1 failed"; exit 1; }
"$here/scripts/build.sh" || { echo "0 passed, 1 failed"; exit 1; }
exec "$here/scripts/run-tests.sh"
