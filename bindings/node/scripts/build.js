#!/usr/bin/env node
'use strict';
// Builds the addon with node-gyp against an installed libclog and the local
// Node headers, so that nothing is downloaded. `npm install` runs it.
//
// The library is found, in this order: CLOG_INCLUDE_DIR and CLOG_LIB_DIR
// (both); a prefix named by CLOG_PREFIX (`CLOG_PREFIX=DIR npm install ...`;
// npm's own --clog-prefix=DIR still works, with npm's warning); pkg-config's
// `clog` (for a build tree, PKG_CONFIG_PATH=BUILD/lib/pkgconfig). The addon keeps a run path to the library's folder
// unless that is a system one. CLOG_NODE_BUILD_DIR builds in another folder
// than the package's own (the project's tests build in their build tree).

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const pkgDir = path.resolve(__dirname, '..');

function fail(message) {
  console.error(`clog: ${message}`);
  process.exit(1);
}

function hasLibrary(dir) {
  return fs.existsSync(path.join(dir, 'libclog.so'));
}

function libDirUnder(prefix) {
  const candidates = ['lib', 'lib64'].map((d) => path.join(prefix, d));
  const lib = path.join(prefix, 'lib');
  if (fs.existsSync(lib)) {
    for (const d of fs.readdirSync(lib)) candidates.push(path.join(lib, d)); // multiarch folders
  }
  return candidates.find(hasLibrary);
}

function pkgConfig(...args) {
  return execFileSync('pkg-config', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

function findLibrary() {
  const env = process.env;
  if (env.CLOG_INCLUDE_DIR || env.CLOG_LIB_DIR) {
    if (!env.CLOG_INCLUDE_DIR || !env.CLOG_LIB_DIR) fail('set both CLOG_INCLUDE_DIR and CLOG_LIB_DIR');
    return { include: env.CLOG_INCLUDE_DIR, lib: env.CLOG_LIB_DIR, from: 'CLOG_INCLUDE_DIR/CLOG_LIB_DIR' };
  }
  const prefix = env.CLOG_PREFIX || env.npm_config_clog_prefix;
  if (prefix) {
    const lib = libDirUnder(path.resolve(prefix));
    if (!lib) fail(`no libclog.so under ${prefix}/lib*`);
    return { include: path.join(path.resolve(prefix), 'include'), lib, from: `prefix ${prefix}` };
  }
  try {
    return { include: pkgConfig('--variable=includedir', 'clog'), lib: pkgConfig('--variable=libdir', 'clog'),
             from: 'pkg-config' };
  } catch {
    fail('libclog not found: install it (pkg-config must know `clog`), or name its prefix with ' +
         '`CLOG_PREFIX=DIR npm install ...`');
  }
  return undefined;
}

// The Node headers installed beside this node (Debian's libnode-dev and the
// NodeSource packages put them in <prefix>/include/node), when they are of
// this very version; otherwise node-gyp fetches its own.
function localNodeDir() {
  if (process.env.npm_config_nodedir) return process.env.npm_config_nodedir;
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  try {
    const h = fs.readFileSync(path.join(prefix, 'include', 'node', 'node_version.h'), 'utf8');
    const part = (name) => h.match(new RegExp(`#define NODE_${name}_VERSION (\\d+)`))[1];
    if (`v${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}` === process.version) return prefix;
  } catch {
    // no headers there
  }
  console.error(`clog: no headers of node ${process.version} under ${prefix}/include/node; node-gyp will fetch them`);
  return undefined;
}

// npm names the node-gyp it ships in npm_config_node_gyp; outside npm, the
// one inside the npm installed beside this node, else the one on PATH.
function nodeGyp() {
  const shipped = path.resolve(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm',
                               'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
  for (const script of [process.env.npm_config_node_gyp, shipped]) {
    if (script && fs.existsSync(script)) return [process.execPath, script];
  }
  return ['node-gyp'];
}

function isSystemDir(dir) {
  return /^\/(usr\/)?lib(64|32)?(\/[^/]+-linux-gnu[^/]*)?\/?$/.test(dir);
}

function buildDir() {
  const out = process.env.CLOG_NODE_BUILD_DIR;
  if (!out || path.resolve(out) === pkgDir) return pkgDir;
  fs.mkdirSync(out, { recursive: true });
  fs.copyFileSync(path.join(pkgDir, 'binding.gyp'), path.join(out, 'binding.gyp'));
  fs.cpSync(path.join(pkgDir, 'src'), path.join(out, 'src'), { recursive: true });
  return path.resolve(out);
}

function resolveNapi() {
  try {
    return path.dirname(require.resolve('node-addon-api/package.json', { paths: [pkgDir] }));
  } catch {
    return undefined;
  }
}

// node-addon-api, the one dependency the build needs. npm installs a folder
// outside the installing project (`npm install ../clog/bindings/node`) as a
// link without its dependencies: in a source tree the lock file's then come
// from `npm ci` here, the production ones only, npm's cache first.
function napiDir() {
  const found = resolveNapi();
  if (found) return found;
  const npm = process.env.npm_execpath;
  if (!fs.existsSync(path.join(pkgDir, 'package-lock.json')) || !npm) {
    fail('node-addon-api is missing: run `npm ci` (or `npm install`) in the package first');
  }
  console.error('clog: node-addon-api is missing: installing it from the lock file (npm ci --omit=dev)');
  const r = spawnSync(process.execPath, [npm, 'ci', '--omit=dev', '--ignore-scripts', '--prefer-offline',
                                         '--no-audit', '--no-fund'], { cwd: pkgDir, stdio: 'inherit' });
  const again = r.status === 0 ? resolveNapi() : undefined;
  if (!again) fail('node-addon-api is missing and `npm ci --omit=dev` in the package did not bring it');
  return again;
}

function main() {
  const lib = findLibrary();
  if (!fs.existsSync(path.join(lib.include, 'clog.h'))) fail(`no clog.h in ${lib.include} (${lib.from})`);
  if (!hasLibrary(lib.lib)) fail(`no libclog.so in ${lib.lib} (${lib.from})`);
  const napi = napiDir();
  const cwd = buildDir();
  const nodedir = localNodeDir();
  const [cmd, ...pre] = nodeGyp();
  const args = [...pre, 'rebuild', ...(nodedir ? [`--nodedir=${nodedir}`] : []), '--',
                `-Dclog_include_dir=${path.resolve(lib.include)}`,
                `-Dclog_lib_dir=${path.resolve(lib.lib)}`,
                `-Dclog_rpath=${isSystemDir(path.resolve(lib.lib)) ? '' : path.resolve(lib.lib)}`,
                `-Dnapi_include_dir=${napi}`];
  const r = spawnSync(cmd, args, { cwd, stdio: 'inherit' });
  if (r.error) fail(`cannot run node-gyp: ${r.error.message}`);
  if (r.status !== 0) process.exit(r.status || 1);
}

main();
