// The page's line efficiency beside the native tool's, on the same
// simulator in the same run: the wire time of the transfer's bytes (data
// and answers, ten bit times each) divided by the measured transfer time,
// at 115200 and 921600 baud into `praxload simulate --line-rate`. Then the
// same download into a device inside the page that answers at once (no
// wire, no bridge): the library's and the glue's own time per packet, to
// tell where the rest goes. And the sizes of what a page loads, gzip'ed.
//
//   node web/bench/line_efficiency.mjs      (PRAXLOAD_WEB_OUT, PRAXLOAD_TOOL as for the tests)
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { loadavg, cpus } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import { launchBrowser, serviceFile, startBridge, startSimulator, startStaticServer, tool, webOut, writeTemp } from '../tests/harness.mjs';

// About 5 s of transfer at each rate; segment lengths as the tool's benchmark.
const RUNS = [
  { baud: 115200, segments: 2 },
  { baud: 921600, segments: 16 },
];
const machine = () => `load average ${loadavg()[0].toFixed(2)}, ${cpus().length} cores`;

const server = await startStaticServer();
const browser = await launchBrowser();
const page = await browser.newPage();
await page.goto(`${server.url}/test/runner.html`);
await page.waitForSelector('body[data-ready="true"]');
const inPage = (plan) => page.evaluate((p) => window.pxTest.runDownload(window.pxTest.px, p), plan);

function efficiency(baud, bytes, seconds) {
  return { figure: (bytes * 10) / baud / seconds, wire: (bytes * 10) / baud, seconds };
}

try {
  for (const { baud, segments } of RUNS) {
    const { file, data } = serviceFile(Array(segments).fill(32512));
    const path = writeTemp('bench.prg', file);
    const simulator = await startSimulator(['--line-rate']);
    let native;
    let web;
    try {
      const events = execFileSync(tool, ['download', path, '--port', simulator.path, '--baud', String(baud), '--no-probe',
        '--json'], { encoding: 'utf8' });
      const result = JSON.parse(events.trim().split('\n').filter((l) => l.includes('"event":"result"')).pop());
      if (!result.ok) throw new Error(`the tool failed: ${result.error}`);
      native = efficiency(baud, result.bytes_sent + result.bytes_received, result.transfer_seconds);

      const bridge = await startBridge(simulator.path);
      try {
        const report = await inPage({ url: bridge.url, file: Buffer.from(file).toString('base64'), probe: false, baudRate: baud });
        if (report.results[0].result !== 0) throw new Error(`the page failed: ${JSON.stringify(report.results)}`);
        const { transferStart: start, transferEnd: end } = report;
        web = efficiency(baud, end.written - start.written + end.read - start.read, (end.time - start.time) / 1000);
        web.turnaroundUs = report.turnaroundMs * 1000;
      } finally {
        await bridge.stop();
      }
    } finally {
      await simulator.stop();
    }
    if (simulator.flashed().length !== data.length) throw new Error('the device did not get the whole data area');
    const packets = segments * Math.ceil(32512 / 1024) + 1;
    const extra = (e) => (((e.seconds - e.wire) / packets) * 1e6).toFixed(0);
    console.log(`web_line_efficiency_${baud} ${web.figure.toFixed(3)}  (transfer ${web.seconds.toFixed(2)} s for ` +
      `${web.wire.toFixed(2)} s of wire time, ${extra(web)} us a packet beyond it, of which the page takes ` +
      `${web.turnaroundUs.toFixed(0)} us from an answer to the next packet (median), the rest the bridge, the ` +
      `pseudo-terminal and the simulator; ${machine()})`);
    console.log(`tool_line_efficiency_${baud} ${native.figure.toFixed(3)}  (transfer ${native.seconds.toFixed(2)} s for ` +
      `${native.wire.toFixed(2)} s of wire time, ${extra(native)} us a packet beyond it)`);
  }

  const { file } = serviceFile(Array(16).fill(32512));
  const packets = 16 * Math.ceil(32512 / 1024) + 1;
  const report = await inPage({ file: Buffer.from(file).toString('base64'), probe: false, baudRate: 921600 });
  if (report.results[0].result !== 0) throw new Error(`the in-page device failed: ${JSON.stringify(report.results)}`);
  const seconds = (report.transferEnd.time - report.transferStart.time) / 1000;
  console.log(`web_in_page_us_per_packet ${((seconds / packets) * 1e6).toFixed(0)}  (${packets} packets in ` +
    `${seconds.toFixed(3)} s into a device in the page that answers at once: the library, ASYNCIFY and the glue)`);

  for (const name of ['praxload.wasm', 'praxload-core.mjs', 'praxload.mjs']) {
    const bytes = readFileSync(join(webOut, name));
    console.log(`size_gzip ${name} ${gzipSync(bytes, { level: 9 }).length}  (${bytes.length} bytes unpacked)`);
  }
} finally {
  await browser.close();
  server.close();
}
