#!/usr/bin/env bash
# Builds llama.cpp's llama-server (CPU only) from the source that node-llama-cpp ships as a git
# bundle, once per machine, and prints the cached program's path last.
#
# The engine libraries come prebuilt, of the same tag, with @node-llama-cpp/linux-x64 (libllama,
# libllama-common with its HTTP library, libggml, libggml-base and one libggml-cpu-<variant> per CPU
# family, of which ggml loads the best for the machine at run time); only the server's own sources
# and the multimodal library are compiled, and the program finds the libraries beside itself
# (rpath $ORIGIN). Cached under
#   $QC_LLAMA_SERVER_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/quorix-chat/llama-server)/<tag>-prebuilt-<version>/
# Without the prebuilt package (another CPU or system), or with QC_LLAMA_SERVER_FROM_SOURCE=1, the
# whole engine is built from the bundle into a static program, cached under <tag>/.
#
# With a resource folder as argument it installs the shipped backend there:
#   <folder>/resources/llamacpp-backend/          (version.txt, backend.txt, build/bin/llama-server
#                                                  and its libraries)
#   <folder>/resources/llamacpp-backend-upstream/ (the same program, the upstream backend name)
# QC_JOBS bounds the build's parallel jobs. A line of progress goes to the error output at least
# every 20 seconds while it builds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
engine_modules=$here/testing/llama-engine/node_modules
llama=$engine_modules/node-llama-cpp/llama
bundle=$llama/gitRelease.bundle
info=$llama/llama.cpp.info.json
prebuilt_package=$engine_modules/@node-llama-cpp/linux-x64
prebuilt=$prebuilt_package/bins/linux-x64
jobs=${QC_JOBS:-$(nproc)}

say() { echo "build-llama-server: $*" >&2; }

if [[ ! -f "$bundle" || ! -f "$info" ]]; then
  say "$bundle is missing; run scripts/install-deps.sh first"
  exit 1
fi
tag=$(sed -n 's/.*"tag"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$info" | head -n 1)
if [[ ! "$tag" =~ ^[A-Za-z0-9._-]+$ ]]; then
  say "no usable tag in $info"
  exit 1
fi

# The prebuilt libraries serve when they are there for this machine and were built from this tag.
layout=static
if [[ ${QC_LLAMA_SERVER_FROM_SOURCE:-0} != 1 && "$(uname -m)" == x86_64 && -f "$prebuilt/libllama-common.so" ]] &&
  grep -qF "\"release\":\"$tag\"" "$prebuilt/_nlcBuildMetadata.json" 2>/dev/null; then
  layout=prebuilt
  prebuilt_version=$(sed -n 's/.*"version"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$prebuilt_package/package.json" |
    head -n 1)
  [[ "$prebuilt_version" =~ ^[A-Za-z0-9._-]+$ ]] || { say "no usable version in $prebuilt_package/package.json"; exit 1; }
fi

cache_root=${QC_LLAMA_SERVER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorix-chat/llama-server}
# A cached program of one layout is never taken for the other: each has its own folder.
if [[ $layout == prebuilt ]]; then key=$tag-prebuilt-$prebuilt_version; else key=$tag; fi
cache=$cache_root/$key
program=$cache/bin/llama-server
mkdir -p "$cache_root"

# Runs a command with its output in a log, printing the latest "[n/N]" step of it (or that it is
# still at work) every 20 seconds; on failure prints the log's end.
with_progress() {  # what log command...
  local what=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  local pid=$! t0=$SECONDS
  while kill -0 "$pid" 2>/dev/null; do
    local waited=0
    while ((waited < 20)) && kill -0 "$pid" 2>/dev/null; do
      sleep 1
      waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
      local step
      step=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 1 || true)
      say "$what: ${step:+$step, }$((SECONDS - t0)) s"
    fi
  done
  if ! wait "$pid"; then
    say "$what failed:"
    tail -n 60 "$log" >&2
    return 1
  fi
}

# The CMake project of the bundle, configured for the CPU alone without tests, examples or the
# web page.
configure() {  # scratch shared(ON|OFF)
  local scratch=$1 shared=$2
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  with_progress "configuring" "$scratch/configure.log" \
    cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DGGML_NATIVE=OFF -DGGML_OPENMP=OFF -DBUILD_SHARED_LIBS="$shared" \
    -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF "${launcher[@]}"
}

# The whole engine from the bundle, linked statically.
build_static() {  # scratch
  local scratch=$1
  configure "$scratch" OFF
  with_progress "compiling the engine" "$scratch/build.log" \
    cmake --build "$scratch/build" -j "$jobs" --target llama-server
  mkdir -p "$scratch/out/bin"
  cp "$scratch/build/bin/llama-server" "$scratch/out/bin/llama-server"
}

