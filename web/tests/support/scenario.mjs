// One probe and download in the page, as the tests and the benchmark run
// it, with an optional step (cancel, or a port fault) at a given point.
import { WebSocketSerialPort } from './WebSocketSerialPort.mjs';

const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

// plan: { url, file (base64), probe, downloads, baudRate, timeScale,
//         at: { phase, bytes, delayMs, action: 'cancel' | 'lose' | 'failRead' | 'rejectWrite' } }
export async function runDownload(px, plan) {
  const port = plan.port ?? new WebSocketSerialPort(plan.url);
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
  };
  const downloader = new px.Downloader(port, {
    timeScale: plan.timeScale ?? 1,
    onProgress(info) {
      if (report.phases.at(-1) !== info.phase) report.phases.push(info.phase);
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
        report.results.push({ result: 0, bytes: done.bytesAcknowledged, seconds: done.seconds });
      } catch (error) {
        report.results.push({ result: error.result, message: error.message, name: error.name });
      }
    }
  } finally {
    report.endedAt = performance.now();
    report.seconds = (report.endedAt - started) / 1000;
    report.opens = port.opens;
    downloader.close();
    file.close();
    if (!plan.port) port.disconnect();
  }
  return report;
}
