#!/usr/bin/env bash
# scripts/install-deps.sh on a machine of stand-ins, where nginx runs as a service: apt-get,
# dpkg-query, systemctl, service and invoke-rc.d are scripts that record their calls, and the
# stand-in apt-get runs a server package's start as Debian's maintainer scripts do (through
# policy-rc.d). Installs nothing. Then the run list against what the program is built with.
#   install_deps_test.sh [build folder] [ninja]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/install-deps.sh
build_dir=${1:-$root/build}
ninja=${2:-ninja}
failures=0
case_name=
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }

machine=
cleanup() { [ -z "$machine" ] || rm -rf "$machine"; }
trap cleanup EXIT

# A fresh stand-in machine in $machine with the given packages installed.
make_machine() {
  cleanup
  machine=$(mktemp -d)
  mkdir -p "$machine/bin" "$machine/root/usr/sbin"
  printf '%s\n' "$@" >"$machine/installed"
  : >"$machine/calls"
  echo running >"$machine/nginx.state"
  for tool in systemctl service invoke-rc.d deb-systemd-invoke update-rc.d; do
    printf '#!/bin/sh\necho "%s $*" >>"$MACHINE/calls"\n' "$tool" >"$machine/bin/$tool"
  done
  cat >"$machine/bin/dpkg-query" <<'STAND_IN'
#!/bin/sh
package=$(eval echo \${$#})
grep -qx "$package" "$MACHINE/installed" || exit 1
echo "install ok installed"
STAND_IN
  # A server package's postinst: invoke-rc.d asks policy-rc.d, and 101 forbids the start.
  cat >"$machine/bin/apt-get" <<'STAND_IN'
#!/bin/sh
echo "apt-get $*" >>"$MACHINE/apt"
[ "$1" = install ] || [ "$2" = install ] || [ "$3" = install ] || [ "$4" = install ] || exit 0
policy=$ORVANTO_DEPS_ROOT/usr/sbin/policy-rc.d
for package in "$@"; do
  case $package in
    nginx-light) service=nginx ;;
    tinyproxy) service=tinyproxy ;;
    *) continue ;;
  esac
  answer=none
  if [ -x "$policy" ]; then "$policy" "$service" start; answer=$?; fi
  echo "policy $service $answer" >>"$MACHINE/policy"
  [ "$answer" = 101 ] || service "$service" start
done
exit "${APT_EXIT:-0}"
STAND_IN
  printf '#!/bin/sh\necho 20.0.0\n' >"$machine/bin/node"
  printf '#!/bin/sh\necho 9.0.0\n' >"$machine/bin/npm"
  chmod +x "$machine/bin/"*
}

run_script() {
  env PATH="$machine/bin:$PATH" MACHINE="$machine" ORVANTO_DEPS_ROOT="$machine/root" \
    bash "$script" "$@" >"$machine/out" 2>&1
}

recorded() { cat "$machine/$1" 2>/dev/null; }

expect_services_untouched() {
  [ -z "$(recorded calls)" ] || fail "services were called: $(recorded calls | tr '\n' ';')"
  [ "$(cat "$machine/nginx.state")" = running ] || fail "nginx no longer runs"
}

all_test_packages=$(bash "$script" list test)
all_but() { grep -vx "$1" <<<"$all_test_packages"; }
policy_of() { echo "$machine/root/usr/sbin/policy-rc.d"; }

case_name="a server package is installed beside a running nginx"
make_machine $(all_but tinyproxy)
run_script test || fail "the script failed: $(recorded out)"
grep -q "install .*tinyproxy" "$machine/apt" || fail "tinyproxy was not installed: $(recorded apt)"
grep -q "install .*nginx" "$machine/apt" && fail "installed packages were asked for again"
[ "$(recorded policy)" = "policy tinyproxy 101" ] || fail "the start of tinyproxy was not forbidden: $(recorded policy)"
expect_services_untouched
[ -e "$(policy_of)" ] && fail "the policy was left in place"

case_name="nothing is missing"
make_machine $all_test_packages
run_script test || fail "the script failed: $(recorded out)"
[ -z "$(recorded apt)" ] || fail "apt-get was called: $(recorded apt)"
expect_services_untouched
[ -e "$(policy_of)" ] && fail "a policy was made with nothing to install"

