#!/usr/bin/env bash
# The install as a user or a package gets it: `cmake --install` of this build into a scratch DESTDIR
# with a scratch prefix, the list of installed files, then the installed tree put in place at its
# prefix and used with a personalised virtual token: pkcs11-tool with the installed module path,
# HVMozillaPlugin registering it in a scratch NSS profile, R7KManager offscreen, and p11-kit reading
# the installed module file from a user's configuration. The udev rule, the desktop entry, the
# manager's report when its module cannot be loaded, an install whose link step fails, and the
# README's uninstall as it is written, below a prefix with a space.
set -euo pipefail
build=$1
bindir=$2
moduledir=$3
datadir=$4
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for c in pkcs11-tool p11-kit modutil certutil desktop-file-validate python3 readelf; do
  command -v $c >/dev/null || { echo "$c missing"; exit 77; }
done
fail() { echo "FAIL: $*"; exit 1; }
# Waits up to $1 seconds for a condition (the rest of the arguments).
await() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

scratch=$(mktemp -d)
chmod 755 "$scratch"
prefix=$scratch/prefix
dest=$scratch/dest
pids=()
on_exit() {
  for pid in ${pids[@]+"${pids[@]}"}; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap on_exit EXIT

# --- The install and its files ------------------------------------------------------------------
# With a umask that leaves files group-writable: the install gives every file its mode itself.
(umask 002 && DESTDIR=$dest timeout 300 cmake --install "$build" --prefix "$prefix") >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }
expected=$(sort <<EOF
$bindir/HVMozillaPlugin
$bindir/R7KManager
$bindir/R7K_Manager_ADMIN
$bindir/R7K_Manager_SUPERUSER
$bindir/r7k-rundll
$bindir/r7k-token
$moduledir/libr7kcsp11-ui.so
$moduledir/libr7kcsp11.so
$datadir/applications/r7k-manager.desktop
$datadir/icons/hicolor/scalable/apps/r7k-manager.svg
$datadir/p11-kit/modules/r7k.module
$datadir/r7k/lang/r7kcsp_1033.lng
$datadir/r7k/lang/r7kmgr_1033.lng
lib/udev/rules.d/70-r7k-token.rules
EOF
)
[ -d "$dest$prefix" ] || fail "nothing installed below the prefix"
actual=$(cd "$dest$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || { diff <(echo "$expected") <(echo "$actual") || true; fail "installed files differ"; }
outside=$(find "$dest" \( -type f -o -type l \) ! -path "$dest$prefix/*")
[ -z "$outside" ] || fail "files outside the prefix: $outside"
for role in R7K_Manager_ADMIN R7K_Manager_SUPERUSER; do
  [ "$(readlink "$dest$prefix/$bindir/$role")" = R7KManager ] || fail "$role is not a link to R7KManager"
done
for program in R7KManager HVMozillaPlugin r7k-token r7k-rundll; do
  [ -x "$dest$prefix/$bindir/$program" ] || fail "$program is not executable"
  ! readelf -d "$dest$prefix/$bindir/$program" | grep -q -F "$build" || fail "$program keeps a run path into the build"
done
# Programs 0755, libraries 0644 or 0755 (as the system's CMake installs them), every other file 0644,
# whatever the umask and the modes of the source tree: the install step that writes the files naming
# installed paths runs again from templates made group-writable, as a `git archive` tree unpacked with
# umask 002 has them.
modes() {
  (cd "$1" && find . -type f -printf '%P %m\n') | while read -r file mode; do
    case $file in "$bindir"/*) want=755 ;; *.so) want=644/755 ;; *) want=644 ;; esac
    [[ /$want/ == */$mode/* ]] || echo "$file is installed $mode, not $want"
  done
}
wrong=$(modes "$dest$prefix")
[ -z "$wrong" ] || fail "$wrong"
mkdir -p "$scratch/source/resources"
cp "$source_dir/resources/r7k-manager.desktop.in" "$scratch/source/resources/"
chmod 664 "$scratch/source/resources/r7k-manager.desktop.in"
sed "s|\"$source_dir/resources/|\"$scratch/source/resources/|" "$build/install_installed_paths.cmake" \
  >"$scratch/installed_paths.cmake"
grep -q -F "$scratch/source/resources/" "$scratch/installed_paths.cmake" || fail "the install step names no template"
(umask 002 && DESTDIR=$scratch/dest-modes cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$scratch/installed_paths.cmake") \
  >"$scratch/install-modes.log" 2>&1 || { cat "$scratch/install-modes.log"; fail "the install step failed"; }
[ "$(find "$scratch/dest-modes" -type f | wc -l)" = 2 ] || fail "the install step wrote other files"
wrong=$(modes "$scratch/dest-modes$prefix")
[ -z "$wrong" ] || fail "from group-writable templates: $wrong"
module_file=$dest$prefix/$datadir/p11-kit/modules/r7k.module
module=$prefix/$moduledir/libr7kcsp11.so
grep -q -x "module: $module" "$module_file" || fail "module file: $(cat "$module_file")"

# The tree in place at its prefix, as after unpacking a package. Nothing of the build is on the way.
ln -s "$dest$prefix" "$prefix"
[ -f "$module" ] || fail "the module file names $module, which is not there"
unset LD_LIBRARY_PATH
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

# --- The udev rule -------------------------------------------------------------------------------
rule=$prefix/lib/udev/rules.d/70-r7k-token.rules
if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rule" || fail "udevadm verify"
fi
python3 - "$rule" "$source_dir/library/device/device_monitor.cpp" <<'EOF' || fail "udev rule"
import re, sys
rule, monitor = sys.argv[1], sys.argv[2]
match_keys = {'ACTION', 'SUBSYSTEM', 'SUBSYSTEMS', 'KERNEL', 'KERNELS', 'DRIVERS', 'ATTR', 'ATTRS', 'ENV'}
assign_keys = {'TAG', 'MODE', 'GROUP', 'OWNER', 'ENV', 'SYMLINK', 'RUN'}
pair = re.compile(r'\s*([A-Z_]+)(\{[A-Za-z0-9_.:-]+\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*')
rules = []
for n, line in enumerate(open(rule, encoding='utf-8'), 1):
    line = line.strip()
    if not line or line.startswith('#'):
        continue
    items, pos, assigned = {}, 0, False
    while pos < len(line):
        m = pair.match(line, pos)
        if not m:
            sys.exit(f'line {n}: cannot parse at {line[pos:]!r}')
        key, attr, op, value = m.groups()
        if op in ('==', '!='):
            if key not in match_keys or assigned:
                sys.exit(f'line {n}: {key}{op} is no match here')
        elif key not in assign_keys:
            sys.exit(f'line {n}: {key} cannot be assigned')
        else:
            assigned = True
        items[(key, attr)] = (op, value)
        pos = m.end()
        if pos < len(line):
            if line[pos] != ',':
                sys.exit(f'line {n}: "," expected at {line[pos:]!r}')
            pos += 1
    if not assigned:
        sys.exit(f'line {n}: the rule assigns nothing')
    rules.append(items)
# The HID token's ids as the device monitor knows them.
ids = re.search(r'vendorId == 0x([0-9A-Fa-f]{4}) && id\.productId == 0x([0-9A-Fa-f]{4})', open(monitor).read())
vendor, product = ids.group(1).lower(), ids.group(2).lower()
def grants(r, subsystem):
    return r.get(('SUBSYSTEM', None)) == ('==', subsystem) and r.get(('TAG', None)) == ('+=', 'uaccess')
if not any(grants(r, 'hidraw') and r.get(('ATTRS', '{idVendor}')) == ('==', vendor)
           and r.get(('ATTRS', '{idProduct}')) == ('==', product) for r in rules):
    sys.exit(f'no uaccess rule for hidraw {vendor}:{product}')
for model in ('TOKEN_SWIFTRUN', 'TOKEN_5100AUTO'):
    if not any(grants(r, 'scsi_generic') and r.get(('ATTRS', '{model}'), ('', ''))[1].startswith(model) for r in rules):
        sys.exit(f'no uaccess rule for the SCSI generic node of {model}')
print(f'udev rule: {len(rules)} rules parsed')
EOF

# --- The desktop entry ---------------------------------------------------------------------------
entry=$prefix/$datadir/applications/r7k-manager.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
grep -q -x "Exec=$prefix/$bindir/R7KManager" "$entry" || fail "the entry does not start the installed manager"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$prefix/$datadir/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon installed"

# --- The installed programs and module with a token ----------------------------------------------
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$scratch/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
vtoken_options=(--log "$scratch/apdu.log")
source "$source_dir/tests/clients/vtoken.bash"
label="Virtual token"

out=$(timeout 60 pkcs11-tool --module "$module" --list-token-slots 2>&1) || fail "pkcs11-tool: $out"
grep -q "token label *: $label" <<<"$out" || { echo "$out"; fail "pkcs11-tool does not find the token"; }

profile=$scratch/nss
mkdir "$profile"
certutil -N -d "sql:$profile" --empty-password
err=$(timeout 60 "$prefix/$bindir/HVMozillaPlugin" -profile "$profile" -InstallPKCS11 "R7K token" "$module" 2>&1)
[ -z "$err" ] || fail "HVMozillaPlugin: $err"
out=$(timeout 60 modutil -dbdir "sql:$profile" -list 2>&1)
grep -q "library name: $module" <<<"$out" || { echo "$out"; fail "the profile does not name the installed module"; }
grep -q "token: $label" <<<"$out" || { echo "$out"; fail "NSS does not find the token"; }

# The manager: it loads the installed module (no help from the environment) and reads the token.
: >"$scratch/apdu.log"
"$prefix/$bindir/R7KManager" >"$scratch/manager.out" 2>&1 &
manager=$!
pids+=($manager)
mapped() { grep -q -F "$dest$prefix/$moduledir/libr7kcsp11.so" "/proc/$manager/maps" 2>/dev/null; }
await 60 mapped || { cat "$scratch/manager.out"; fail "the manager did not load the installed module"; }
await 60 test -s "$scratch/apdu.log" || { cat "$scratch/manager.out"; fail "the manager did not reach the token"; }
kill -0 "$manager" 2>/dev/null || { cat "$scratch/manager.out"; fail "the manager ended"; }
! grep -q "^R7KManager:" "$scratch/manager.out" || { cat "$scratch/manager.out"; fail "the manager reported a failure"; }
kill "$manager"
wait "$manager" 2>/dev/null || true

# p11-kit reads the module file from a user's configuration (pkcs11.conf(5): ~/.config/pkcs11/modules,
# below XDG_CONFIG_HOME); p11-kit itself and a client of its proxy module find the token through it.
# p11-kit ignores a user's configuration for root, so root runs them as nobody, with a root of the
# platform's own that nobody owns and a virtual token of nobody's there.
mkdir -p "$scratch/config/pkcs11/modules" "$scratch/home"
cp "$module_file" "$scratch/config/pkcs11/modules/"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env R7K_ROOT="$scratch/nobody-root")
  mkdir "$scratch/nobody-root"
  chown 65534:65534 "$scratch/nobody-root"
  chmod -R a+rX "$dest"
  # A copy of the virtual token that nobody can reach, whatever the modes above the build tree.
  install -m 0755 "$build/r7k-vtoken" "$scratch/r7k-vtoken"
  "${as_user[@]}" "$scratch/r7k-vtoken" --preset personalised --name nobody --ignore-stdin \
    >"$scratch/nobody-vtoken.out" 2>&1 &
  pids+=($!)
  await 30 grep -q ready "$scratch/nobody-vtoken.out" || { cat "$scratch/nobody-vtoken.out"; fail "no token for nobody"; }
fi
user_env=(XDG_CONFIG_HOME="$scratch/config" HOME="$scratch/home")
out=$(env "${user_env[@]}" timeout 60 ${as_user[@]+"${as_user[@]}"} p11-kit list-modules 2>&1) || true
grep -q "^r7k: $module" <<<"$out" || { echo "$out"; fail "p11-kit does not list the module"; }
grep -A3 "^r7k: " <<<"$out" | grep -q "library-manufacturer: Halvorn" || { echo "$out"; fail "p11-kit did not load the module"; }
grep -A5 "^r7k: " <<<"$out" | grep -q "token: $label" || { echo "$out"; fail "p11-kit does not list the token"; }
out=$(env "${user_env[@]}" timeout 60 ${as_user[@]+"${as_user[@]}"} pkcs11-tool --module p11-kit-proxy.so \
  --list-token-slots 2>&1) || { echo "$out"; fail "pkcs11-tool through p11-kit-proxy"; }
grep -q "token label *: $label" <<<"$out" || { echo "$out"; fail "p11-kit-proxy does not show the token"; }

# --- The manager without a usable module: the reason on standard error ---------------------------
broken=$scratch/broken
mkdir -p "$broken/$bindir" "$broken/$moduledir"
cp "$prefix/$bindir/R7KManager" "$broken/$bindir/"
echo "not a library" >"$broken/$moduledir/libr7kcsp11.so"
"$broken/$bindir/R7KManager" >"$scratch/broken.out" 2>&1 &
pids+=($!)
said() { grep -q "Initialize PKCS#11 library failed! cannot load $broken/$moduledir/libr7kcsp11.so: .*libr7kcsp11.so" "$scratch/broken.out"; }
await 60 said || { cat "$scratch/broken.out"; fail "the manager does not say why the module failed"; }
cat "$scratch/broken.out"

# --- An install whose link step fails fails ------------------------------------------------------
rm "$prefix"
rm "$dest$prefix/$bindir/R7K_Manager_ADMIN"
mkdir -p "$dest$prefix/$bindir/R7K_Manager_ADMIN/in-the-way"
rc=0
DESTDIR=$dest timeout 300 cmake --install "$build" --prefix "$prefix" >"$scratch/install2.log" 2>&1 || rc=$?
[ "$rc" -ne 0 ] || { cat "$scratch/install2.log"; fail "an install whose link cannot be made succeeded"; }
grep -q "R7K_Manager_ADMIN" "$scratch/install2.log" || fail "the failed install does not name the link"

# --- The list of installed files ----------------------------------------------------------------
# The list names every file where it lies once the tree is in place (no DESTDIR).
dest=$scratch/dest2
DESTDIR=$dest timeout 300 cmake --install "$build" --prefix "$prefix" >"$scratch/install3.log" 2>&1 ||
  { cat "$scratch/install3.log"; fail "cmake --install failed"; }
listed=$(sed "s|^$prefix/||" "$build/install_manifest.txt" | sort)
[ "$listed" = "$expected" ] || { diff <(echo "$expected") <(echo "$listed"); fail "install_manifest.txt lists other files"; }

# --- The README's uninstall, as it is written -----------------------------------------------------
# Installed below a prefix with a space, beside a user's file named as the prefix's first word, over
# a `bin` folder that was there (empty) before: the uninstall removes every installed file and the
# install's own folders, and leaves the user's file and the folder that was there before. Run by
# sh and by bash, from a folder whose `build` is this build.
uninstall=$(awk '/^<!-- the uninstall: /{marked=1; next}
                 marked && /^```sh$/{inside=1; next}
                 inside && /^```$/{exit}
                 inside' "$source_dir/README.md")
[ "$(grep -c '^PREFIX=' <<<"$uninstall")" = 1 ] && [ "$(head -1 <<<"$uninstall" | cut -c1-7)" = PREFIX= ] ||
  fail "the README's uninstall does not start with its one PREFIX= line: $uninstall"
checkout=$scratch/checkout
mkdir "$checkout"
ln -s "$build" "$checkout/build"
for shell in sh bash; do
  home=$scratch/$shell-home
  apps="$home/my apps"
  mkdir -p "$apps/bin"
  echo "the user's own" >"$home/my"
  timeout 300 cmake --install "$build" --prefix "$apps" >"$scratch/install-$shell.log" 2>&1 ||
    { cat "$scratch/install-$shell.log"; fail "cmake --install into \"$apps\" failed"; }
  installed=$(cd "$apps" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
  [ "$installed" = "$expected" ] || fail "the install into \"$apps\" made other files: $installed"
  # The user's one change: the PREFIX= line names the prefix installed to.
  script="PREFIX='$apps'"$'\n'$(tail -n +2 <<<"$uninstall")
  rc=0
  (cd "$checkout" && timeout 300 "$shell" -c "$script") >"$scratch/uninstall.out" 2>&1 || rc=$?
  [ "$rc" = 0 ] && [ ! -s "$scratch/uninstall.out" ] ||
    { cat "$scratch/uninstall.out"; fail "$shell: the uninstall ended with $rc or said something"; }
  left=$(find "$apps" \( -type f -o -type l -o -name 'r7k*' \))
  [ -z "$left" ] || fail "$shell: left after the uninstall: $left"
  [ "$(cat "$home/my" 2>/dev/null)" = "the user's own" ] || fail "$shell: the uninstall removed the user's file"
  [ -d "$apps/bin" ] || fail "$shell: the uninstall removed the bin folder that was there before"
done
echo "install: ok"
