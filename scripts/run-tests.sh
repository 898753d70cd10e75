#!/usr/bin/env bash
# Runs every suite of an existing build and prints "N passed, N failed" last.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QC_BUILD_DIR:-$here/build}
jobs=${QC_JOBS:-$(nproc)}
# The default MCP configuration names a hosted endpoint; hosts started by the tests reach a closed
# loopback port in its place, so nothing leaves the machine.
export QC_MCP_WEB_TOOLS_URL=${QC_MCP_WEB_TOOLS_URL:-http://127.0.0.1:9/mcp}
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
passed=0
failed=0
# Every test's temporary folders go below one folder of this run, which also marks what the
# suites start: a process whose environment carries this TMPDIR was started by a test.
suite_tmp="$results/tmp"
mkdir -p "$suite_tmp"
# Open to other users like /tmp itself: a test that acts as another user must reach its folders.
chmod 1777 "$suite_tmp" && chmod 755 "$results"
export TMPDIR="$suite_tmp"

run_check() {  # name command... -> one suite: passed when the command succeeds
  local name=$1 t0=$SECONDS
  shift
  echo "== $name"
  if "$@"; then passed=$((passed + 1)); else
    echo "== $name FAILED"
    failed=$((failed + 1))
  fi
  echo "== $name: $((SECONDS - t0)) s"
}

timed() {  # name command... -> runs the command (a suite counted from its report), prints its time
  local name=$1 t0=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - t0)) s"
}

count_junit() {  # file -> adds its tests and failures to the totals
  local f=$1 t fl er
  [[ -f "$f" ]] || { failed=$((failed + 1)); return; }
  t=$(grep -o 'tests="[0-9]*"' "$f" | head -1 | grep -o '[0-9]*')
  fl=$(grep -o 'failures="[0-9]*"' "$f" | head -1 | grep -o '[0-9]*')
  er=$(grep -o 'errors="[0-9]*"' "$f" | head -1 | grep -o '[0-9]*')
  t=${t:-0}; fl=${fl:-0}; er=${er:-0}
  passed=$((passed + t - fl - er))
  failed=$((failed + fl + er))
}

# The rules of the tree, before the tests.
run_check "module dependencies" "$here/scripts/check-deps.sh" "$here"
run_check "C++ format" "$here/scripts/check-format.sh"

# C++ suites: unit and integration directly, gui and e2e under a virtual display.
timed "C++ unit and integration" ctest --test-dir "$build" -j "$jobs" -L 'unit|integration' --output-on-failure \
  --output-junit "$results/ctest.xml"
count_junit "$results/ctest.xml"
if (cd "$build" && ctest -N -L 'gui|e2e' | grep -q 'Total Tests: [1-9]'); then
  timed "C++ gui and e2e" xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    ctest --test-dir "$build" -j 2 -L 'gui|e2e' --output-on-failure --output-junit "$results/ctest-gui.xml"
  count_junit "$results/ctest-gui.xml"
fi

# Front-end suites: its own checks (types, lint, format, size of the built page), then its tests.
if [[ -f "$here/web-app/package.json" ]]; then
  run_check "front-end checks" bash -c 'cd "$1" && npm run --silent check' _ "$here/web-app"
  timed "front-end tests" npm --prefix "$here/web-app" run --silent test:ci -- --reporter=default --reporter=junit \
    --outputFile.junit="$results/web.xml"
  count_junit "$results/web.xml"
  # The built page in Chromium, against an injected fake host and against the real headless host
  # of this build (needs the build and Chromium).
  if [[ -f "$here/web-app/dist/index.html" ]] && command -v chromium >/dev/null 2>&1; then
    timed "Chromium suites" env QC_HOST_BINARY="$build/src/main/quorix-chat" npm --prefix "$here/web-app" run --silent \
      test:e2e -- --reporter=default --reporter=junit --outputFile.junit="$results/web-e2e.xml"
    count_junit "$results/web-e2e.xml"
  fi
fi

# No process a suite started may outlive it.
run_check "no process left behind" "$here/scripts/leftover-processes.sh" "$suite_tmp"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