case_name="the machine has a policy of its own"
make_machine $(all_but tinyproxy)
printf '#!/bin/sh\n# the administrator'"'"'s\nexit 0\n' >"$(policy_of)"
chmod 750 "$(policy_of)"
before=$(stat -c '%a %s %Y' "$(policy_of)"; md5sum <"$(policy_of)")
run_script test || fail "the script failed: $(recorded out)"
after=$(stat -c '%a %s %Y' "$(policy_of)" 2>/dev/null; md5sum <"$(policy_of)" 2>/dev/null)
[ "$before" = "$after" ] || fail "the machine's policy was changed"
[ "$(recorded policy)" = "policy tinyproxy 0" ] || fail "the machine's policy did not decide: $(recorded policy)"
grep -q "policy-rc.d" "$machine/out" || fail "the script does not say that the machine's policy decides"
# Its policy allowed the new service to start: that start is the machine's own doing.
[ "$(recorded calls)" = "service tinyproxy start" ] || fail "services were called: $(recorded calls | tr '\n' ';')"

case_name="a policy left behind by a killed run"
make_machine $(all_but tinyproxy)
printf '#!/bin/sh\n# Orvanto install-deps.sh: no service starts during its apt-get call\nexit 101\n' >"$(policy_of)"
chmod 755 "$(policy_of)"
run_script test || fail "the script failed: $(recorded out)"
[ "$(recorded policy)" = "policy tinyproxy 101" ] || fail "the start was not forbidden: $(recorded policy)"
[ -e "$(policy_of)" ] && fail "the leftover policy is still there"
expect_services_untouched

case_name="apt-get fails"
make_machine $(all_but tinyproxy)
APT_EXIT=100 run_script test && fail "the script succeeded"
[ -e "$(policy_of)" ] && fail "the policy was left in place"
expect_services_untouched

case_name="the run command asks for the run list only"
make_machine
run_script run || fail "the script failed: $(recorded out)"
asked=$(grep " install " "$machine/apt" | tr ' ' '\n' | grep -v '^-' | grep -vx 'apt-get\|install\|DPkg::Lock::Timeout=600' | sort)
# Node.js is there already (a stand-in): the rest of the run list, and nothing else.
[ "$asked" = "$(bash "$script" list run | grep -vx 'nodejs\|npm' | sort)" ] || fail "asked for: $(tr '\n' ' ' <<<"$asked")"
expect_services_untouched

# Every package of the run list is a build tool, ffmpeg (run, not linked), Node.js for the page,
# or a -dev package whose headers the program's own objects include, as recorded by ninja: a
# package of the tests put on the run list fails here.
case_name="the run list holds what the program is built with"
build_tools="build-essential cmake pkg-config ninja-build ffmpeg nodejs npm"
if [ ! -f "$build_dir/build.ninja" ] || [ ! -x "$build_dir/src/app/orvanto" ] || [ ! -x "$build_dir/src/app/orvanto-server" ]; then
  echo "skipped [$case_name]: no program built with ninja in $build_dir"
else
  objects=$("$ninja" -C "$build_dir" -t inputs src/app/orvanto src/app/orvanto-server | grep '\.o$')
  headers=$("$ninja" -C "$build_dir" -t deps $objects | awk '$1 ~ /^\// {print $1}' | sort -u)
  compiled_with=$(xargs dpkg -S <<<"$headers" 2>/dev/null | cut -d: -f1 | tr ',' '\n' | sed 's/^ *//' | sort -u)
  [ -n "$compiled_with" ] || fail "no package found for the program's headers"
  for package in $(bash "$script" list run); do
    grep -qwx "$package" <<<"${build_tools// /$'\n'}" && continue
    grep -qx "$package" <<<"$compiled_with" && continue
    # A package that only stands for the version of the day (libboost-dev for libboost1.74-dev).
    apt-cache depends --important "$package" 2>/dev/null | awk '$1 == "Depends:" {print $2}' |
      grep -qxF -f - <(printf '%s\n' "$compiled_with") ||
      fail "$package is on the run list but neither a build tool nor a library the program is built with"
  done
fi

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "install-deps test passed"
