// The web build in headless Chromium: downloads through the test port and
// the bridge into `praxload simulate`, failures as their codes, cancel, the
// glue's own failures, and the flasher page.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, root, serviceFile, startDevice, startStaticServer, writeTemp } from './harness.mjs';

// The device's clock and the library's 20 times faster, as in the tool's tests.
const SCALE = 20;
const base64 = (bytes) => Buffer.from(bytes).toString('base64');
const screenshots = process.env.PRAXLOAD_WEB_SCREENSHOTS ?? join(root, 'build-web/screenshots');

let browser;
let server;
let page;

before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('pageerror', (error) => console.error('page error:', error.message));
  await page.goto(`${server.url}/test/runner.html`);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 10000 });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// Runs plan (see support/scenario.mjs) against a fresh simulator.
async function download(simulatorArgs, plan, file = serviceFile([2900, 1024, 1])) {
  const device = await startDevice(['--time-scale', String(plan.timeScale ?? SCALE), ...simulatorArgs]);
  try {
    const report = await page.evaluate((p) => window.pxTest.runDownload(window.pxTest.px, p),
      { timeScale: SCALE, ...plan, url: device.url, file: base64(file.file) });
    return { report, device, file };
  } finally {
    await device.stop();
  }
}

describe('downloads into praxload simulate', () => {
  const cases = [
    { name: 'new bootloader', args: [], old: false, opens: '9600,8,none,1 115200,8,none,1' },
    { name: 'old bootloader', args: ['--old-bootloader'], old: true, opens: '9600,7,even,1 115200,8,none,1' },
  ];
  for (const c of cases) {
    test(`${c.name}: probe, then two downloads byte for byte`, async () => {
      const simulator = await startDevice(['--time-scale', String(SCALE), ...c.args]);
      const file = serviceFile([2900, 1024, 1]);
      try {
        const report = await page.evaluate((p) => window.pxTest.runDownload(window.pxTest.px, p),
          { timeScale: SCALE, downloads: 2, url: simulator.url, file: base64(file.file) });
        assert.equal(report.heard, true);
        assert.equal(report.old, c.old);
        assert.deepEqual(report.results.map((r) => r.result), [0, 0], JSON.stringify(report.results));
        assert.equal(report.results[1].bytes, file.data.length);
        assert.deepEqual(report.phases.slice(0, 4), ['probe', 'handshake', 'erase', 'transfer']);
        assert.equal(report.bytesTotal, file.data.length);
        // Each download opened the port at the boot setting, then at the
        // download rate.
        const opens = report.opens.map((o) => `${o.baudRate},${o.dataBits},${o.parity},${o.stopBits}`).join(' ');
        assert.equal(opens.split(c.opens).length - 1, 2, opens);
      } finally {
        await simulator.stop();
      }
      const served = simulator.simulator.output().out;
      assert.equal((served.match(/complete/g) ?? []).length, 2, served);
      assert.deepEqual(simulator.simulator.flashed(), file.data);
    });
  }
});

test('a file edited and saved while a download waits on the line leaves the download intact', async () => {
  const { report, device, file } = await download([], { probe: false, at: { phase: 'transfer', bytes: 1, action: 'edit' } });
  assert.equal(report.edited, 'edited meanwhile');
  assert.equal(report.results[0].result, 0, JSON.stringify(report.results));
  assert.deepEqual(device.simulator.flashed(), file.data);
});

describe('failures end with their codes', () => {
  const cases = [
    { name: 'a packet refused ten times', args: ['--fault', 'nak-forever:3'], result: 5 },
    { name: 'a device that goes silent', args: ['--fault', 'silent-after:2'], result: 7 },
    { name: 'a device that never answers the download command', args: ['--fault', 'silent-handshake'], result: 2 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { report } = await download(c.args, { probe: false });
      assert.equal(report.results[0].result, c.result, JSON.stringify(report.results));
      assert.equal(report.results[0].name, 'PraxLoadError');
    });
  }

  test('a silent line: probe resolves false', async () => {
    const { report } = await download(['--no-program-ms', '0'], { downloads: 0 });
    assert.equal(report.heard, false);
  });
});

