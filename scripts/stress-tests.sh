#!/usr/bin/env bash
# Runs the suites of an existing build repeatedly on an oversubscribed machine, to find tests that
# depend on timing: the unit and integration labels 5 times, the gui and e2e labels (under a
# virtual display) and the Chromium suites 3 times each, beside busy loops, within a time budget.
# Rerun it after each large change. Prints each failing test, then "N passed, N failed" over the
# phases; exits non-zero when a phase failed or a process of the suites outlived them.
#
#   QC_STRESS_CPUS=0,1     pin everything (busy loops included) to these cores; default: all
#   QC_STRESS_BUSY=N       busy loops beside the tests; default: twice the cores used
#   QC_STRESS_MINUTES=M    the whole sweep's budget; default 60 (a phase that runs out of time
#                          stops and counts as failed)
#   QC_STRESS_REPEAT=N     repeats of the unit and integration labels; default 5
#   QC_STRESS_GUI_REPEAT=N repeats of the gui and e2e labels and of the Chromium suites; default 3
#   QC_STRESS_LABELS=RE    only the ctest labels matching RE (for example 'unit|integration')
#   QC_STRESS_TESTS=RE     only the ctest tests matching RE; QC_STRESS_CHROMIUM=0 skips Chromium
#   QC_JOBS=N              parallel tests; default: the cores used
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QC_BUILD_DIR:-$here/build}
cpus=${QC_STRESS_CPUS:-}
pin=()
if [[ -n $cpus ]]; then
  pin=(taskset -c "$cpus")
  ncores=$(taskset -c "$cpus" nproc)
else
  ncores=$(nproc)
fi
jobs=${QC_JOBS:-$ncores}
busy=${QC_STRESS_BUSY:-$((2 * ncores))}
budget=$((${QC_STRESS_MINUTES:-60} * 60))
repeat=${QC_STRESS_REPEAT:-5}
gui_repeat=${QC_STRESS_GUI_REPEAT:-3}
labels=${QC_STRESS_LABELS:-}
only=${QC_STRESS_TESTS:-}
started=$(date +%s)

[[ -d $build ]] || { echo "stress-tests: no build at $build (run scripts/build.sh first)"; exit 2; }
results=$(mktemp -d)
busy_pids=()
cleanup() {
  for pid in "${busy_pids[@]+"${busy_pids[@]}"}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$results"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# As in scripts/run-tests.sh: the tests' temporary folders, and the mark of what they start.
export TMPDIR="$results/tmp"
mkdir -p "$TMPDIR"
# Open to other users like /tmp itself: a test that acts as another user must reach its folders.
chmod 1777 "$TMPDIR" && chmod 755 "$results"

for ((i = 0; i < busy; i++)); do
  "${pin[@]}" bash -c 'while :; do :; done' &
  busy_pids+=($!)
done
echo "stress-tests: ${cpus:-all} cores ($ncores), $busy busy loops, $jobs parallel tests, budget $((budget / 60)) min"

passed=0
failed=0
left() { echo $((budget - ($(date +%s) - started))); }
phase() {  # name command... -> runs it within the rest of the budget, counts it
  local name=$1 rest
  shift
  rest=$(left)
  if ((rest <= 0)); then
    echo "== $name: not run, the budget is spent"
    failed=$((failed + 1))
    return
  fi
  echo "== $name ($((rest / 60)) min left)"
  local t0=$SECONDS
  "${pin[@]}" timeout --kill-after=30 "$rest" "$@" >"$results/phase.log" 2>&1
  local rc=$?
  # ctest's failures (one line each) and the last lines of anything else that failed.
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)\)' "$results/phase.log" |
    sort -u
  if ((rc == 0)); then
    passed=$((passed + 1))
    echo "== $name passed in $((SECONDS - t0)) s"
  else
    failed=$((failed + 1))
    grep -E 'FAIL|✗|×|Error:|Timeout' "$results/phase.log" | grep -v '^\s*$' | tail -20
    ((rc == 124)) && echo "== $name ran out of the budget"
    echo "== $name FAILED (exit $rc) in $((SECONDS - t0)) s"
    cp "$results/phase.log" "/tmp/stress-$(echo "$name" | tr -c 'a-z0-9\n' '-')-$$.log" 2>/dev/null &&
      echo "   log: /tmp/stress-$(echo "$name" | tr -c 'a-z0-9\n' '-')-$$.log"
  fi
}

ctest_args=(--test-dir "$build" -j "$jobs" --output-on-failure)
[[ -n $only ]] && ctest_args+=(-R "$only")
wants() { [[ -z $labels ]] || [[ $1 =~ $labels ]]; }

if wants unit || wants integration; then
  phase "unit and integration x$repeat" ctest "${ctest_args[@]}" -L "${labels:-unit|integration}" \
    --repeat "until-fail:$repeat"
fi
if (wants gui || wants e2e) && ctest --test-dir "$build" -N -L 'gui|e2e' | grep -q 'Total Tests: [1-9]'; then
  gui_jobs=$((jobs < 2 ? jobs : 2))
  phase "gui and e2e x$gui_repeat" xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    ctest --test-dir "$build" -j "$gui_jobs" --output-on-failure -L 'gui|e2e' ${only:+-R "$only"} \
    --repeat "until-fail:$gui_repeat"
fi
if [[ ${QC_STRESS_CHROMIUM:-1} != 0 && -z $labels && -z $only && -f "$here/web-app/dist/index.html" ]] &&
  command -v chromium >/dev/null 2>&1; then
  for ((r = 1; r <= gui_repeat; r++)); do
    phase "Chromium suites, run $r of $gui_repeat" bash -c 'cd "$1/web-app" && QC_HOST_BINARY="$2" npm run --silent test:e2e' \
      _ "$here" "$build/src/main/quorix-chat"
  done
fi

for pid in "${busy_pids[@]+"${busy_pids[@]}"}"; do kill "$pid" 2>/dev/null; done
busy_pids=()
echo "== no process left behind"
if "$here/scripts/leftover-processes.sh" "$TMPDIR"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

echo "stress-tests: $(($(date +%s) - started)) s"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
