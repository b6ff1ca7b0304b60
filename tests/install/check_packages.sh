#!/usr/bin/env bash
# Builds the Debian packages from a build tree with CPack, unpacks them into a
# scratch root, runs the commands from there with a clean environment (their
# run path finds the library in the same root), builds a program against the
# unpacked development files, and has lintian check the packages.
#
#   check_packages.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")" && pwd)
out=$build/packages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }
clean() { env -i PATH=/usr/bin:/bin "$@"; }
for tool in cpack dpkg-deb dpkg-shlibdeps file lintian; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (apt-get install cmake dpkg-dev file lintian)"
done

rm -rf "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 4 ] || fail "expected 4 packages, got: ${debs[*]}"
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
tools=$(ls "$out"/clog-tools_*.deb)
dpkg-deb -f "$tools" Depends | grep -q 'libclog[0-9]' || fail "clog-tools does not depend on the library package"

root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done

lib=$(realpath "$(find "$root" -name 'libclog.so.1')")
for bin in "$root"/usr/bin/*; do
  cmd=$(basename "$bin") status=0
  trace=$(clean LD_TRACE_LOADED_OBJECTS=1 "$bin" | grep 'libclog\.so\.1 =>' || true)
  loaded=$(echo "$trace" | awk '{ print $3 }')
  [ -e "$loaded" ] && [ "$(realpath "$loaded")" = "$lib" ] ||
    fail "$cmd does not load the unpacked library: ${trace:-no libclog.so.1}"
  text=$(clean "$bin" -h 2>&1 </dev/null) || status=$?
  { [ "$status" -le 1 ] && [[ $text == *"Usage: $cmd"* ]]; } || fail "$cmd -h: status $status: $text"
  zcat "$root/usr/share/man/man1/$cmd.1.gz" | grep -q '^\.TH' || fail "$cmd has no man page"
done
# The packaged units start the packaged commands.
unit=$(find "$root" -name ringsyslogd.service)
grep -q '^ExecStart=/usr/bin/ringsyslogd ' "$unit" || fail "ringsyslogd.service: $(grep '^ExecStart=' "$unit")"
log=$work/pkg.log
clean "$root/usr/bin/ringmake" -n 4 -s 40 "$log" >/dev/null || fail ringmake
clean "$root/usr/bin/ringlog" --no-time "$log" "packaged line" || fail ringlog
[ "$(clean "$root/usr/bin/ringcat" "$log")" = "packaged line" ] || fail "ringcat did not read the line back"

pydir=$(dirname "$(find "$root" -path '*/clog/__init__.py')")
clean PYTHONPATH="$(dirname "$pydir")" LD_LIBRARY_PATH="$(dirname "$lib")" python3 -c '
import clog, sys
with clog.Log.open(sys.argv[1], writable=False) as log:
    assert log.read(log.newest) == "packaged line"
' "$log" || fail "the unpacked Python package did not read the line back"

pcdir=$(dirname "$(find "$root" -name clog.pc)")
pc() { clean PKG_CONFIG_PATH="$pcdir" pkg-config "$@"; }
cc -o "$work/consumer" "$src/consumer.c" $(pc --cflags --libs clog)
clean LD_LIBRARY_PATH="$(pc --variable=libdir clog)" "$work/consumer" "$work/consumer.log" >/dev/null ||
  fail "consumer built against the unpacked libclog-dev"

# Run as root, lintian says so once; the verdict is its exit status, which
# only error tags about the packages make fail.
status=0
lintian --fail-on error "${debs[@]}" >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian reports errors"
# The install line of docs/INSTALL.md names exactly the packages cpack made.
# As root in CI it is run as a user would run it (from a folder whose build/
# holds the packages), the installed programs and the Python package are
# tried, and the remove line takes them away again.
doc=$src/../../docs/INSTALL.md
line=$(sed -n '/^sudo apt install /,/[^\\]$/p' "$doc" | tr -d '\\\n' | sed 's/  */ /g')
[ -n "$line" ] || fail "docs/INSTALL.md has no 'sudo apt install' line"
named=$(echo "$line" | tr ' ' '\n' | grep '\.deb$' | sed 's|^\./build/||' | sort)
made=$(for deb in "${debs[@]}"; do basename "$deb"; done | sort)
[ "$named" = "$made" ] || fail "the install line names $(echo $named), cpack made $(echo $made)"
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] && command -v apt >/dev/null; then
  remove=$(grep -o 'sudo apt remove [^`]*' "$doc" | head -1)
  [ -n "$remove" ] || fail "docs/INSTALL.md has no 'sudo apt remove' line"
  mkdir -p "$work/user" && ln -s "$out" "$work/user/build"
  (cd "$work/user" && DEBIAN_FRONTEND=noninteractive ${line#sudo } -y >"$work/apt.log" 2>&1) ||
    { cat "$work/apt.log"; fail "the install line of docs/INSTALL.md"; }
  installed_ok=1
  clean /usr/bin/ringmake -n 4 -s 40 "$work/apt.log.clog" >/dev/null || installed_ok=0
  clean python3 -c 'import clog; print(clog.Log.open("'"$work/apt.log.clog"'").newest)' >/dev/null || installed_ok=0
  DEBIAN_FRONTEND=noninteractive ${remove#sudo } -y >"$work/apt-remove.log" 2>&1 ||
    { cat "$work/apt-remove.log"; fail "the remove line of docs/INSTALL.md"; }
  [ "$installed_ok" -eq 1 ] || fail "ringmake or 'import clog' failed after the install line"
  echo "install line of docs/INSTALL.md: installed, used and removed"
fi
echo "packages ok"