describe('cancel', () => {
  // Real time on the library's side, so that a pending read would wait its
  // full 2 s: the result must come within half a second of the cancel.
  const cases = [
    { name: 'in the erase', args: ['--fault', 'silent-erase'], at: { phase: 'erase', delayMs: 300 } },
    { name: 'in the transfer, while a packet waits for its answer', args: ['--fault', 'silent-after:3'],
      at: { phase: 'transfer', bytes: 1, delayMs: 300 } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { report } = await download(c.args, { probe: false, timeScale: 1, at: { ...c.at, action: 'cancel' } });
      assert.equal(report.results[0].result, 9, JSON.stringify(report.results));
      assert.ok(report.endedAt - report.actedAt < 500, `${report.endedAt - report.actedAt} ms`);
    });
  }
});

test('a cancelled probe rejects at once and leaves the port to the next call', async () => {
  const device = await startDevice(['--time-scale', String(SCALE), '--no-program-ms', '0']);
  try {
    const results = await page.evaluate(async (url) => {
      const { px, WebSocketSerialPort } = window.pxTest;
      const port = new WebSocketSerialPort(url);
      const downloader = new px.Downloader(port);
      const first = downloader.probe();
      setTimeout(() => downloader.cancel(), 100);
      const cancelled = await first.then(() => 'resolved', (error) => error.result);
      const heard = await new px.Downloader(port).probe().catch((error) => error.result);
      port.disconnect();
      return [cancelled, heard];
    }, device.url);
    assert.deepEqual(results, [9, false]);
  } finally {
    await device.stop();
  }
});

describe('failures of the port become results', () => {
  const cases = [
    { name: 'the device lost in the transfer', at: { phase: 'transfer', bytes: 1, action: 'lose' }, results: [32] },
    { name: 'a write that rejects', at: { phase: 'transfer', bytes: 1, action: 'rejectWrite' }, results: [32] },
    // The stream is replaced; what was on the wire is lost, the download
    // goes on or fails as a packet's answer does.
    { name: 'a parity error that replaces the stream', at: { phase: 'transfer', bytes: 1, action: 'failRead' },
      results: [0, 6, 7] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { report } = await download([], { probe: false, timeScale: 1, at: c.at });
      assert.ok(c.results.includes(report.results[0].result), JSON.stringify(report.results));
      assert.ok(report.endedAt - report.actedAt < 2500, `${report.endedAt - report.actedAt} ms`);
    });
  }

  test('a port that cannot be opened', async () => {
    const result = await page.evaluate(async () => {
      const { px } = window.pxTest;
      const port = { open: () => Promise.reject(new Error('no such port')), close: async () => {} };
      try {
        await new px.Downloader(port).probe();
        return 'resolved';
      } catch (error) {
        return error.result;
      }
    });
    assert.equal(result, 30);
  });
});

// A tab on the flasher page whose navigator.serial hands out test ports
// (headless Chromium has no chooser): the port to deviceUrl, or to each of
// several in turn; without deviceUrl the browser has no Web Serial at all.
async function openPage(deviceUrl, viewport = { width: 1280, height: 800 }) {
  const tab = await browser.newPage();
  await tab.setViewport(viewport);
  await tab.evaluateOnNewDocument((urls) => {
    if (!urls) {
      delete Navigator.prototype.serial;
      return;
    }
    window.requestPortCalls = 0;
    window.testPorts = [];
    const serial = {
      async requestPort() {
        const { WebSocketSerialPort } = await import('/test/WebSocketSerialPort.mjs');
        const port = new WebSocketSerialPort(urls[window.requestPortCalls++ % urls.length]);
        window.testPorts.push(port);
        return port;
      },
    };
    Object.defineProperty(Navigator.prototype, 'serial', { get: () => serial, configurable: true });
  }, deviceUrl ? [deviceUrl].flat() : null);
  await tab.goto(`${server.url}/`);
  await tab.waitForSelector('body[data-ready="true"]');
  return tab;
}

async function pick(tab, name, bytes) {
  await (await tab.$('#file')).uploadFile(writeTemp(name, bytes));
  await tab.waitForSelector('#verdict:not([hidden])');
}

const text = (tab, selector) => tab.$eval(selector, (e) => e.textContent);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// Picks the file, chooses the port, downloads at baud and waits for the result.
async function downloadOnPage(tab, file, baud = '115200') {
  await pick(tab, 'firmware.prg', file);
  await tab.click('#port');
  await tab.waitForFunction(() => !document.getElementById('download').disabled);
  await tab.select('#baud', baud);
  await tab.click('#download');
}

async function resultOf(tab, timeout = 20000) {
  await tab.waitForSelector('#result:not([hidden])', { timeout });
  return text(tab, '#result-text');
}

