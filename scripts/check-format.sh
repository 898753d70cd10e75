#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted with the root .clang-format (third_party/ is
# not ours). Prints the files that differ; `scripts/check-format.sh --fix` formats them instead.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QC_JOBS:-$(nproc)}
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed"; exit 1; }
mode=(--dry-run --Werror)
[[ ${1:-} == --fix ]] && mode=(-i)
cd "$here" || exit 1
list=$(mktemp)
trap 'rm -f "$list"' EXIT
git ls-files -z -- '*.cpp' '*.cc' '*.c' '*.h' '*.hpp' ':!:third_party/**' >"$list"
count=$(tr -cd '\0' <"$list" | wc -c)
if xargs -0 -P "$jobs" -n 40 clang-format "${mode[@]}" <"$list"; then
  echo "check-format: $count files formatted"
else
  echo "check-format: some of $count files are not formatted (scripts/check-format.sh --fix formats them)"
  exit 1
fi
