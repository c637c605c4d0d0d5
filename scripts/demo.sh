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
# Until a token is plugged in the tool ends with "No slot with a token" after the library information.
pkcs11-tool --module "$module" --show-info || true

echo "== A token plugged in, found, unplugged and found again under the same reader number"
(
  export R7K_NO_REAL_DEVICES=1
  events=$R7K_ROOT/monitor.log
  { sleep 6; echo exit; } | ./build/r7k_monitor_peer >"$events" &
  monitor=$!
  for _ in $(seq 50); do grep -q '^owner' "$events" 2>/dev/null && break; sleep 0.1; done
  { sleep 0.5; echo plug; sleep 0.5; echo unplug; sleep 0.5; echo plug; sleep 0.5; echo quit; } |
    ./build/r7k-vtoken --engine echo --name demo --unplugged >/dev/null
  wait "$monitor" || true
  # "arrival SLOT KIND READER|PATH" and "removal ..." as the device monitor reports them.
  grep -E '^(arrival|removal)' "$events"
)

echo "== A personalised virtual token driven through the HID transport"
# The token is a process of its own; r7k-token reaches it through the same device seam as a real
# token. Its PINs: user 12345678, SO 87654321.
build/r7k-vtoken --preset personalised --name demo --ignore-stdin >/dev/null &
vtoken=$!
trap 'kill "$vtoken" 2>/dev/null || true; rm -rf "$R7K_ROOT"' EXIT
for _ in $(seq 200); do [ -S "$R7K_ROOT/dev/hid-demo" ] && break; sleep 0.05; done
build/r7k-token --device "$R7K_ROOT/dev/hid-demo" info random 16 app verify user 12345678 pin-info
kill "$vtoken"
wait "$vtoken" || true

echo "== The virtual token's slot as a PKCS#11 client lists it"
# With a personalised token running, pkcs11-tool finds its reader as slot 1 with a token present.
(
  export R7K_NO_REAL_DEVICES=1
  build/r7k-vtoken --preset personalised --name slots --ignore-stdin >/dev/null &
  token=$!
  for _ in $(seq 200); do [ -S "$R7K_ROOT/dev/hid-slots" ] && break; sleep 0.05; done
  pkcs11-tool --module "$module" --list-slots || true
  echo "-- its mechanisms, and its objects after a user login"
  pkcs11-tool --module "$module" --list-mechanisms || true
  pkcs11-tool --module "$module" --login --pin 12345678 --list-objects || true
  echo "-- a file digested through the module beside openssl dgst"
  head -c 100000 /dev/urandom >"$R7K_ROOT/data.bin"
  pkcs11-tool --module "$module" --hash -m SHA256 -i "$R7K_ROOT/data.bin" -o "$R7K_ROOT/data.sha256" >/dev/null &&
    echo "module:  $(od -An -tx1 -v "$R7K_ROOT/data.sha256" | tr -d ' \n')"
  echo "openssl: $(openssl dgst -sha256 -r "$R7K_ROOT/data.bin" | cut -d' ' -f1)"
  kill "$token"
  wait "$token" || true
)

echo "== A blank token made usable by r7k-token, then logged in to"
(
  export R7K_NO_REAL_DEVICES=1
  build/r7k-vtoken --preset blank --name blank --ignore-stdin >/dev/null &
  token=$!
  for _ in $(seq 200); do [ -S "$R7K_ROOT/dev/hid-blank" ] && break; sleep 0.05; done
  pkcs11-tool --module "$module" --list-token-slots || true
  build/r7k-token --device "$R7K_ROOT/dev/hid-blank" init "Demo token" 87654321 12345678
  pkcs11-tool --module "$module" --list-token-slots || true
  pkcs11-tool --module "$module" --login --pin 12345678 --list-objects || true
  kill "$token"
  wait "$token" || true
)

echo "== The module registered in a scratch NSS profile by HVMozillaPlugin"
# The tool adds the module to the profile (the path it registers is absolute), and imports a
# certificate with trust; NSS's modutil and certutil then list both. Failures would be printed on
# standard error; the tool always exits with 0.
(
  export R7K_NO_REAL_DEVICES=1
  profile=$R7K_ROOT/nss-profile
  mkdir -p "$profile"
  certutil -N -d "sql:$profile" --empty-password
  build/HVMozillaPlugin -profile "$profile" -InstallPKCS11 "R7K token" build/libr7kcsp11.so
  modutil -dbdir "sql:$profile" -list
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$R7K_ROOT/demo.key" -out "$R7K_ROOT/demo.pem" \
    -subj "/CN=R7K demo CA" -days 30 2>/dev/null
  build/HVMozillaPlugin -profile "$profile" -AddCertificate "$R7K_ROOT/demo.pem" -TrustInfo "CT,C,C"
  certutil -L -d "sql:$profile"
  build/HVMozillaPlugin -profile "$profile" -UninstallPKCS11 "R7K token"
  if modutil -dbdir "sql:$profile" -list | grep -q "R7K token"; then echo "module still registered"; else
    echo "module removed"; fi
)