describe('the flasher page', () => {
  const cases = [
    { name: 'a new bootloader', args: [], baud: '115200', result: /^done: .* flashed in .* s at 115200,8,N,1$/ },
    { name: 'an old bootloader, whatever rate is chosen', args: ['--old-bootloader'], baud: '921600',
      result: /^done: .* at 9600,7,E,1: an old bootloader takes the download at its own setting, .*\(921600 was chosen\)$/ },
  ];
  for (const c of cases) {
    test(`${c.name}: downloads into the device and says at which setting`, async () => {
      const device = await startDevice(c.args);
      const { file, data } = serviceFile([2900, 1024, 1]);
      const tab = await openPage(device.url);
      try {
        assert.equal(await tab.$eval('#download', (b) => b.disabled), true);
        await pick(tab, 'firmware.prg', file);
        const field = (name) => tab.$eval(`#fields input[name="${name}"]`, (i) => i.value);
        assert.equal(await field('command'), '[DL(4)]');
        assert.equal(await field('addressRange'), '0-1FFFF');
        assert.equal(await text(tab, '#verdict'), 'This file would flash.');
        assert.match(await text(tab, '#facts'), new RegExp(`SHA-256 of the data area${sha256(data)}`));
        await downloadOnPage(tab, file, c.baud);
        assert.equal(await tab.evaluate(() => window.requestPortCalls), 1);
        const result = await resultOf(tab);
        assert.match(result, c.result, `${result}\n${await text(tab, '#log')}`);
        assert.equal(await text(tab, '#progress-text'), '');
        // At 1280x800 the progress and the result stay in view beside the file.
        for (const id of ['#download', '#progress', '#result']) {
          const bottom = await tab.$eval(id, (e) => e.getBoundingClientRect().bottom);
          assert.ok(bottom <= 800, `${id} ends at ${bottom}`);
        }
        mkdirSync(screenshots, { recursive: true });
        await tab.screenshot({ path: join(screenshots, `page-laptop-${c.args.length ? 'old' : 'new'}.png`) });
        // A phone-sized window (isMobile would reload the page).
        await tab.setViewport({ width: 390, height: 844 });
        await tab.screenshot({ path: join(screenshots, 'page-phone.png'), fullPage: true });
      } finally {
        await tab.close();
        await device.stop();
      }
      assert.deepEqual(device.simulator.flashed(), data);
    });
  }

  test('an edited field is marked, and what a download sends shows before it is sent', async () => {
    const device = await startDevice([]);
    const { file } = serviceFile([2900, 1]);
    const tab = await openPage(device.url);
    try {
      await pick(tab, 'firmware.prg', file);
      assert.equal(await tab.$eval('#edited', (p) => p.hidden), true);
      assert.match(await text(tab, '#plan'), /Erases00000000-0001FFFF$|Erases0-1FFFF/m);
      await tab.$eval('#fields input[name="addressRange"]', (i) => i.select());
      await tab.type('#fields input[name="addressRange"]', '0-FF');
      assert.match(await text(tab, '#edited'), /^Edited, not saved: Address range\./);
      const plan = await text(tab, '#plan');
      assert.match(plan, /Erases0+-0*FF \(edited, not saved\)/, plan);
      await tab.click('#port');
      await tab.waitForFunction(() => !document.getElementById('download').disabled);
      await tab.click('#download');
      await resultOf(tab);
      assert.match(await text(tab, '#log'),
        /download firmware\.prg \(edited, not saved: Address range\) at 115200 baud: command \[DL\(4\)\], erase 0+-0*FF/);
    } finally {
      await tab.close();
      await device.stop();
    }
    assert.match(device.simulator.output().out + device.simulator.output().err, /complete/);
  });

  test('Cancel in the probe stops the whole download', async () => {
    const device = await startDevice(['--no-program-ms', '0']);
    const tab = await openPage(device.url);
    try {
      await downloadOnPage(tab, serviceFile([2900, 1]).file);
      await tab.waitForSelector('#phases li[data-phase="probe"].active');
      await tab.click('#cancel');
      assert.match(await resultOf(tab), /^cancelled during the probe$/);
      assert.equal(await tab.$eval('#cancel', (b) => b.disabled), true);
    } finally {
      await tab.close();
      await device.stop();
    }
    assert.equal(device.simulator.flashed().length, 0);
  });

  test('the erase shows its time against its limit, and a hang-up in it ends the download', async () => {
    const device = await startDevice(['--fault', 'silent-erase']);
    const tab = await openPage(device.url);
    try {
      await downloadOnPage(tab, serviceFile([2900, 1]).file);
      await tab.waitForFunction(() => /of at most 5:00$/.test(document.getElementById('progress-text').textContent),
        { timeout: 10000 });
      assert.match(await text(tab, '#progress-text'), /^erasing 0-1FFFF: 0:0\d of at most 5:00$/);
      device.simulator.kill();
      const result = await resultOf(tab, 10000);
      assert.match(result, /^the port failed during the erase: /, result);
      assert.equal(await text(tab, '#progress-text'), '');
    } finally {
      await tab.close();
      await device.stop();
    }
  });

  // A header of seven fields holding invalid UTF-8 and control bytes, and
  // noise for its data area: it reads as a valid header.
  const noise = new Uint8Array(5000).map((_, i) => (i * 2654435761 >>> 13) & 0xff);
  const fields = ['\x1b]0;x\x07', 'a\xff\xfeb', '0-1', 'c', 'd', 'e', 'f'].map((f) => Buffer.from(f, 'latin1'));
  const header = Buffer.concat(fields.flatMap((f) => [f, Buffer.from(':')]));
  const randomBinary = Buffer.concat([header, Buffer.from([0x5f, 0x2c, 0x10, 0x44]), Buffer.from(noise)]);
  const textFile = Buffer.from('Release notes\nversion 2\n');
  const cut = serviceFile([2900]).file.subarray(0, 100);
  const refused = [
    { name: 'a random binary', bytes: randomBinary,
      verdict: /^This does not look like a service file's data: segment 1 claims .* tick "bare image"\.$/,
      header: header.length, fields: ['\\x1B]0;x\\x07', 'a\\xFF\\xFEb'] },
    { name: 'a random binary whose first length byte is above 120',
      bytes: Buffer.concat([header, Buffer.from([0x00, 0xbb]), Buffer.from(noise)]),
      verdict: /^This does not look like a service file's data: its first segment's length starts with 187, where a/,
      header: header.length, fields: ['\\x1B]0;x\\x07', 'a\\xFF\\xFEb'] },
    { name: 'a text file', bytes: textFile,
      verdict: /^This is not a service file: it has only 0 of the 7 header fields\. If it is a bare firmware image/,
      header: null, fields: [] },
    { name: 'a cut service file', bytes: cut, verdict: /^The file is cut short: segment 1 is not complete/,
      header: 'web:[DL(4)]:0-1FFFF:1:V1:T:S:'.length, fields: ['web', '[DL(4)]'] },
  ];
  for (const c of refused) {
    test(`${c.name}: the check in words, fields escaped, the digest its label names, nothing to save or send`, async () => {
      const tab = await openPage(null);
      try {
        await pick(tab, 'picked.bin', c.bytes);
        assert.match(await text(tab, '#verdict'), c.verdict);
        assert.match(await text(tab, '#verdict-detail'), /^praxload check: .+/);
        const facts = await text(tab, '#facts');
        const digest = c.header === null ? `of the whole file${sha256(c.bytes)}`
          : `of the data area${sha256(c.bytes.subarray(c.header))}`;
        assert.match(facts, new RegExp(`SHA-256 ${digest}`), facts);
        const values = await tab.$$eval('#fields input', (inputs) => inputs.map((i) => [i.value, i.readOnly]));
        for (const [value, readOnly] of values) {
          assert.doesNotMatch(value, /[\ufffd\x00-\x1f\x7f]/, value);
          assert.equal(readOnly, true, value);
        }
        assert.deepEqual(values.slice(0, 2).map(([v]) => v), c.fields);
        for (const id of ['#save', '#download', '#port']) assert.equal(await tab.$eval(id, (b) => b.disabled), true, id);
        // Without Web Serial the page says so, and why no port can be chosen.
        assert.equal(await tab.$eval('#no-serial', (p) => p.hidden), false);
        assert.match(await text(tab, '#port-name'), /no Web Serial/);
      } finally {
        await tab.close();
      }
    });
  }
});

