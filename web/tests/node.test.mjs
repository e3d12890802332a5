// praxload.mjs in Node: the module loads its WebAssembly beside itself,
// edits a service file as bytes, and downloads into devices inside the test.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { root, serviceFile, webOut } from './harness.mjs';
import { ACK, NAK, ScriptedPort } from './support/ScriptedPort.mjs';

const { createPraxLoad } = await import(pathToFileURL(join(webOut, 'praxload.mjs')).href);

test('a service file opened, edited and saved as bytes reads back with its data area intact', async () => {
  const px = await createPraxLoad();
  assert.match(px.version, /^\d+\.\d+\.\d+$/);
  const { file, data } = serviceFile([300, 5]);
  const opened = px.openServiceFile(file);
  assert.equal(opened.getField('command'), '[DL(4)]');
  assert.equal(opened.dataLength, data.length);
  opened.setField('swRevision', 'V2:beta');
  opened.setField('addressRange', '0-3FFFF');
  const saved = opened.save();
  opened.close();

  const again = px.openServiceFile(saved);
  assert.equal(again.getField('swRevision'), 'V2:beta');
  assert.equal(again.getField('addressRange'), '00000000-0003FFFF');
  assert.equal(again.getField('comment'), 'web');
  assert.deepEqual(saved.subarray(saved.length - data.length), data);
  assert.equal(new TextDecoder().decode(saved).includes('V2\\:beta'), true);
  again.close();
});

test('the module takes every line number of the serial library\'s header', async () => {
  const header = readFileSync(join(root, 'include/praxload/serial.h'), 'utf8');
  const defines = [...header.matchAll(/^#define PRAXLOAD_LINE_(\w+)\s+(\S+)/gm)];
  assert.ok(defines.length > 0, 'no PRAXLOAD_LINE_ defines in serial.h');
  const { LINE } = await import(pathToFileURL(join(webOut, 'praxload-line.mjs')).href);
  assert.deepEqual(LINE, Object.fromEntries(defines.map(([, name, value]) => [name, Number(value)])));
});

test('the module\'s result codes are the C interface\'s', async () => {
  const header = readFileSync(join(root, 'include/praxload/praxload_c.h'), 'utf8');
  const codes = Object.fromEntries([...header.matchAll(/^\s*PRAXLOAD_(\w+) = (\d+),/gm)].map(([, n, v]) => [n, Number(v)]));
  const px = await createPraxLoad();
  for (const [name, code] of Object.entries(px.Result)) assert.equal(code, codes[name], name);
});

test('refusals carry the C interface codes', async () => {
  const px = await createPraxLoad();
  const opened = px.openServiceFile(serviceFile([10]).file);
  for (const [name, value] of [['prefix', 'X'], ['noSuchField', 'X']]) {
    assert.throws(() => opened.setField(name, value), (e) => e instanceof px.PraxLoadError && e.result === 20, name);
  }
  opened.setField('comment', 'ends in \\');
  assert.throws(() => opened.save(), (e) => e.result === 50);
  assert.throws(() => px.openServiceFile(new TextEncoder().encode('only:two:')), (e) => e.result === 22);
});

test('a download runs in Node through any object with the port members', async () => {
  const { runDownload } = await import('./support/scenario.mjs');
  const px = await createPraxLoad();
  const { file, data } = serviceFile([3000, 2]);
  // Without a url the scenario's port is a device that answers at once.
  const report = await runDownload(px, { file: Buffer.from(file).toString('base64'), probe: false, timeScale: 20 });
  assert.deepEqual(report.results, [{ result: 0, bytes: data.length, seconds: report.results[0].seconds }]);
  assert.deepEqual(report.phases, ['handshake', 'erase', 'transfer']);
});

describe('answers that come twice', () => {
  // 5000 bytes and 2: packets 1 to 5, 6, and the final segment's packet 7.
  const { file, data } = serviceFile([5000, 2]);
  const twice = (answer) => [answer, answer];
  const cases = [
    { name: 'an erase acknowledged twice, packet 5 refused once',
      erase: twice(ACK), packet: ({ n, attempt }) => (n === 5 && attempt === 1 ? [NAK] : [ACK]) },
    { name: 'an erase acknowledged twice, the final packet refused once',
      erase: twice(ACK), packet: ({ n, attempt }) => (n === 7 && attempt === 1 ? [NAK] : [ACK]) },
    { name: 'every answer twice, packet 5 refused once',
      erase: twice(ACK), packet: ({ n, attempt }) => twice(n === 5 && attempt === 1 ? NAK : ACK) },
    { name: 'every answer twice in one read',
      erase: [ACK + ACK], packet: ({ n, attempt }) => [(n === 2 && attempt === 1 ? NAK : ACK).repeat(2)] },
  ];
  for (const c of cases) {
    test(`${c.name}: the device gets the data area byte for byte`, async () => {
      const px = await createPraxLoad();
      const port = new ScriptedPort(({ step, ...packet }) => {
        if (step === 'erase') return { take: false, chunks: c.erase };
        const chunks = c.packet(packet);
        return { take: chunks[0].startsWith(ACK), chunks };
      });
      const downloader = new px.Downloader(port, { timeScale: 20 });
      const opened = px.openServiceFile(file);
      const done = await downloader.download(opened);
      assert.equal(done.bytesAcknowledged, data.length);
      assert.deepEqual(port.flashed(), data);
      opened.close();
      downloader.close();
    });
  }
});

// A device that takes every packet with one ACK.
const acknowledging = ({ step }) => ({ take: step === 'packet', chunks: [ACK] });
const latin1 = (bytes) => new TextDecoder('latin1').decode(bytes);

test('a call refused while a download runs changes nothing of it', async () => {
  const px = await createPraxLoad();
  const { file, data } = serviceFile([5000, 2]);
  const port = new ScriptedPort(acknowledging);
  const opened = px.openServiceFile(file);
  const other = px.openServiceFile(file);
  const refused = [];
  const downloader = new px.Downloader(port, {
    timeScale: 20,
    // Before the download command goes out.
    onProgress({ phase }) {
      if (phase !== 'handshake' || refused.length) return;
      const second = new px.Downloader(new ScriptedPort(acknowledging));
      const calls = {
        'download at 300': () => downloader.download(opened, { baudRate: 300 }),
        'another file': () => downloader.download(other, { baudRate: 300 }),
        probe: () => downloader.probe(),
        'another downloader': () => second.download(opened, { baudRate: 300 }),
      };
      for (const [name, call] of Object.entries(calls)) {
        refused.push(call().then(() => `${name}: resolved`, (e) => `${name}: ${e.result}`));
      }
    },
  });
  const done = await downloader.download(opened, { baudRate: 115200 });
  assert.deepEqual(await Promise.all(refused),
    ['download at 300: 24', 'another file: 24', 'probe: 24', 'another downloader: 24']);
  assert.equal(done.bytesAcknowledged, data.length);
  assert.deepEqual(port.flashed(), data);
  assert.equal(latin1(port.writes[0]), 'DL(4,115200)');
  assert.deepEqual(port.opens.map((o) => o.baudRate), [9600, 115200]);
  downloader.close();
});

describe('a port step that never settles ends the call all the same', { concurrency: true }, () => {
  // Each case runs its downloads in a row on one port; cancel: which of
  // them is cancelled in its transfer.
  const cases = [
    { name: 'the reader\'s cancel', hangs: { cancel: true }, cancel: 1, results: [0, 9, 0] },
    { name: 'the port\'s close', hangs: { close: true }, results: [0] },
    { name: 'a packet\'s write', hangs: { write: 3 }, results: [32] },
    { name: 'the open at the download rate', hangs: { open: 2 }, results: [32] },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 20000 }, async () => {
      const px = await createPraxLoad();
      const { file } = serviceFile([5000, 2]);
      const port = new ScriptedPort(acknowledging, c.hangs);
      const opened = px.openServiceFile(file);
      let index = 0;
      const downloader = new px.Downloader(port, {
        timeScale: 20,
        onProgress({ phase, bytesAcknowledged }) {
          if (index === c.cancel && phase === 'transfer' && bytesAcknowledged > 0) downloader.cancel();
        },
      });
      const results = [];
      for (; index < c.results.length; index++) {
        results.push(await downloader.download(opened).then(() => 0, (e) => e.result));
      }
      assert.deepEqual(results, c.results);
    });
  }
});

