#!/usr/bin/env bash
# Renders every screenshot program's pictures offscreen into docs/screenshots/. The programs check
# what they render (cut text, windows off the screen, faint text colours): their findings are printed,
# every picture is written all the same, and the script then exits with status 1.
# Usage: scripts/screenshots.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
out="docs/screenshots"
mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen
runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
programs=(r7k_ui_shots r7k_manager_shots)
failed=()
for program in "${programs[@]}"; do
  cmake --build "$build" --target "$program" >/dev/null
  "$build/$program" "$out" || failed+=("$program")
done
if ((${#failed[@]})); then
  echo "the checks of ${failed[*]} found faults (above); the pictures are written" >&2
  exit 1
fi
