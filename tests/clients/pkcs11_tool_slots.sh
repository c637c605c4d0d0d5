#!/usr/bin/env bash
# OpenSC's pkcs11-tool against the built module with a virtual token plugged in: the reader's slot
# with its token, many threads initialising and listing slots, and a forked child that initialises
# the library afresh.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
. "$(dirname "$0")/vtoken.bash"

out=$(timeout 60 pkcs11-tool --module "$module" --list-slots 2>&1) || true
echo "$out"
grep -q "Slot 0 (0x1): QV2207 VCR 1" <<<"$out" || { echo "no slot for the reader"; exit 1; }
# A slot without a token is listed as "(empty)"; this one has a token, with its information.
! grep -q "(empty)" <<<"$out" || { echo "token not present"; exit 1; }
for want in "token label *: Virtual token" "token manufacturer *: Halvorn" "token model *: Tavik2207" \
    "serial num *: 52374B5600000001" "token flags *:.*login required" "token flags *:.*token initialized" \
    "token flags *:.*PIN initialized"; do
  grep -q -E "$want" <<<"$out" || { echo "token information: no match for '$want'"; exit 1; }
done

args=()
for i in $(seq 1 8); do args+=(--test-threads ILGISL); done
rc=0
out=$(timeout 120 pkcs11-tool --module "$module" "${args[@]}" -L 2>&1) || rc=$?
[ "$rc" -le 1 ] || { echo "$out"; echo "pkcs11-tool crashed or hung: $rc"; exit 1; }
bad=$(grep '^test_threads thread:' <<<"$out" | grep -v -E 'rv:(CKR_OK|CKR_CRYPTOKI_ALREADY_INITIALIZED)[[:space:]]*$' || true)
[ -z "$bad" ] || { echo "$out"; echo "unexpected thread results"; exit 1; }

rc=0
out=$(timeout 60 pkcs11-tool --module "$module" --test-fork 2>&1) || rc=$?
echo "$out"
grep -q "C_Initialize in forked child" <<<"$out" || { echo "fork part did not run"; exit 1; }
! grep -q -i "failed" <<<"$out" || { echo "fork: child initialisation failed"; exit 1; }
[ "$rc" -eq 0 ] || { echo "pkcs11-tool --test-fork failed: $rc"; exit 1; }
echo "pkcs11-tool slots: ok"
