'use strict';
// Every JavaScript and TypeScript snippet of this kit's README and of the
// repository's, run as pasted in a new project: `/path/to/drag-monitor` is
// the repository (its build/drag-monitor the monitor the tests run), the kit
// is installed under its package name, the TypeScript one is compiled with
// --strict and verbatimModuleSyntax in a "type": "module" project, and
// Electron's main process gets a stand-in for the electron module that
// prints what the window is sent. Each runs on a private Xvfb display
// while drags are made, until it has printed something: it must write
// nothing on standard error, and exit 0 if it ends by itself.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile, spawnSync } = require('node:child_process');
const { promisify } = require('node:util');
const { builtPrograms } = require('../support/helpers.js');
const { startXvfb, lineCollector } = require('../support/xvfb.js');

const kit = path.join(__dirname, '..');
const repository = path.join(kit, '..', '..');
const { monitorPath, sourcePath, skip } = builtPrograms();

// The fenced blocks of a Markdown file with their language.
function snippets(file) {
  const text = fs.readFileSync(file, 'utf8');
  return [...text.matchAll(/^```(\w+)\n([\s\S]*?)^```$/gm)].map(([, language, code]) => ({ language, code }));
}

const electronStandIn = `'use strict';
const { EventEmitter } = require('node:events');
const app = Object.assign(new EventEmitter(), { isPackaged: false, whenReady: () => Promise.resolve() });
class BrowserWindow {
  constructor() {
    this.webContents = { send: (channel, payload) => console.log(channel, JSON.stringify(payload)) };
  }
}
module.exports = { app, BrowserWindow };
`;

// A new project holding the snippet; returns the command that runs it.
function project(t, { language, code }) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'drag-monitor-snippet-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const pasted = code.replaceAll('/path/to/drag-monitor/build/drag-monitor', monitorPath)
    .replaceAll('/path/to/drag-monitor', repository);
  const modules = path.join(folder, 'node_modules');
  fs.mkdirSync(path.join(modules, '@types'), { recursive: true });
  fs.symlinkSync(kit, path.join(modules, 'drag-monitor-client'));
  for (const place of ['libexec', 'vendor']) {
    fs.mkdirSync(path.join(folder, place));
    fs.symlinkSync(monitorPath, path.join(folder, place, 'drag-monitor'));
  }
  if (pasted.includes("require('electron')")) {
    fs.mkdirSync(path.join(modules, 'electron'));
    fs.writeFileSync(path.join(modules, 'electron', 'index.js'), electronStandIn);
  }
  const module = language === 'ts' || /^import /m.test(pasted);
  fs.writeFileSync(path.join(folder, 'package.json'),
    JSON.stringify({ name: 'app', version: '1.0.0', private: true, type: module ? 'module' : 'commonjs' }));
  if (language !== 'ts') {
    fs.writeFileSync(path.join(folder, 'app.js'), pasted);
    return { folder, argv: [process.execPath, 'app.js'] };
  }
  fs.symlinkSync(path.join(kit, 'node_modules', '@types', 'node'), path.join(modules, '@types', 'node'));
  fs.writeFileSync(path.join(folder, 'app.ts'), pasted);
  const tsc = spawnSync(process.execPath, [path.join(kit, 'node_modules', 'typescript', 'bin', 'tsc'),
    '--strict', '--verbatimModuleSyntax', '--target', 'es2022', '--module', 'nodenext',
    '--moduleResolution', 'nodenext', '--types', 'node', 'app.ts'], { cwd: folder, encoding: 'utf8' });
  assert.equal(tsc.stdout + tsc.stderr, '', 'tsc');
  assert.equal(tsc.status, 0);
  return { folder, argv: [process.execPath, 'app.js'] };
}

const cases = [path.join(repository, 'README.md'), path.join(kit, 'README.md')].flatMap((file) =>
  snippets(file).filter(({ language }) => language === 'js' || language === 'ts')
    .map((snippet, index) => ({ ...snippet, name: `${path.relative(repository, file)} ${snippet.language} #${index + 1}` })));

test('the READMEs have JavaScript and TypeScript snippets', () => {
  assert.ok(cases.some(({ language }) => language === 'ts'));
  assert.ok(cases.filter(({ language }) => language === 'js').length >= 5, cases.map(({ name }) => name).join(', '));
});

test('every snippet runs as pasted, and sees a drag', { skip, timeout: 240000 }, async (t) => {
  const display = await startXvfb(t);
  const env = { ...process.env, DISPLAY: display };
  delete env.WAYLAND_DISPLAY;
  delete env.XDG_SESSION_TYPE;
  const xdotool = (...args) => promisify(execFile)('xdotool', args, { env });
  const source = spawn(sourcePath, ['--types', 'text/uri-list,text/plain'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  t.after(() => source.kill());
  const sourceLines = lineCollector(source.stdout, 'the drag source');
  await sourceLines.waitFor((line) => line === 'ready');
  async function drag() {
    await xdotool('mousemove', '200', '200', 'mousedown', '1');
    await new Promise((resolve) => setTimeout(resolve, 200));
    const owned = sourceLines.lines.length;
    source.stdin.write('own\n');
    await sourceLines.waitFor((line) => line.startsWith('owned '), { from: owned });
    await new Promise((resolve) => setTimeout(resolve, 300));
    await xdotool('mousemove', '300', '300', 'mouseup', '1');
  }

  for (const snippet of cases) {
    await t.test(snippet.name, async (t) => {
      const { folder, argv } = project(t, snippet);
      const child = spawn(argv[0], argv.slice(1), { cwd: folder, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
      let output = '';
      let errors = '';
      child.stdout.on('data', (chunk) => { output += chunk; });
      child.stderr.on('data', (chunk) => { errors += chunk; });
      const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
      let ended = null;
      exited.then((result) => { ended = result; });
      const deadline = Date.now() + 30000;
      while (ended === null && output === '' && errors === '' && Date.now() < deadline) await drag();
      if (ended === null) process.kill(-child.pid, 'SIGTERM');
      const { code, signal } = await exited;
      assert.equal(errors, '', `standard error of:\n${snippet.code}`);
      assert.notEqual(output, '', `printed nothing:\n${snippet.code}`);
      if (ended !== null && signal === null) assert.equal(code, 0, `exit status of:\n${snippet.code}`);
    });
  }
});
