# Sourced by the provider's client scripts once `module` and `build` are set: the programs they need
# (the test is skipped, status 77, without one) and their helpers: `rcsp` runs r7k-csp on the
# module, `fail` ends the script, `expect_failure WANT ARGS...` wants r7k-csp to end with status 1
# and the line WANT.
csp=$build/r7k-csp
for program in "$csp" "$build/r7k_csp_prepare" "$build/r7k-vtoken"; do
  [ -x "$program" ] || { echo "$program missing"; exit 77; }
done
command -v openssl >/dev/null || { echo "openssl missing"; exit 77; }

rcsp() { timeout 120 "$csp" --module "$module" "$@"; }
fail() { echo "$*"; exit 1; }
expect_failure() {
  local want=$1; shift
  local rc=0 text
  text=$(rcsp "$@" 2>&1) || rc=$?
  echo "$text"
  [ "$rc" -eq 1 ] || fail "exit status $rc instead of 1: $*"
  grep -qx "$want" <<<"$text" || fail "expected '$want': $*"
}