// FNV-1a, 64 bits, as the simulator prints it for what it was flashed.
function fnv1a64(bytes) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of bytes) hash = BigInt.asUintN(64, (hash ^ BigInt(byte)) * 0x100000001b3n);
  return hash.toString(16).padStart(16, '0');
}

async function until(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('the flasher page flashes every device that comes on two ports, and keeps a record', async () => {
  const ROUNDS = 3;
  // Each device runs its new program after its download until SIGUSR1
  // plugs in the next, empty one.
  const devices = [await startDevice(['--after-download', 'run']), await startDevice(['--after-download', 'run'])];
  const { file, data } = serviceFile([2900, 1024, 1]);
  const tab = await openPage(devices.map((d) => d.url));
  const row = (i) => tab.$eval(`#stations tbody tr:nth-child(${i + 1})`, (tr) =>
    ({ state: tr.querySelector('.state').textContent, ok: Number(tr.querySelector('.ok').textContent) })).catch(() => null);
  try {
    await pick(tab, 'firmware.prg', file);
    await tab.click('#loop');
    await tab.$eval('#settle', (i) => (i.value = '1'));
    await tab.click('#port');
    await tab.click('#port');
    await until('two ports', async () => /^2 ports chosen/.test(await text(tab, '#port-name')));
    assert.equal(await text(tab, '#download'), 'Start');
    await tab.click('#download');
    await Promise.all(devices.map(async (device, i) => {
      for (let round = 1; round <= ROUNDS; round++) {
        // Flashed, then seen to have left: only then the next board comes.
        await until(`port ${i + 1}, device ${round}`, async () => {
          const r = await row(i);
          return r?.ok === round && r.state === 'waiting for a device';
        });
        if (round < ROUNDS) device.simulator.kill('SIGUSR1');
      }
    }));
    await tab.click('#cancel');
    assert.match(await resultOf(tab), /^stopped: 6 devices flashed, 0 failed$/);
    mkdirSync(screenshots, { recursive: true });
    await tab.screenshot({ path: join(screenshots, 'page-loop.png'), fullPage: true });
    const records = (await text(tab, '#record')).split('\n').map((line) => JSON.parse(line));
    assert.equal(records.length, 2 * ROUNDS);
    for (const r of records) {
      assert.deepEqual([r.result, r.ok, r.bootloader, r.baud, r.line, r.bytes_acknowledged, r.bytes_total, r.sha256, r.file],
        [0, true, 'new', 115200, '115200,8,N,1', data.length, data.length, sha256(data), 'firmware.prg']);
      assert.deepEqual([r.OrderNumber, r.SWRevision, r.DeviceType], ['1', 'V1', 'T']);
      assert.match(r.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    }
    assert.deepEqual(records.map((r) => r.port.split(' (')[0]).sort(),
      ['port 1', 'port 1', 'port 1', 'port 2', 'port 2', 'port 2']);
    assert.equal(await tab.$eval('#save-record', (b) => b.disabled), false);
  } finally {
    await tab.close();
    for (const device of devices) await device.stop();
  }
  for (const device of devices) {
    const complete = device.simulator.output().out.split('\n').filter((line) => /complete/.test(line));
    assert.equal(complete.length, ROUNDS, complete.join('\n'));
    for (const line of complete) assert.match(line, new RegExp(`fnv1a64 ${fnv1a64(data)}$`));
  }
});

test('a port that vanishes after a download has lost its device: the next one is flashed without the settle time', async () => {
  const device = await startDevice(['--after-download', 'run']);
  const { file, data } = serviceFile([2900, 1]);
  const tab = await openPage(device.url);
  const state = () => tab.$eval('#stations tbody tr .state', (td) => td.textContent).catch(() => '');
  const complete = () => device.simulator.output().out.split('\n').filter((line) => /complete/.test(line)).length;
  try {
    await pick(tab, 'firmware.prg', file);
    await tab.click('#loop');
    // Only a vanished port can tell the device left within the test.
    await tab.$eval('#settle', (i) => (i.value = '60'));
    await tab.click('#port');
    await tab.waitForFunction(() => !document.getElementById('download').disabled);
    await tab.click('#download');
    await until('the first device', () => complete() === 1);
    await until('the port listening again', async () => /waiting for a device|take it off/.test(await state()));
    // Unplugged (gone until an open has failed), and another device
    // plugged in on the same port.
    await tab.evaluate(() => {
      window.testPorts[0].lose();
      window.testPorts[0].rejectOpens = 1;
    });
    device.simulator.kill('SIGUSR1');
    await until('the second device', () => complete() === 2);
    await tab.click('#cancel');
    assert.match(await resultOf(tab), /^stopped: 2 devices flashed, 0 failed$/);
  } finally {
    await tab.close();
    await device.stop();
  }
  assert.deepEqual(device.simulator.flashed(), data);
});
