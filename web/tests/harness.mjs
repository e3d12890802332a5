// What the browser tests and the benchmark start: a static server for the
// web build and the test port, `praxload simulate` on a pseudo-terminal,
// the WebSocket bridge to it, and headless Chromium through puppeteer-core.
//
// PRAXLOAD_WEB_OUT: the folder scripts/build-web.sh wrote (default
// build-web/out); PRAXLOAD_TOOL: the native praxload (default
// build/tools/praxload); PRAXLOAD_CHROMIUM: the browser (default: chromium
// on PATH).
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { delimiter, dirname, extname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../..');
export const webOut = resolve(process.env.PRAXLOAD_WEB_OUT ?? join(root, 'build-web/out'));
export const tool = resolve(process.env.PRAXLOAD_TOOL ?? join(root, 'build/tools/praxload'));
const bridgeScript = join(root, 'web/bridge/serial_bridge.py');
const python = process.env.PRAXLOAD_PYTHON ?? '/usr/bin/python3';

function onPath(names) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of names) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  return null;
}

export function findChromium() {
  return process.env.PRAXLOAD_CHROMIUM ?? onPath(['chromium', 'chromium-browser', 'google-chrome']);
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.wasm': 'application/wasm',
  '.ts': 'text/plain',
};

// Serves the web build at / and the test support at /test/, on 127.0.0.1
// (a secure context, as Web Serial needs), with no special headers.
export async function startStaticServer() {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const file = path.startsWith('/test/') ? join(here, 'support', path.slice(6)) : join(webOut, path === '/' ? 'index.html' : path);
    try {
      const body = readFileSync(file);
      response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Starts a child whose first line on stdout is what it serves.
async function startServing(command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((done, fail) => {
    lines.once('line', done);
    child.once('exit', (code) => fail(new Error(`${command} ended (${code}) before serving: ${stderr}`)));
  });
  const rest = [];
  lines.on('line', (line) => rest.push(line));
  const exited = new Promise((done) => child.once('exit', done));
  return {
    first,
    child,
    output: () => ({ out: rest.join('\n'), err: stderr }),
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// `praxload simulate ARGS` with the flashed bytes written to a file.
export async function startSimulator(args = []) {
  const dir = mkdtempSync(join(tmpdir(), 'praxload-web-'));
  const flashedFile = join(dir, 'flashed.bin');
  const served = await startServing(tool, ['simulate', '--flashed-file', flashedFile, ...args]);
  let kept = null;
  const flashed = () => kept ?? new Uint8Array(readFileSync(flashedFile));
  return {
    path: served.first,
    output: served.output,
    flashed,
    // The device's side gone at once, as a pulled cable: the line hangs up.
    kill: (signal = 'SIGKILL') => served.child.kill(signal),
    // Ends the server; what it flashed stays readable.
    async stop() {
      await served.stop();
      try {
        kept = flashed();
      } catch {
        kept = new Uint8Array(0);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function startBridge(pty) {
  const served = await startServing(python, [bridgeScript, pty]);
  return { url: served.first, stop: () => served.stop(), output: served.output };
}

// A simulator and the bridge to it.
export async function startDevice(args = []) {
  const simulator = await startSimulator(args);
  const bridge = await startBridge(simulator.path);
  return {
    simulator,
    url: bridge.url,
    async stop() {
      await bridge.stop();
      await simulator.stop();
    },
  };
}

export async function launchBrowser() {
  const { default: puppeteer } = await import('puppeteer-core');
  const executablePath = findChromium();
  if (!executablePath) throw new Error('no chromium on PATH; set PRAXLOAD_CHROMIUM');
  const userDataDir = mkdtempSync(join(tmpdir(), 'praxload-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  // Chromium's sandbox refuses to run as root; elsewhere it stays on.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, headless: true, userDataDir, args });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(userDataDir, { recursive: true, force: true });
  };
  return browser;
}

// A service file: a header, then data areas made of segments of the given
// lengths (the last of length 0 ends it). Bytes stay below 0x80 so that an
// old (7E1) bootloader takes them whole.
export function serviceFile(lengths, header = 'web:[DL(4)]:0-1FFFF:1:V1:T:S:') {
  const parts = [];
  let seed = 7;
  for (const length of [...lengths, 0]) {
    const head = new Uint8Array(9);
    head[1] = (length >>> 24) & 0xff;
    head[2] = (length >>> 16) & 0xff;
    head[3] = (length >>> 8) & 0xff;
    head[4] = length & 0xff;
    parts.push(head);
    const chunks = length === 0 ? 1 : Math.ceil(length / 1024);
    const body = new Uint8Array(length + chunks);
    for (let i = 0; i < body.length; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      body[i] = (seed >>> 16) & 0x7f;
    }
    parts.push(body);
  }
  const headBytes = new TextEncoder().encode(header);
  const data = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    data.set(part, at);
    at += part.length;
  }
  const file = new Uint8Array(headBytes.length + data.length);
  file.set(headBytes);
  file.set(data, headBytes.length);
  return { file, data };
}

// Files for a test to pick, in folders of their own that go when the
// process ends.
const tempDirs = [];
process.once('exit', () => {
  for (const dir of tempDirs) rmSync(dir, { recursive: true, force: true });
});

export function writeTemp(name, bytes) {
  const dir = mkdtempSync(join(tmpdir(), 'praxload-file-'));
  tempDirs.push(dir);
  const path = join(dir, name);
  writeFileSync(path, bytes);
  return path;
}
