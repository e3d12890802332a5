// The flasher page: pick a file, see whether it would flash, edit and save
// it, choose a port and download, with the praxload tool's messages.
import { createPraxLoad } from './praxload.mjs';

const $ = (id) => document.getElementById(id);
const FIELD_NAMES = [
  ['comment', 'Comment'],
  ['command', 'Command'],
  ['addressRange', 'Address range'],
  ['orderNumber', 'Order number'],
  ['swRevision', 'SW revision'],
  ['deviceType', 'Device type'],
  ['specials', 'Specials'],
  ['prefix', 'Prefix'],
];
const PHASE_ORDER = ['probe', 'handshake', 'erase', 'transfer'];

const state = { px: null, file: null, bytes: null, name: '', port: null, downloader: null, phase: null, check: null };

function log(text) {
  const line = `${new Date().toISOString().slice(11, 23)}  ${text}\n`;
  $('log').textContent += line;
  $('log').scrollTop = $('log').scrollHeight;
}

function humanBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(2)} MiB`;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return ((c ^ 0xffffffff) >>> 0).toString(16).padStart(8, '0');
}

async function sha256(bytes) {
  if (!globalThis.crypto?.subtle) return 'not available here (the page is not in a secure context)';
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// What the phase a download stopped in leaves on the device, as the tool says.
function consequence(phase, acknowledged, total) {
  if (!phase || phase === 'probe') return 'nothing was sent to the device; it is as it was';
  if (phase === 'handshake') {
    return 'nothing was erased, but the device may wait in download mode: power it off and on, then run the download again';
  }
  if (phase === 'erase') return 'the flash may be partly erased; run the download again';
  return `the device took ${humanBytes(acknowledged)} of ${humanBytes(total)}: its firmware is incomplete; run the download again`;
}

// The result in words and what to check, by the C interface's code.
function describeFailure(error, context) {
  const { phase, acknowledged, total, baud, command, addressRange } = context;
  const where = phase ? ` during the ${phase}` : '';
  const then = consequence(phase, acknowledged, total);
  switch (error.result) {
    case 2:
      return ['no download command was answered with "NOW IN DOWNLOAD MODE"',
        'check the cable, the device\'s power, that it sits in its bootloader (boot mode), and the line setting: ' +
        `an old bootloader needs 9600,7,E,1 (the probe finds it), and the device must take ${baud} baud. ` +
        `Command list: ${command}`];
    case 3:
      return [`the device did not acknowledge the erase of ${addressRange} within 5 minutes`,
        'check that the Address range field fits this device\'s flash and that its power holds during the erase'];
    case 4:
      return ['a segment\'s first length byte is above 120 (Segment to long)', 'the file does not flash: pick it again'];
    case 8:
      return ['the data area ends before its final segment', 'the file does not flash: pick it again'];
    case 5:
    case 6:
    case 7: {
      const what = error.result === 5 ? 'the device refused a packet ten times in a row'
        : error.result === 7 ? 'a packet got no answer within 2 s'
          : 'a packet was answered with neither ACK nor NAK';
      return [what, `${then}; check the cable and whether the device keeps up at ${baud} baud; try a lower download baud rate`];
    }
    case 9:
      return [`cancelled${where}`, then];
    case 24:
      return ['another download runs in this page', 'wait for it to end'];
    case 30:
      return [`the port failed${where}: ${error.message}`, `${then}; check the cable and the adapter, and that no other program holds the port`];
    default:
      return [`the download failed: ${error.message}`, then];
  }
}

function showResult(ok, text, advice) {
  const result = $('result');
  result.hidden = false;
  result.className = ok ? 'ok' : 'bad';
  $('result-text').textContent = text;
  $('advice').textContent = advice ?? '';
  log(advice ? `${text}\n    ${advice}` : text);
}

function updateButtons() {
  const running = state.downloader !== null && state.phase !== null;
  $('download').disabled = running || !state.port || !state.file || !state.check?.wouldFlash;
  $('cancel').disabled = !running;
  $('port').disabled = running;
  $('file').disabled = running;
  $('save').disabled = running || !state.file;
}

function setPhase(phase) {
  state.phase = phase;
  const at = PHASE_ORDER.indexOf(phase);
  for (const li of $('phases').children) {
    const i = PHASE_ORDER.indexOf(li.dataset.phase);
    li.className = phase === null ? '' : i < at ? 'done' : i === at ? 'active' : '';
  }
}

function showFields(file) {
  const body = $('fields').querySelector('tbody');
  body.replaceChildren();
  for (const [name, label] of FIELD_NAMES) {
    const row = document.createElement('tr');
    const head = document.createElement('td');
    head.textContent = label;
    const cell = document.createElement('td');
    const input = document.createElement('input');
    input.type = 'text';
    input.name = name;
    input.value = file.getField(name);
    input.dataset.original = input.value;
    input.readOnly = name === 'prefix';
    input.title = name === 'prefix' ? 'follows from Specials' : '';
    input.addEventListener('input', () => input.classList.toggle('changed', input.value !== input.dataset.original));
    cell.append(input);
    row.append(head, cell);
    body.append(row);
  }
  $('fields').hidden = false;
}

async function showFacts(bytes, check) {
  const data = bytes.subarray(check.headerLength);
  const facts = [
    ['Header', check.header],
    ['Data area', `${humanBytes(check.dataLength)} (${check.dataLength} bytes)`],
    ['Sent by a download', check.wouldFlash ? `${humanBytes(check.flashLength)}, ${check.segments} segments` : '-'],
    ['CRC-32', crc32(data)],
    ['SHA-256', await sha256(data)],
  ];
  const dl = $('facts');
  dl.replaceChildren();
  for (const [term, value] of facts) {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    dl.append(dt, dd);
  }
  dl.hidden = false;
  const verdict = $('verdict');
  verdict.hidden = false;
  verdict.className = `verdict ${check.wouldFlash ? 'ok' : 'bad'}`;
  verdict.textContent = check.wouldFlash ? 'This file would flash.' : `This file would not flash: ${check.whyNot || check.header}`;
}

async function openFile(bytes, name) {
  const { px } = state;
  state.file?.close();
  state.file = null;
  const rawImage = $('raw-image').checked;
  state.bytes = bytes;
  state.name = name;
  state.check = px.inspect(bytes, { rawImage });
  try {
    state.file = px.openServiceFile(bytes, { rawImage, name });
    showFields(state.file);
  } catch (error) {
    $('fields').hidden = true;
    log(`${name}: ${error.message}`);
  }
  await showFacts(bytes, state.check);
  log(`${name}: ${humanBytes(bytes.length)}, ${state.check.wouldFlash ? 'would flash' : 'would not flash'}`);
  updateButtons();
}

// Sets the edited fields on the file; false (with a message) when one is refused.
function applyEdits() {
  for (const input of $('fields').querySelectorAll('input')) {
    if (input.readOnly || input.value === input.dataset.original) continue;
    try {
      state.file.setField(input.name, input.value);
    } catch (error) {
      showResult(false, `${input.name} cannot be set: ${error.message}`);
      return false;
    }
  }
  return true;
}

async function saveFile() {
  if (!applyEdits()) return;
  let saved;
  try {
    saved = state.file.save();
  } catch (error) {
    showResult(false, `not saved: ${error.message}`, 'a value that ends in a backslash cannot be saved');
    return;
  }
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([saved], { type: 'application/octet-stream' }));
  link.download = state.name.replace(/\.bin$/i, '.prg') || 'firmware.prg';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  $('save-note').textContent = `saved as ${link.download} (${humanBytes(saved.length)}): see your downloads`;
  $('raw-image').checked = false;
  await openFile(saved, link.download);
}

async function choosePort() {
  try {
    state.port = await navigator.serial.requestPort();
  } catch (error) {
    log(`no port chosen: ${error.message}`);
    return;
  }
  const info = state.port.getInfo?.() ?? {};
  const ids = info.usbVendorId !== undefined
    ? `USB ${info.usbVendorId.toString(16).padStart(4, '0')}:${(info.usbProductId ?? 0).toString(16).padStart(4, '0')}`
    : 'a serial port';
  $('port-name').textContent = `${ids} chosen`;
  log(`port: ${ids}`);
  state.downloader = null;
  updateButtons();
}

async function download() {
  if (!applyEdits()) return;
  const { px } = state;
  const baud = $('baud').value;
  const context = {
    phase: null, acknowledged: 0, total: state.check.flashLength, baud,
    command: state.file.getField('command'), addressRange: state.file.getField('addressRange'),
  };
  let rateStart = null;
  const downloader = new px.Downloader(state.port, {
    onLog: log,
    onProgress(info) {
      if (info.phase !== state.phase) {
        setPhase(info.phase);
        log(`phase ${info.phase}`);
      }
      context.phase = info.phase;
      context.acknowledged = info.bytesAcknowledged;
      if (info.bytesTotal) context.total = info.bytesTotal;
      const total = context.total || 1;
      if (info.phase === 'transfer') {
        rateStart ??= { time: performance.now(), bytes: info.bytesAcknowledged };
        const seconds = (performance.now() - rateStart.time) / 1000;
        const rate = seconds > 0.2 ? (info.bytesAcknowledged - rateStart.bytes) / seconds : 0;
        $('progress').value = info.bytesAcknowledged / total;
        $('progress-text').textContent = `${humanBytes(info.bytesAcknowledged)} of ${humanBytes(total)}` +
          (rate ? `, ${humanBytes(rate)}/s` : '');
      } else {
        $('progress').removeAttribute('value');
        $('progress-text').textContent = info.text;
      }
    },
  });
  state.downloader = downloader;
  $('result').hidden = true;
  setPhase('probe');
  updateButtons();
  log(`download ${state.name} at ${baud} baud`);
  try {
    // One call, probe and download: Cancel holds anywhere in it.
    const done = await downloader.download(state.file, { baudRate: Number(baud), probe: true });
    $('progress').value = 1;
    showResult(true, `done: ${humanBytes(done.bytesAcknowledged)} flashed in ${done.seconds.toFixed(1)} s`);
  } catch (error) {
    if (!(error instanceof px.PraxLoadError)) throw error;
    const [text, advice] = describeFailure(error, context);
    showResult(false, text, advice);
  } finally {
    downloader.close();
    state.downloader = null;
    const ended = $('result').className === 'ok';
    setPhase(null);
    if (ended) for (const li of $('phases').children) li.className = 'done';
    updateButtons();
  }
}

async function main() {
  if (!('serial' in navigator)) {
    $('no-serial').hidden = false;
    $('port').disabled = true;
  }
  try {
    state.px = await createPraxLoad();
  } catch (error) {
    $('load-error').hidden = false;
    $('load-error').textContent = `The library did not load: ${error.message}`;
    return;
  }
  $('version').textContent = `library ${state.px.version}`;
  $('file').addEventListener('change', async () => {
    const picked = $('file').files[0];
    if (picked) await openFile(new Uint8Array(await picked.arrayBuffer()), picked.name);
  });
  $('raw-image').addEventListener('change', () => state.bytes && openFile(state.bytes, state.name));
  $('save').addEventListener('click', saveFile);
  $('port').addEventListener('click', choosePort);
  $('download').addEventListener('click', download);
  $('cancel').addEventListener('click', () => state.downloader?.cancel());
  $('copy-log').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('log').textContent);
    } catch {
      getSelection().selectAllChildren($('log'));
    }
  });
  document.body.dataset.ready = 'true';
  updateButtons();
}

main();
