'use strict';
// index.d.ts checked by the TypeScript compiler: against
// support/types-check.ts on its own, and as an app uses it, with Node's
// declarations, against support/consumer-check.ts. Also what the package
// exports and ships. The compiler and Node's declarations are the kit's
// devDependencies, which `npm test` installs first (npm ci).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const kit = path.join(__dirname, '..');
const notInstalled = (what) => `${what} is not installed beside the kit: run npm test, whose npm ci installs it`;

// A devDependency of the kit, as installed in its node_modules; null when absent.
function devDependency(file) {
  try {
    return require.resolve(file, { paths: [kit] });
  } catch {
    return null;
  }
}
const tscPath = devDependency('typescript/bin/tsc');
const noTsc = tscPath ? false : notInstalled('typescript');
const tsc = (args, options) => spawnSync(process.execPath, [tscPath, ...args], { encoding: 'utf8', ...options });
const typesPackage = devDependency('@types/node/package.json');
const types = typesPackage && path.dirname(typesPackage);

// A folder holding an app's node_modules: the kit under its package name,
// and Node's declarations when given.
function appFolder(t, types) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'drag-monitor-app-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  fs.mkdirSync(path.join(folder, 'node_modules', '@types'), { recursive: true });
  fs.symlinkSync(kit, path.join(folder, 'node_modules', 'drag-monitor-client'));
  if (types) fs.symlinkSync(types, path.join(folder, 'node_modules', '@types', 'node'));
  return folder;
}

test('the TypeScript declarations type-check, and their misuses do not', { skip: noTsc }, () => {
  const result = tsc(['--noEmit', '-p', kit]);
  assert.equal(result.stdout + result.stderr, '');
  assert.equal(result.status, 0);
});

test('an app type-checks with events.once, events.on, the EventEmitter methods and an AbortSignal', {
  skip: noTsc || (types ? false : notInstalled('@types/node')),
}, (t) => {
  const folder = appFolder(t, types);
  fs.copyFileSync(path.join(kit, 'support', 'consumer-check.ts'), path.join(folder, 'consumer.ts'));
  const result = tsc(['--noEmit', '--strict', '--target', 'es2022', '--lib', 'es2022',
    '--module', 'node16', '--moduleResolution', 'node16', '--types', 'node', 'consumer.ts'],
  { cwd: folder });
  assert.equal(result.stdout + result.stderr, '');
  assert.equal(result.status, 0);
});

test('the module exports what index.d.ts declares, through its exports map only', (t) => {
  assert.deepEqual(Object.keys(require('..')).sort(), ['DragMonitorError', 'NotAuthorizedError', 'createLineSplitter', 'hasFiles', 'hasLinks', 'hasText', 'parseEvent',
    'sessionNotice', 'startDragMonitor']);
  const folder = appFolder(t, null);
  const resolve = (specifier) => spawnSync(process.execPath, ['-e', `console.log(require.resolve(${JSON.stringify(specifier)}))`],
    { cwd: folder, encoding: 'utf8' });
  assert.equal(fs.realpathSync(resolve('drag-monitor-client').stdout.trim()), path.join(kit, 'drag-monitor.js'));
  assert.match(resolve('drag-monitor-client/support/helpers.js').stderr, /ERR_PACKAGE_PATH_NOT_EXPORTED/);
});

test('the package ships the licence', async (t) => {
  assert.equal(fs.readFileSync(path.join(kit, 'LICENSE'), 'utf8'),
    fs.readFileSync(path.join(kit, '..', '..', 'LICENSE'), 'utf8'), 'the same licence as the repository');
  const npm = spawnSync('npm', ['--version'], { encoding: 'utf8' });
  await t.test('in the tarball', { skip: npm.error ? 'npm is not installed' : false }, () => {
    const packed = spawnSync('npm', ['pack', '--dry-run', '--json'], { cwd: kit, encoding: 'utf8' });
    assert.equal(packed.status, 0, packed.stderr);
    const files = JSON.parse(packed.stdout)[0].files.map((file) => file.path).sort();
    assert.deepEqual(files, ['LICENSE', 'README.md', 'drag-monitor.js', 'index.d.ts', 'package.json']);
  });
});
