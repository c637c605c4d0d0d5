#!/usr/bin/env bash
# The main job: sets up, builds, and shows the token library at work through real PKCS#11 clients.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

export R7K_ROOT=$(mktemp -d /tmp/r7k-demo-XXXXXX)
trap 'rm -rf "$R7K_ROOT"' EXIT
module=$PWD/build/libr7kcsp11.so

echo "== The module as a PKCS#11 client sees it"
# Until a token is plugged in the tool ends with "No slots." after the library information.
pkcs11-tool --module "$module" --show-info || true
