// The web build in headless Chromium: downloads through the test port and
// the bridge into `praxload simulate`, failures as their codes, cancel, the
// glue's own failures, and the flasher page.
import assert from 'node:assert/strict';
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
    { name: 'the device lost in the transfer', at: { phase: 'transfer', bytes: 1, action: 'lose' }, results: [30] },
    { name: 'a write that rejects', at: { phase: 'transfer', bytes: 1, action: 'rejectWrite' }, results: [30] },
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

describe('the flasher page', () => {
  test('shows a picked file, asks for a port through requestPort and downloads into the device', async () => {
    const device = await startDevice([]);
    const { file, data } = serviceFile([2900, 1024, 1]);
    const path = writeTemp('firmware.prg', file);
    const tab = await browser.newPage();
    try {
      await tab.setViewport({ width: 1200, height: 1000 });
      // Headless Chromium has no chooser: requestPort hands out the test port.
      await tab.evaluateOnNewDocument((url) => {
        window.requestPortCalls = 0;
        const serial = {
          async requestPort() {
            window.requestPortCalls++;
            const { WebSocketSerialPort } = await import('/test/WebSocketSerialPort.mjs');
            return new WebSocketSerialPort(url);
          },
        };
        Object.defineProperty(Navigator.prototype, 'serial', { get: () => serial, configurable: true });
      }, device.url);
      await tab.goto(`${server.url}/`);
      await tab.waitForSelector('body[data-ready="true"]');
      assert.equal(await tab.$eval('#download', (b) => b.disabled), true);

      await (await tab.$('#file')).uploadFile(path);
      await tab.waitForSelector('#fields:not([hidden])');
      const field = (name) => tab.$eval(`#fields input[name="${name}"]`, (i) => i.value);
      assert.equal(await field('command'), '[DL(4)]');
      assert.equal(await field('addressRange'), '0-1FFFF');
      assert.match(await tab.$eval('#verdict', (p) => p.textContent), /would flash/);
      const facts = await tab.$eval('#facts', (dl) => dl.textContent);
      assert.match(facts, new RegExp(`${data.length} bytes`));
      assert.match(facts, /[0-9a-f]{64}/, 'SHA-256');

      await tab.click('#port');
      await tab.waitForFunction(() => !document.getElementById('download').disabled);
      assert.equal(await tab.evaluate(() => window.requestPortCalls), 1);
      await tab.click('#download');
      await tab.waitForSelector('#result:not([hidden])', { timeout: 20000 });
      const result = await tab.$eval('#result-text', (p) => p.textContent);
      assert.match(result, /^done/, `${result}\n${await tab.$eval('#log', (l) => l.textContent)}`);
      mkdirSync(screenshots, { recursive: true });
      await tab.screenshot({ path: join(screenshots, 'page-laptop.png'), fullPage: true });
      // A phone-sized window (isMobile would reload the page).
      await tab.setViewport({ width: 390, height: 844 });
      await tab.screenshot({ path: join(screenshots, 'page-phone.png'), fullPage: true });
    } finally {
      await tab.close();
      await device.stop();
    }
    assert.deepEqual(device.simulator.flashed(), data);
  });

  test('says so when the browser has no Web Serial, and refuses a file that would not flash', async () => {
    const tab = await browser.newPage();
    try {
      await tab.evaluateOnNewDocument(() => delete Navigator.prototype.serial);
      await tab.goto(`${server.url}/`);
      await tab.waitForSelector('body[data-ready="true"]');
      assert.equal(await tab.$eval('#no-serial', (p) => p.hidden), false);
      const broken = serviceFile([2900]).file.subarray(0, 100);
      await (await tab.$('#file')).uploadFile(writeTemp('cut.prg', broken));
      await tab.waitForSelector('#verdict:not([hidden])');
      assert.match(await tab.$eval('#verdict', (p) => p.textContent), /would not flash: .+/);
      assert.equal(await tab.$eval('#download', (b) => b.disabled), true);
    } finally {
      await tab.close();
    }
  });
});
