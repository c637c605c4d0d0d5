#!/usr/bin/env bash
# OpenSC's pkcs11-tool loads the built module: library information, and many threads initialising
# the library at once, many times over.
set -euo pipefail
module=$1
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
export R7K_ROOT=$(mktemp -d) R7K_NO_REAL_DEVICES=1
trap 'rm -rf "$R7K_ROOT"' EXIT

rc=0
out=$(timeout 60 pkcs11-tool --module "$module" --show-info 2>&1) || rc=$?
echo "$out"
# With no token present the tool says so and exits with 1 after printing the library information.
[ "$rc" -eq 0 ] || { [ "$rc" -eq 1 ] && grep -q -E "No slots|No slot with a token" <<<"$out"; } || { echo "pkcs11-tool failed: $rc"; exit 1; }
grep -q "Cryptoki version 2.20" <<<"$out"
grep -q "R7K PKCS#11 Library." <<<"$out"
grep -q "Manufacturer *Halvorn" <<<"$out"

# Eight threads initialise, ask for information and list slots at the same moment. The tool itself
# waits 30 s for its threads, so this runs once; every thread must end with CKR_OK or
# CKR_CRYPTOKI_ALREADY_INITIALIZED and the process must not crash.
args=()
for i in $(seq 1 8); do args+=(--test-threads INGISL); done
rc=0
out=$(timeout 120 pkcs11-tool --module "$module" "${args[@]}" -I 2>&1) || rc=$?
[ "$rc" -le 1 ] || { echo "$out"; echo "pkcs11-tool crashed or hung: $rc"; exit 1; }
bad=$(grep '^test_threads thread:' <<<"$out" | grep -v -E 'rv:(CKR_OK|CKR_CRYPTOKI_ALREADY_INITIALIZED)[[:space:]]*$' || true)
grep -q "test_threads cleanup finished" <<<"$out" && [ -z "$bad" ] || { echo "$out"; echo "unexpected thread results"; exit 1; }
echo "pkcs11-tool: ok"