describe('a cancel holds until the call it was meant for has ended', () => {
  // at: the log line or phase at which the test cancels.
  const cases = [
    { name: 'a probe cancelled as its port opens', call: 'probe', at: { log: 'line 9600,8,N,1' } },
    { name: 'a download cancelled as its port opens', call: 'download', at: { log: 'line 9600,8,N,1' } },
    { name: 'a download with its probe, cancelled in the probe', call: 'download', probe: true,
      at: { phase: 'probe' } },
    { name: 'a download with its probe, cancelled between the two', call: 'download', probe: true,
      at: { log: 'bootloader heard: new' } },
  ];
  for (const c of cases) {
    test(`${c.name}: rejects with 9, nothing sent`, async () => {
      const px = await createPraxLoad();
      const port = new ScriptedPort(acknowledging);
      const opened = px.openServiceFile(serviceFile([5000, 2]).file);
      let cancels = 0;
      const cancel = () => {
        if (cancels++ === 0) downloader.cancel();
      };
      const downloader = new px.Downloader(port, {
        timeScale: 20,
        onLog: (text) => text === c.at.log && cancel(),
        onProgress: ({ phase }) => phase === c.at.phase && cancel(),
      });
      const call = c.call === 'probe' ? downloader.probe() : downloader.download(opened, { probe: c.probe });
      await assert.rejects(call, (e) => e.result === px.Result.CANCELLED);
      assert.equal(cancels > 0, true);
      assert.deepEqual(port.writes, []);
      // The next call is not cancelled.
      assert.equal((await downloader.download(opened, { probe: true })).line, '115200,8,N,1');
      downloader.close();
    });
  }
});
