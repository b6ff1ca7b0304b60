#!/usr/bin/env bash
# `npm install FOLDER` of the Node package as a user of a fresh source tree
# runs it: from a project of their own, with the library found through the
# build tree's pkg-config files. npm links such a folder without installing
# its dependencies; the package's install script brings them from its lock
# file. Offline: the lock file's packages come from npm's cache, and the
# test is skipped (status 77) when they are not there.
#
#   check_npm_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
quiet=(--no-audit --no-fund)

# The package as a fresh clone has it: nothing installed, nothing built.
pkg=$work/clog/bindings/node
mkdir -p "$pkg"
tar -C "$src/bindings/node" --exclude=./node_modules --exclude=./build -cf - . | tar -C "$pkg" -xf -
[ ! -e "$pkg/node_modules" ] || fail "node_modules copied"
if ! (cd "$pkg" && npm ci --offline --omit=dev --ignore-scripts "${quiet[@]}") >"$work/cache.log" 2>&1; then
  echo "SKIP: the lock file's packages are not in npm's cache (run npm ci in bindings/node once)"
  exit 77
fi
rm -rf "$pkg/node_modules"

mkdir "$work/app"
(cd "$work/app" && PKG_CONFIG_PATH="$build/lib/pkgconfig" npm install --offline "${quiet[@]}" "$pkg") \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "npm install $pkg"; }

(cd "$work/app" && node -e '
const { Log } = require("clog");
const log = Log.create(process.argv[1], 4, 40);
log.append("through npm install");
const got = [...log].map((l) => l.text);
if (JSON.stringify(got) !== JSON.stringify(["through npm install"])) throw new Error(`read back ${got}`);
' "$work/app/npm.log") || fail "the installed package did not work"
echo "npm install ok"
