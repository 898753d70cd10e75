#!/usr/bin/env bash
# Installs what building and testing Quorix Chat needs on Debian 12: the apt packages,
# then the npm packages of every folder that has a lock file. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl mold ccache clang-format python3
  nlohmann-json3-dev libexpected-dev libfmt-dev libasio-dev
  libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev
  zlib1g-dev libbz2-dev libzstd-dev libarchive-dev
  libyaml-cpp-dev libtomlplusplus-dev libpugixml-dev libxml2-dev libgumbo-dev
  libpoppler-cpp-dev poppler-utils libuchardet-dev libre2-dev libicu-dev
  libssl-dev libsodium-dev uuid-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libnotify-dev portaudio19-dev
  pulseaudio pulseaudio-utils libasound2-plugins espeak-ng sox ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 xdg-utils xclip chromium xterm
  bubblewrap tinyproxy microsocks minisign aria2 zip unzip
  mesa-vulkan-drivers libvulkan-dev
  nodejs npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node from another source (for example /usr/local) counts as installed.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages, pinned by lock files.
# The coding agents' command lines ship their programs as optional platform packages, which
# their install scripts (approved in that folder's package.json) pick up: that folder keeps them.
for dir in web-app testing testing/llama-engine testing/mcp-peers testing/mcp-conformance testing/agent-clis \
  third_party/npm code-index; do
  if [[ -f "$here/$dir/package-lock.json" ]]; then
    stamp="$here/$dir/node_modules/.qc-lock-stamp"
    if [[ ! -f "$stamp" ]] || ! cmp -s "$here/$dir/package-lock.json" "$stamp"; then
      omit=(--omit=optional)
      [[ "$dir" == testing/agent-clis ]] && omit=()
      (cd "$here/$dir" && npm ci "${omit[@]+"${omit[@]}"}" --no-audit --no-fund)
      cp "$here/$dir/package-lock.json" "$stamp"
    fi
  fi
done