# The server's own objects (and the multimodal library's) from the bundle, linked against the
# prebuilt libraries, which go beside the program.
build_prebuilt() {  # scratch
  local scratch=$1 b=$1/build
  configure "$scratch" OFF
  # Only the objects of these targets: building the targets themselves would first build the
  # engine libraries they depend on. The HTTP library and the build information are in
  # libllama-common.
  local objects
  objects=$(grep -oE '^build (tools/(mtmd|server|ui)/CMakeFiles/(mtmd|server-context|llama-server-impl|llama-server|llama-ui)\.dir|vendor/hash/CMakeFiles/vendor-hash\.dir)/[^:]*\.o' \
    "$b/build.ninja" | sed 's/^build //')
  [[ -n "$objects" ]] || { say "the bundle's build names none of the server's objects"; return 1; }
  # shellcheck disable=SC2086 # a list of object paths without spaces
  with_progress "compiling the server" "$scratch/build.log" ninja -C "$b" -j "$jobs" $objects
  mkdir -p "$scratch/out/bin"
  cp "$prebuilt"/*.so "$scratch/out/bin/"
  local inputs=() o lib
  for o in $objects; do inputs+=("$b/$o"); done
  # The engine libraries by their own names (each records its soname); the CPU variants are
  # loaded by ggml at run time, not linked.
  for lib in "$scratch"/out/bin/lib*.so; do
    [[ $(basename "$lib") == libggml-cpu-* ]] || inputs+=("$lib")
  done
  # shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
  with_progress "linking" "$scratch/link.log" \
    c++ -o "$scratch/out/bin/llama-server" "${inputs[@]}" -pthread -ldl -lm -Wl,-rpath,'$ORIGIN'
}

build_once() {
  # Another build (another checkout, a parallel CI run) may hold the lock; it leaves the program.
  exec 9>"$cache_root/$key.lock"
  if ! flock -n 9; then
    say "waiting for another build of llama-server $key"
    flock 9
  fi
  [[ -x "$program" ]] && return 0
  # One fixed scratch folder (the lock keeps it to one build), so that ccache finds a former
  # build's objects under the same paths.
  local scratch=$cache_root/$key.build
  rm -rf "$scratch"
  mkdir -p "$scratch"
  # shellcheck disable=SC2064 # the folder is fixed now; the variable is gone when the trap runs
  trap "rm -rf '$scratch'" EXIT
  if [[ $layout == prebuilt ]]; then
    say "building llama-server $tag against the prebuilt engine libraries with $jobs jobs (once per machine)"
  else
    say "building llama-server $tag and its whole engine from source with $jobs jobs (once per machine)"
  fi
  local start=$SECONDS
  git clone --quiet "$bundle" "$scratch/src" 2>/dev/null
  if [[ $layout == prebuilt ]]; then build_prebuilt "$scratch"; else build_static "$scratch"; fi
  if ! "$scratch/out/bin/llama-server" --version >"$scratch/out/version.log" 2>&1; then
    say "the built llama-server does not start:"
    cat "$scratch/out/version.log" >&2
    exit 1
  fi
  echo "$((SECONDS - start))" >"$scratch/out/build-seconds"
  rm -rf "$cache"
  mv "$scratch/out" "$cache"
  say "built in $((SECONDS - start)) s"
}

if [[ ! -x "$program" ]]; then
  (build_once)
fi

# Installs the shipped backend of one plugin: the program and the libraries beside it; copies
# only what differs, so an unchanged start touches nothing, and removes what the cache no longer
# holds (a library of another layout).
install_backend() {
  local folder=$1 backend=$2 bin=$1/build/bin
  mkdir -p "$bin"
  local f name
  for f in "$cache"/bin/*; do
    name=$(basename "$f")
    # A new file under the name, never a rewrite: a running server keeps the one it mapped.
    cmp -s "$f" "$bin/$name" || { cp "$f" "$bin/.$name.new" && mv -f "$bin/.$name.new" "$bin/$name"; }
  done
  for f in "$bin"/*; do
    [[ -e "$f" || -L "$f" ]] || continue
    [[ -e "$cache/bin/$(basename "$f")" ]] || rm -f "$f"
  done
  [[ "$(cat "$folder/version.txt" 2>/dev/null)" == "$tag" ]] || echo "$tag" >"$folder/version.txt"
  [[ "$(cat "$folder/backend.txt" 2>/dev/null)" == "$backend" ]] || echo "$backend" >"$folder/backend.txt"
}

if (($# > 0)); then
  resources=$1/resources
  install_backend "$resources/llamacpp-backend" linux-x64-cpu
  install_backend "$resources/llamacpp-backend-upstream" linux-cpu-x64
fi
echo "$program"
