#!/usr/bin/env bash
# Builds programs against the build tree through its pkg-config files, then
# installs the build into a scratch prefix as a user would, runs every
# installed command from there with a clean environment, checks that the
# systemd units start the prefix's commands (also when installed through
# DESTDIR), builds programs against the library through pkg-config alone and
# through find_package(clog), then moves the prefix, runs the commands again,
# and uninstalls it with the install manifest.
#
#   check_install.sh BUILD_DIR BINDIR LIBDIR INCLUDEDIR MANDIR
set -euo pipefail
build=$1 bindir=$2 libdir=$3 includedir=$4 mandir=$5
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
prefix=$work/prefix

# Installing rewrites the build's install_manifest.txt; a user's own install
# must keep its manifest, so it is put back afterwards.
manifest=$build/install_manifest.txt
[ -e "$manifest" ] && cp -p "$manifest" "$work/manifest.saved"
restore() {
  if [ -e "$work/manifest.saved" ]; then cp -p "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT

fail() { echo "FAIL: $*"; exit 1; }
clean() { env -i PATH=/usr/bin:/bin "$@"; }

# Against the build tree, as docs/INSTALL.md says: PKG_CONFIG_PATH=BUILD/lib/pkgconfig
# gives the headers in the sources and the build's library, which the program
# loads through the run path the flags give, with no LD_LIBRARY_PATH.
bpc() { clean PKG_CONFIG_PATH="$build/lib/pkgconfig" pkg-config "$@"; }
built=$(realpath "$build/lib/libclog.so.1")
buildtree() {
  local exe=$1 trace
  trace=$(clean LD_TRACE_LOADED_OBJECTS=1 "$exe" | grep 'libclog\.so\.1 =>' || true)
  [ "$(realpath "$(echo "$trace" | awk '{ print $3 }')" 2>/dev/null)" = "$built" ] ||
    fail "$(basename "$exe") does not load the build tree's library: ${trace:-no libclog.so.1}"
  clean "$exe" "$exe.log" >/dev/null || fail "$(basename "$exe") against the build tree"
}
cc -o "$work/bt" "$src/consumer.c" $(bpc --cflags --libs clog) || fail "C consumer (build tree)"
buildtree "$work/bt"
c++ -std=c++17 -o "$work/btxx" "$src/consumer.cc" $(bpc --cflags --libs clog) || fail "C++ consumer (build tree)"
buildtree "$work/btxx"
if bpc --exists spdlog; then
  c++ -std=c++17 -o "$work/btspd" "$src/../../examples/spdlog.cc" $(bpc --cflags --libs clog-spdlog) ||
    fail "spdlog sink (build tree)"
  buildtree "$work/btspd"
fi

cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$manifest" "$work/manifest"

# The systemd units start the commands of the prefix they were installed to:
# every command they name is there. Installed through DESTDIR they name the
# prefix, not the staging folder.
units() {
  local root=$1 want=$2 stage=${3:-} unit named
  unit=$(find "$root" -name ringsyslogd.service)
  [ -n "$unit" ] || fail "no ringsyslogd.service under $root"
  for u in "$unit" "$(dirname "$unit")/ringship@.service"; do
    named=$(grep '^Exec' "$u" | grep -o '/[^ ]*/ring[a-z]*' | grep -v '^/var/' | sort -u)
    [ -n "$named" ] || fail "$(basename "$u") names no command"
    for cmd in $named; do
      [ "$(dirname "$cmd")" = "$want" ] || fail "$(basename "$u") starts $cmd, not one in $want"
      [ -x "$stage$cmd" ] || fail "$(basename "$u") names $cmd, which was not installed"
    done
  done
}
units "$prefix" "$prefix/$bindir"
DESTDIR=$work/dest cmake --install "$build" --prefix /opt/clog-check >/dev/null
units "$work/dest" "/opt/clog-check/$bindir" "$work/dest"
rm -rf "$work/dest"

for f in "$includedir/clog.h" "$includedir/clog.hpp" "$libdir/libclog.so" "$libdir/libclog.so.1" \
         "$libdir/pkgconfig/clog.pc" "$libdir/cmake/clog/clogConfig.cmake" \
         "$includedir/clog_spdlog.hpp" "$libdir/pkgconfig/clog-spdlog.pc"; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done

# Every installed command loads the installed library, from a clean
# environment, prints its usage and has a man page.
commands=$(ls "$prefix/$bindir")
[ -n "$commands" ] || fail "no command installed"
lib=$(realpath "$prefix/$libdir/libclog.so.1")
for cmd in $commands; do
  bin=$prefix/$bindir/$cmd
  trace=$(clean LD_TRACE_LOADED_OBJECTS=1 "$bin" | grep 'libclog\.so\.1 =>' || true)
  loaded=$(echo "$trace" | awk '{ print $3 }')
  [ -e "$loaded" ] && [ "$(realpath "$loaded")" = "$lib" ] ||
    fail "$cmd does not load the installed library: ${trace:-no libclog.so.1}"
  status=0
  out=$(clean "$bin" -h 2>&1 </dev/null) || status=$?
  { [ "$status" -le 1 ] && [[ $out == *"Usage: $cmd"* ]]; } || fail "$cmd -h: status $status: $out"
  [ -e "$prefix/$mandir/man1/$cmd.1" ] || fail "$cmd has no man page"
done

# A log made, appended to and read back by the installed commands.
roundtrip() {
  local bin=$1 log=$2 out
  clean "$bin/ringmake" -n 4 -s 40 "$log" >/dev/null || fail "ringmake in $bin"
  clean "$bin/ringlog" --no-time "$log" "installed line" || fail "ringlog in $bin"
  out=$(clean "$bin/ringcat" "$log") || fail "ringcat in $bin"
  [ "$out" = "installed line" ] || fail "ringcat in $bin printed '$out'"
}
roundtrip "$prefix/$bindir" "$work/tools.log"

# pkg-config alone gives the flags; the library is found at run time the way
# a user of a private prefix finds it.
pc() { clean PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config "$@"; }
pclibdir=$(pc --variable=libdir clog)
cc -o "$work/pc" "$src/consumer.c" $(pc --cflags --libs clog)
clean LD_LIBRARY_PATH="$pclibdir" "$work/pc" "$work/pc.log" >/dev/null || fail "C consumer (pkg-config)"
c++ -std=c++17 -o "$work/pcxx" "$src/consumer.cc" $(pc --cflags --libs clog)
clean LD_LIBRARY_PATH="$pclibdir" "$work/pcxx" "$work/pcxx.log" || fail "C++ consumer (pkg-config)"
# The spdlog sink through its own module, which brings spdlog's flags.
if pc --exists spdlog; then
  c++ -std=c++17 -o "$work/pcspd" "$src/../../examples/spdlog.cc" $(pc --cflags --libs clog-spdlog)
  clean LD_LIBRARY_PATH="$pclibdir" "$work/pcspd" "$work/pcspd.log" >/dev/null || fail "spdlog sink (pkg-config)"
fi

cmake -S "$src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/consumer" "$work/cm.log" >/dev/null || fail "consumer (find_package)"

# The commands find the library relative to themselves, so a moved prefix
# still works.
mv "$prefix" "$work/moved"
roundtrip "$work/moved/$bindir" "$work/moved.log"
mv "$work/moved" "$prefix"

# Uninstalling with the manifest leaves no file behind.
xargs rm < "$work/manifest"
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || fail "left after uninstalling: $left"
echo "install ok:" $commands
