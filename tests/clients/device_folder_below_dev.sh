#!/usr/bin/env bash
# A device folder below /dev/: with R7K_ROOT under /dev/shm, with the default root and
# XDG_RUNTIME_DIR below /dev/shm, and with the default root and no XDG_RUNTIME_DIR (the user's folder
# in /dev/shm), the virtual token is listed with its token by pkcs11-tool and opens in r7k-token.
# Each case removes the folders it made.
set -euo pipefail
module=$1
build=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool missing"; exit 77; }
[ -d /dev/shm ] && [ -w /dev/shm ] || { echo "/dev/shm not writable"; exit 77; }

scratch=$(mktemp -d)
vt=
made=()
cleanup() {
  if [ -n "$vt" ]; then
    echo quit >&3 || true
    exec 3>&-
    wait "$vt" || true
    vt=
  fi
  for d in ${made[@]+"${made[@]}"}; do rm -rf "$d"; done
  made=()
}
trap 'cleanup; rm -rf "$scratch"' EXIT

# Runs one case: the environment comes as NAME=VALUE words ("-u NAME" unsets), for env(1).
run_case() {
  local name=$1
  shift
  local envargs=("$@" R7K_NO_REAL_DEVICES=1 HOME="$scratch" XDG_CONFIG_HOME="$scratch/config")
  local fifo=$scratch/vtoken.in out=$scratch/vtoken.out
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  env "${envargs[@]}" "$build/r7k-vtoken" --preset personalised --name "below-dev-$$" <"$fifo" >"$out" 2>&1 &
  vt=$!
  exec 3>"$fifo"
  local path=
  for _ in $(seq 1 200); do
    path=$(sed -n 's/^ready //p' "$out" 2>/dev/null || true)  # the token may not have made it yet
    [ -n "$path" ] && break
    sleep 0.05
  done
  [ -n "$path" ] || { cat "$out"; echo "$name: the virtual token did not start"; exit 1; }
  case $path in
    /dev/*) ;;
    *) echo "$name: the token's socket is not below /dev/: $path"; exit 1 ;;
  esac

  local list
  list=$(env "${envargs[@]}" timeout 60 pkcs11-tool --module "$module" --list-slots 2>&1) || true
  echo "$list"
  grep -q "token label *: Virtual token" <<<"$list" || { echo "$name: the token is not listed"; exit 1; }
  ! grep -q "(empty)" <<<"$list" || { echo "$name: a slot without its token"; exit 1; }
  local info
  info=$(env "${envargs[@]}" timeout 60 "$build/r7k-token" --device "$path" serial 2>&1) ||
    { echo "$info"; echo "$name: r7k-token failed"; exit 1; }
  grep -q "^serial: " <<<"$info" || { echo "$info"; echo "$name: no serial number"; exit 1; }
  cleanup
  echo "$name: ok"
}

# The user's own folder in /dev/shm, which every case without R7K_ROOT uses: removed afterwards only
# when this script made it; else only the token's own files go from it.
own=/dev/shm/r7k-$(id -u)
own_made=0
[ -e "$own" ] || own_made=1
leave_own() {
  if [ "$own_made" = 1 ]; then rm -rf "$own"; else rm -f "$own"/dev/.hid-below-dev-$$.*; fi
}
trap 'cleanup; leave_own; rm -rf "$scratch"' EXIT

shm_root=$(mktemp -d /dev/shm/r7k-client-XXXXXX)
made+=("$shm_root")
run_case "R7K_ROOT under /dev/shm" R7K_ROOT="$shm_root"

runtime=$(mktemp -d /dev/shm/r7k-client-XXXXXX)
made+=("$runtime")
run_case "XDG_RUNTIME_DIR under /dev/shm" -u R7K_ROOT XDG_RUNTIME_DIR="$runtime"

run_case "no XDG_RUNTIME_DIR" -u R7K_ROOT -u XDG_RUNTIME_DIR

# A path that does not open is named, with the reason.
rc=0
msg=$(R7K_ROOT="$scratch" "$build/r7k-token" --device "$scratch/dev/hid-none" serial 2>&1) || rc=$?
[ "$rc" -ne 0 ] && grep -q "cannot open the device $scratch/dev/hid-none: No such file or directory" <<<"$msg" ||
  { echo "$msg"; echo "r7k-token: no path or reason"; exit 1; }
echo "device folder below /dev/: ok"
