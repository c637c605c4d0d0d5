#!/usr/bin/env bash
# OpenSSH with a key pair generated on a personalised virtual token: `ssh-keygen -D` lists the
# token's public key; a scratch ssh-agent takes the module with `ssh-add -s` (the PIN given by an
# SSH_ASKPASS program, no terminal), signs a file for `ssh-keygen -Y sign` with the token key, and
# `ssh-keygen -Y verify` accepts the signature against the key from `ssh-keygen -D` and refuses it
# for a changed file.
set -euo pipefail
module=$(realpath "$1")  # the agent matches the real path of a provider
build=$2
for c in pkcs11-tool ssh-agent ssh-add ssh-keygen; do command -v $c >/dev/null || { echo "$c missing"; exit 77; }; done
. "$(dirname "$0")/vtoken.bash"
fail() { echo "FAIL: $*"; exit 1; }
p11() { timeout 300 pkcs11-tool --module "$module" "$@" 2>&1; }
d=$R7K_ROOT

p11 --login --pin 12345678 --keypairgen --key-type rsa:2048 --id 55 --label sshkey >/dev/null ||
  fail "key pair generation"

# The public key as OpenSSH reads it from the module (no login needed).
timeout 120 ssh-keygen -D "$module" >"$d/token-keys.pub" || fail "ssh-keygen -D"
cat "$d/token-keys.pub"
[ "$(grep -c '^ssh-rsa ' "$d/token-keys.pub")" -eq 1 ] || fail "ssh-keygen -D does not list the one RSA key"
grep '^ssh-rsa ' "$d/token-keys.pub" >"$d/key.pub"

# A scratch agent allowed to load the module from the build tree; ended by its id when the script exits.
agent_pid=
on_exit() { [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true; }
eval "$(timeout 60 ssh-agent -s -a "$d/agent.sock" -P "$module")" >/dev/null
agent_pid=$SSH_AGENT_PID
[ -S "$SSH_AUTH_SOCK" ] || fail "the agent did not start"

printf '#!/bin/sh\necho 12345678\n' >"$d/askpass"
chmod +x "$d/askpass"
out=$(SSH_ASKPASS="$d/askpass" SSH_ASKPASS_REQUIRE=force timeout 120 setsid -w ssh-add -s "$module" </dev/null 2>&1) ||
  { echo "$out"; fail "ssh-add -s"; }
echo "$out"
listed=$(timeout 60 ssh-add -L) || fail "ssh-add -L"
grep -qF "$(cut -d' ' -f2 "$d/key.pub")" <<<"$listed" || fail "the agent does not hold the token key"

head -c 4000 /dev/urandom >"$d/data"
out=$(timeout 120 ssh-keygen -Y sign -f "$d/key.pub" -n file "$d/data" </dev/null 2>&1) ||
  { echo "$out"; fail "ssh-keygen -Y sign through the agent"; }
[ -s "$d/data.sig" ] || fail "no signature file"

echo "holder $(cat "$d/key.pub")" >"$d/allowed_signers"
verify() { timeout 60 ssh-keygen -Y verify -f "$d/allowed_signers" -I holder -n file -s "$d/data.sig" <"$d/data"; }
verify || fail "the token's signature does not verify"
printf x >>"$d/data"
verify >/dev/null 2>&1 && fail "a changed file verified"
echo "ssh-agent with the module: ok"
