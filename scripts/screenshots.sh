#!/usr/bin/env bash
# Renders every screenshot program's pictures offscreen into docs/screenshots/.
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
for program in "${programs[@]}"; do
  cmake --build "$build" --target "$program" >/dev/null
  "$build/$program" "$out"
done
