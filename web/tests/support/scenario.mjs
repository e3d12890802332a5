// One probe and download in the page, as the tests and the benchmark run
// it, with an optional step (cancel, or a port fault) at a given point.
import { WebSocketSerialPort } from './WebSocketSerialPort.mjs';

// A device inside the page that answers at once and has no wire: a
// download command with NOW IN DOWNLOAD MODE, anything else with ACK CR.
// What a transfer into it takes is the library's and the glue's own time.
class AnsweringPort {
  constructor() {
    this.opens = [];
    this.bytesWritten = 0;
    this.bytesRead = 0;
    this.readable = null;
    this.writable = null;
  }

  async open(options) {
    this.opens.push(options);
    let controller;
    this.readable = new ReadableStream({ start: (c) => (controller = c) });
    const answer = (text) => {
      this.bytesRead += text.length;
      controller.enqueue(Uint8Array.from(text, (c) => c.charCodeAt(0)));
    };
    // The download command's answer comes at the new rate, after the reopen.
    if (this.switching) answer('NOW IN DOWNLOAD MODE\r\n');
    this.switching = false;
    const text = new TextDecoder();
    this.writable = new WritableStream({
      write: (chunk) => {
        this.bytesWritten += chunk.length;
        if (text.decode(chunk).includes('DL(')) this.switching = true;
        else answer('\x06\r');
      },
    });
  }

  async close() {
    this.readable = null;
    this.writable = null;
  }

  disconnect() {}
}

const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

// plan: { url, file (base64), probe, downloads, baudRate, timeScale,
//         at: { phase, bytes, delayMs, action: 'cancel' | 'lose' | 'failRead' | 'rejectWrite' } }
export async function runDownload(px, plan) {
  const port = plan.url ? new WebSocketSerialPort(plan.url) : new AnsweringPort();
  const file = px.openServiceFile(fromBase64(plan.file));
  const report = { phases: [], results: [], heard: null, old: false, actedAt: null, endedAt: null };
  let acted = false;
  const act = () => {
    report.actedAt = performance.now();
    const { action } = plan.at;
    if (action === 'cancel') downloader.cancel();
    else if (action === 'lose') port.lose();
    else if (action === 'failRead') port.failRead();
    else if (action === 'rejectWrite') port.rejectWrites = 1;
    else if (action === 'edit') {
      // The library is suspended in the middle of the transfer.
      const other = px.openServiceFile(fromBase64(plan.file));
      other.setField('comment', 'edited meanwhile');
      report.edited = px.openServiceFile(other.save()).getField('comment');
      other.close();
    }
  };
  const downloader = new px.Downloader(port, {
    timeScale: plan.timeScale ?? 1,
    onProgress(info) {
      if (report.phases.at(-1) !== info.phase) {
        report.phases.push(info.phase);
        // Where the transfer starts, for the line efficiency.
        if (info.phase === 'transfer') {
          report.transferStart = { time: performance.now(), written: port.bytesWritten, read: port.bytesRead };
        }
      }
      report.bytesTotal = info.bytesTotal;
      const at = plan.at;
      if (!at || acted || info.phase !== at.phase || info.bytesAcknowledged < (at.bytes ?? 0)) return;
      acted = true;
      setTimeout(act, at.delayMs ?? 0);
    },
  });
  const started = performance.now();
  try {
    if (plan.probe !== false) {
      report.heard = await downloader.probe();
      report.old = downloader.oldBootloader;
    }
    for (let i = 0; i < (plan.downloads ?? 1); i++) {
      try {
        const done = await downloader.download(file, { baudRate: plan.baudRate ?? 115200 });
        report.transferEnd = { time: performance.now(), written: port.bytesWritten, read: port.bytesRead };
        report.results.push({ result: 0, bytes: done.bytesAcknowledged, seconds: done.seconds });
      } catch (error) {
        report.results.push({ result: error.result, message: error.message, name: error.name });
      }
    }
  } finally {
    report.endedAt = performance.now();
    report.seconds = (report.endedAt - started) / 1000;
    report.opens = port.opens;
    const turns = (port.turnarounds ?? []).sort((a, b) => a - b);
    report.turnaroundMs = turns.length ? turns[turns.length >> 1] : null;
    downloader.close();
    file.close();
    port.disconnect();
  }
  return report;
}
