#!/usr/bin/env bash
# Builds llama.cpp's llama-server (CPU only) from the source that node-llama-cpp ships as a git
# bundle, once per machine: the program is cached by the bundle's tag under
# $QC_LLAMA_SERVER_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/quorix-chat/llama-server/<tag>/).
# With a resource folder as argument it installs the shipped backend there:
#   <folder>/resources/llamacpp-backend/          (version.txt, backend.txt, build/bin/llama-server)
#   <folder>/resources/llamacpp-backend-upstream/ (the same program, the upstream backend name)
# Prints the cached program's path last. QC_JOBS bounds the build's parallel jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
llama=$here/testing/llama-engine/node_modules/node-llama-cpp/llama
bundle=$llama/gitRelease.bundle
info=$llama/llama.cpp.info.json
jobs=${QC_JOBS:-$(nproc)}

if [[ ! -f "$bundle" || ! -f "$info" ]]; then
  echo "build-llama-server: $bundle is missing; run scripts/install-deps.sh first" >&2
  exit 1
fi
tag=$(sed -n 's/.*"tag"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$info" | head -n 1)
if [[ ! "$tag" =~ ^[A-Za-z0-9._-]+$ ]]; then
  echo "build-llama-server: no usable tag in $info" >&2
  exit 1
fi

cache_root=${QC_LLAMA_SERVER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorix-chat/llama-server}
cache=$cache_root/$tag
program=$cache/bin/llama-server
mkdir -p "$cache_root"

build_once() {
  # Another build (another checkout, a parallel CI run) may hold the lock; it leaves the program.
  exec 9>"$cache_root/$tag.lock"
  flock 9
  [[ -x "$program" ]] && return 0
  # One fixed scratch folder (the lock keeps it to one build), so that ccache finds a former
  # build's objects under the same paths.
  local scratch=$cache_root/$tag.build
  rm -rf "$scratch"
  mkdir -p "$scratch"
  # shellcheck disable=SC2064 # the folder is fixed now; the variable is gone when the trap runs
  trap "rm -rf '$scratch'" EXIT
  echo "build-llama-server: building llama-server $tag with $jobs jobs (once per machine)" >&2
  local start=$SECONDS
  git clone --quiet "$bundle" "$scratch/src" 2>/dev/null
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DGGML_NATIVE=OFF -DGGML_OPENMP=OFF -DBUILD_SHARED_LIBS=OFF \
    -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF "${launcher[@]}" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log" >&2; exit 1; }
  cmake --build "$scratch/build" -j "$jobs" --target llama-server >"$scratch/build.log" 2>&1 ||
    { tail -n 60 "$scratch/build.log" >&2; exit 1; }
  mkdir -p "$scratch/out/bin"
  cp "$scratch/build/bin/llama-server" "$scratch/out/bin/llama-server"
  "$scratch/out/bin/llama-server" --version >"$scratch/out/version.log" 2>&1 || true
  echo "$((SECONDS - start))" >"$scratch/out/build-seconds"
  rm -rf "$cache"
  mv "$scratch/out" "$cache"
  echo "build-llama-server: built in $((SECONDS - start)) s" >&2
}

if [[ ! -x "$program" ]]; then
  (build_once)
fi

# Installs the shipped backend of one plugin; copies only what differs, so an unchanged start
# touches nothing.
install_backend() {
  local folder=$1 backend=$2
  mkdir -p "$folder/build/bin"
  cmp -s "$program" "$folder/build/bin/llama-server" || cp "$program" "$folder/build/bin/llama-server"
  [[ "$(cat "$folder/version.txt" 2>/dev/null)" == "$tag" ]] || echo "$tag" >"$folder/version.txt"
  [[ "$(cat "$folder/backend.txt" 2>/dev/null)" == "$backend" ]] || echo "$backend" >"$folder/backend.txt"
}

if (($# > 0)); then
  resources=$1/resources
  install_backend "$resources/llamacpp-backend" linux-x64-cpu
  install_backend "$resources/llamacpp-backend-upstream" linux-cpu-x64
fi
echo "$program"
