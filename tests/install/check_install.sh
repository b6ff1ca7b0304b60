#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds a program against it
# twice: through pkg-config and through find_package(clog).
set -euo pipefail
build=$1 src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/ringmake include/clog.h include/clog.hpp lib/pkgconfig/clog.pc lib/cmake/clog/clogConfig.cmake; do
  [ -e "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
ls "$prefix"/lib/libclog.so.1 >/dev/null

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cc -o "$work/pc" "$src/consumer.c" $(pkg-config --cflags --libs clog) -Wl,-rpath,"$prefix/lib"
"$work/pc" "$work/pc.log"

cmake -S "$src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/consumer" "$work/cm.log"
