#!/usr/bin/env bash
# Checks the module graph against the sources. Each module declares its dependencies in its
# CMakeLists.txt (`app_module(<name> DEPS ... PRIVATE_DEPS ...)`, plus `target_link_libraries`
# of the same target); its tests add theirs in `app_tests(<name> DEPS ...)`. The check fails on
#   - an `#include "<module>/..."` of another module's header that the including module does not
#     declare as a direct dependency (a dependency that only arrives through another module is
#     not declared: it breaks when that module drops it), and
#   - a declared dependency that points up the layers:
#       utils <- platform/*, code-index <- src/core/*, plugins/*, core-process <- src/lib <- src/main,
#     with testing/* (test peers and fixtures) above all of them, and no src/core module using a
#     concrete plugin.
# Test files (*_test.cpp and the test-support headers beside them) may also use the modules of
# their app_tests(DEPS ...) and the edges listed in scripts/check-deps-test-allowances.txt.
# Prints each broken rule as "file: message" and exits non-zero when there is one.
#   scripts/check-deps.sh [source root]
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
exec python3 - "$root" <<'PY'
import os, re, subprocess, sys

root = sys.argv[1]
files = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard"], capture_output=True,
                       text=True, check=True).stdout.split("\n")
files = [f for f in files if f and os.path.exists(os.path.join(root, f))
         and not f.startswith(("third_party/", "web-app/")) and "/node_modules/" not in f]
tracked = set(files)

def cmake_calls(text, name):
    text = re.sub(r"#[^\n]*", "", text)
    text = re.sub(r"\$<TARGET_NAME_IF_EXISTS:([^>]*)>", r"\1", text)
    for m in re.finditer(r"\b" + name + r"\s*\(([^)]*)\)", text):
        yield m.group(1).split()

KEYWORDS = {"SOURCES", "DEPS", "PRIVATE_DEPS", "PUBLIC", "PRIVATE", "INTERFACE", "HOST_TESTS", "HOST_DEPS"}
modules = {}       # folder -> target name
module_deps = {}   # target -> set of targets it declares
module_folder = {}
test_deps = {}     # target -> set of targets its tests declare
host_tests = set() # test files that form a module's host program (they link the whole host)
host_deps = {}     # target -> set of targets its host program adds
executable_of = {} # source file -> the program it is the main file of
for f in files:
    if os.path.basename(f) != "CMakeLists.txt":
        continue
    folder = os.path.dirname(f)
    text = open(os.path.join(root, f)).read()
    for args in cmake_calls(text, "app_module"):
        name, deps, key = args[0], set(), None
        for a in args[1:]:
            if a in KEYWORDS: key = a
            elif key in ("DEPS", "PRIVATE_DEPS"): deps.add(a)
        modules[folder] = name
        module_folder[name] = folder
        module_deps.setdefault(name, set()).update(deps)
    for args in cmake_calls(text, "app_tests"):
        name, deps, extra, key = args[0], set(), set(), None
        for a in args[1:]:
            if a in KEYWORDS: key = a
            elif key == "DEPS": deps.add(a)
            elif key == "HOST_DEPS": extra.add(a)
            elif key == "HOST_TESTS": host_tests.add(os.path.normpath(os.path.join(folder, a)))
        test_deps.setdefault(name, set()).update(deps)
        host_deps.setdefault(name, set()).update(extra)
    for args in cmake_calls(text, "add_executable"):
        if "$" not in args[0]:
            for src in args[1:]:
                executable_of[os.path.normpath(os.path.join(folder, src))] = args[0]
            module_folder.setdefault(args[0], folder)
    for args in cmake_calls(text, "target_link_libraries"):
        if args[0] in module_folder:
            module_deps.setdefault(args[0], set()).update(a for a in args[1:] if a not in KEYWORDS)

def owner(path):
    d = os.path.dirname(path)
    while True:
        if d in modules: return modules[d]
        if not d: return None
        d = os.path.dirname(d)

def layer(target):
    folder = module_folder[target]
    top = folder.split("/")[0]
    if folder == "utils" or folder.startswith("utils/"): return 0
    if top in ("platform", "code-index"): return 1
    if folder.startswith(("src/core/", "plugins/")) or top == "core-process": return 2
    if folder.startswith("src/lib"): return 3
    if folder.startswith("src/main"): return 4
    return 5  # testing/*, tools

allow_file = os.path.join(root, "scripts", "check-deps-test-allowances.txt")
allowances = set()
if os.path.exists(allow_file):
    for line in open(allow_file):
        line = line.split("#", 1)[0].strip()
        if line:
            a, _, b = line.partition("->")
            allowances.add((a.strip(), b.strip()))

def is_test_file(path):
    base = os.path.basename(path)
    return base.endswith("_test.cpp") or "test_support" in base

def closure(target):
    seen, todo = set(), [target]
    while todo:
        t = todo.pop()
        if t in seen: continue
        seen.add(t)
        todo.extend(module_deps.get(t, ()))
    return seen

def is_host_test(path):
    return path.endswith("dispatch_integration_test.cpp") or path in host_tests

problems = []
include_re = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
for f in files:
    if not f.endswith((".h", ".hpp", ".cpp", ".c")):
        continue
    mine = executable_of.get(f) or owner(f)
    if mine is None:
        continue
    test = is_test_file(f)
    allowed = {mine} | module_deps.get(mine, set())
    if test:
        allowed |= test_deps.get(mine, set()) | {b for a, b in allowances if a == mine}
        if is_host_test(f):
            # A host program links the whole host through the harness, and may reach all of it.
            for t in {"qc_harness"} | host_deps.get(mine, set()):
                allowed |= closure(t)
    try:
        text = open(os.path.join(root, f), errors="replace").read()
    except OSError:
        continue
    for inc in include_re.findall(text):
        target_file = None
        for base in ("", "src/", os.path.dirname(f) + "/"):
            candidate = os.path.normpath(base + inc)
            if candidate in tracked:
                target_file = candidate
                break
        if target_file is None:
            continue  # a system, generated or third-party header
        theirs = owner(target_file)
        if theirs is None or theirs in allowed:
            continue
        what = "its tests" if test else mine
        problems.append(f'{f}: includes "{inc}" of {theirs}, which {what} do{"" if test else "es"} not declare'
                        + (" (app_tests DEPS or scripts/check-deps-test-allowances.txt)" if test else
                           " (its DEPS or target_link_libraries)"))

for name, deps in sorted(module_deps.items()):
    for dep in sorted(deps):
        if dep not in module_folder or name not in modules.values():
            continue  # an external library, or a program (which may use any layer below it)
        up = layer(dep) > layer(name)
        plugin = module_folder[name].startswith("src/core/") and module_folder[dep].startswith("plugins/")
        if up or plugin:
            problems.append(f"{module_folder[name]}/CMakeLists.txt: {name} depends on {dep}, "
                            f"which is {'a concrete plugin' if plugin else 'a layer above it'}")

for (a, b) in sorted(allowances):
    if a not in module_folder or b not in module_folder:
        problems.append(f"scripts/check-deps-test-allowances.txt: {a} -> {b} names an unknown module")

for p in problems:
    print(p)
print(f"check-deps: {len(modules)} modules, {len(problems)} problem(s)")
sys.exit(1 if problems else 0)
PY
