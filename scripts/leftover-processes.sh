#!/usr/bin/env bash
# Fails when a process that the test suites started is still running: one whose environment
# carries TMPDIR=<run folder> (scripts/run-tests.sh points TMPDIR there, and children inherit it)
# or whose working folder or arguments lie below that folder. Gives them a grace period to end
# (a core that shuts down after its host), then lists each with its parent and command line,
# ends it by its id (SIGTERM, then SIGKILL), and exits 1.
#   scripts/leftover-processes.sh <run folder> [grace seconds, default 15]
set -uo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 <run folder> [grace seconds]"; exit 2; }
exec python3 - "$1" "${2:-15}" <<'PY'
import os, signal, sys, time

folder = os.path.realpath(sys.argv[1])
grace = float(sys.argv[2]) if sys.argv[2].replace(".", "", 1).isdigit() else 15.0
marker = ("TMPDIR=" + sys.argv[1]).encode()
marker_real = ("TMPDIR=" + folder).encode()

def ppid_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0

ours = set()  # this checker and the scripts that run it
p = os.getpid()
while p > 1:
    ours.add(p)
    p = ppid_of(p)

def below(path):
    return path == folder or path.startswith(folder + "/")

def leftovers():
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in ours:
            continue
        pid = int(name)
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            try:
                cwd = os.readlink(f"/proc/{pid}/cwd")
            except OSError:
                cwd = ""
        except OSError:
            continue  # gone, or not ours to read
        if not argv:
            continue  # a zombie: its parent reaps it
        if marker in env or marker_real in env or below(cwd) or any(below(os.path.realpath(a)) or folder in a
                                                                    for a in argv):
            found[pid] = argv
    return found

deadline = time.monotonic() + grace
found = leftovers()
while found and time.monotonic() < deadline:
    time.sleep(0.5)
    found = leftovers()
if not found:
    print("leftover-processes: no process of the suites is left")
    sys.exit(0)
for pid, argv in sorted(found.items()):
    print(f"leftover-processes: pid {pid} (parent {ppid_of(pid)}) still running: {' '.join(argv)[:300]}")
for sig in (signal.SIGTERM, signal.SIGKILL):
    for pid in found:
        try:
            os.kill(pid, sig)
        except OSError:
            pass
    time.sleep(2)
print(f"leftover-processes: {len(found)} process(es) outlived the suites; ended them")
sys.exit(1)
PY
