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

// The library's erase wait: the device must acknowledge the erase within it.
const ERASE_LIMIT_S = 300;

const state = {
  px: null, file: null, bytes: null, name: '', port: null, downloader: null, phase: null, check: null,
  serial: 'serial' in navigator, invalid: new Set(), eraseTimer: null,
  // Chosen ports ({ port, name }); one without the loop, any number with it.
  ports: [],
  // The running loop over every port, and the session's record.
  station: null, records: [],
};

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

// 75 s as "1:15".
function clock(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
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
    case 11:
      return ['the device\'s old bootloader takes seven data bits, and this data area holds bytes above 0x7F',
        'nothing was sent: such a file needs a device with a new bootloader (8 data bits)'];
    case 24:
      return ['another download runs in this page', 'wait for it to end'];
    case 30:
      return [`the port cannot be opened: ${error.message}`,
        'nothing was sent; check the cable and the adapter, and that no other program holds the port'];
    case 32:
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
  const running = state.downloader !== null || state.station !== null;
  const flashes = Boolean(state.file && state.check?.wouldFlash);
  const loop = $('loop').checked;
  $('download').disabled = running || state.ports.length === 0 || !flashes || state.invalid.size > 0;
  $('download').textContent = loop ? 'Start' : 'Download';
  $('cancel').textContent = loop ? 'Stop' : 'Cancel';
  $('cancel').disabled = !running;
  $('loop').disabled = running;
  $('settle-label').hidden = !loop;
  // One download's steps mean nothing for many ports: their rows say it.
  $('phases').hidden = loop;
  $('progress').hidden = loop;
  $('save-record').disabled = state.records.length === 0;
  $('port').disabled = running || !state.serial;
  $('file').disabled = running;
  $('raw-image').disabled = running;
  $('save').disabled = running || !flashes || state.invalid.size > 0;
  for (const input of $('fields').querySelectorAll('input')) input.disabled = running;
}

function setPhase(phase) {
  state.phase = phase;
  const at = PHASE_ORDER.indexOf(phase);
  for (const li of $('phases').children) {
    const i = PHASE_ORDER.indexOf(li.dataset.phase);
    li.className = phase === null ? '' : i < at ? 'done' : i === at ? 'active' : '';
  }
}

// The erase can take minutes: its time so far against the library's limit.
function watchErase(on) {
  clearInterval(state.eraseTimer);
  state.eraseTimer = null;
  if (!on) return;
  const start = performance.now();
  const show = () => {
    $('progress-text').textContent =
      `erasing ${state.file.getField('addressRange')}: ${clock((performance.now() - start) / 1000)} ` +
      `of at most ${clock(ERASE_LIMIT_S)}`;
  };
  show();
  state.eraseTimer = setInterval(show, 1000);
}

// [term, value] pairs into a <dl>, shown.
function showTerms(dl, pairs) {
  dl.replaceChildren();
  for (const [term, value] of pairs) {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    dl.append(dt, dd);
  }
  dl.hidden = false;
}

const label = (name) => FIELD_NAMES.find(([n]) => n === name)[1];

// What a download will send, from the values the file holds now (edits
// included), and which of them are edited and not saved.
function showPlan() {
  const plan = $('plan');
  const file = state.file;
  if (!file || !state.check?.wouldFlash) {
    plan.hidden = true;
    $('edited').hidden = true;
    return;
  }
  const edited = [...$('fields').querySelectorAll('input.changed')].map((input) => input.name);
  const mark = (name) => (edited.includes(name) ? ' (edited, not saved)' : '');
  const rate = $('baud').value;
  const rows = [
    ['Download command', `${state.px.escape(file.getField('command'))}${mark('command')}, each entry with ",${rate})"`],
    ['Erases', `${state.px.escape(file.getField('addressRange'))}${mark('addressRange')}`],
    ['Then sends', `${humanBytes(state.check.flashLength)} in ${state.check.segments} segments, ` +
      `at ${rate},8,N,1 (an old bootloader: at 9600,7,E,1)`],
  ];
  showTerms(plan, rows);
  const note = $('edited');
  note.hidden = edited.length === 0;
  note.textContent = `Edited, not saved: ${edited.map(label).join(', ')}. A download sends the edited values; ` +
    '"Save edited file" keeps them.';
}

// A field's input: the value as the tool prints it. One that holds bytes
// that are not plain text shows them escaped and is not edited here.
function fieldInput(file, name, editable) {
  const input = document.createElement('input');
  input.type = 'text';
  input.name = name;
  const plain = file.getField(name);
  const shown = state.px.escape(file.fieldBytes(name));
  input.value = shown;
  input.dataset.original = shown;
  input.readOnly = name === 'prefix' || !editable || shown !== plain;
  input.title = name === 'prefix' ? 'follows from Specials'
    : shown !== plain ? 'holds bytes that are not text: shown escaped, as praxload info shows them'
      : !editable ? 'this file would not flash: editing its header does not mend it' : '';
  input.addEventListener('input', () => {
    input.classList.toggle('changed', input.value !== input.dataset.original);
    // The file takes the value at once, so that what the page shows is
    // what a download sends.
    try {
      file.setField(name, input.value);
      state.invalid.delete(name);
      input.setCustomValidity('');
    } catch (error) {
      state.invalid.add(name);
      input.setCustomValidity(error.message);
      input.reportValidity();
    }
    const prefix = $('fields').querySelector('input[name="prefix"]');
    if (prefix) prefix.value = state.px.escape(file.fieldBytes('prefix'));
    showPlan();
    updateButtons();
  });
  return input;
}

function showFields(file, editable) {
  const body = $('fields').querySelector('tbody');
  body.replaceChildren();
  state.invalid.clear();
  for (const [name, text] of FIELD_NAMES) {
    const row = document.createElement('tr');
    const head = document.createElement('td');
    head.textContent = text;
    const cell = document.createElement('td');
    cell.append(fieldInput(file, name, editable));
    row.append(head, cell);
    body.append(row);
  }
  $('fields').hidden = false;
}

// The check in words a technician reads; the tool's own text goes beside.
function verdictWords(check, rawImage) {
  if (check.wouldFlash) return 'This file would flash.';
  const bare = rawImage ? '' : ' If it is a bare firmware image (no header), tick "bare image".';
  const { stop } = check;
  if (!rawImage && !check.headerComplete) {
    if (check.headerStatus === 'cannotOpen') return 'This file cannot be read.';
    const where = check.headerStatus === 'tooLong' ? 'its first 2048 bytes hold' : 'it has';
    return `This is not a service file: ${where} only ${check.terminators} of the 7 header fields.${bare}`;
  }
  if (check.headerStatus === 'emptyCommand' || check.header !== 'valid' && check.headerStatus === 'valid') {
    return 'This file names no download command, so no device would switch to download mode for it.';
  }
  if (check.headerStatus === 'dataTooLarge') return 'Its data area is larger than a download can take.';
  switch (check.walkEnd) {
    case 'noFinalSegment':
      return `Its data area has no end mark (a last segment of length 0) after ${stop.segment - 1} segments: ` +
        `the file is cut short.${bare}`;
    case 'segmentTooLong':
      // At the very first segment head: noise, not a data area.
      if (stop.segment === 1) {
        return `This does not look like a service file's data: its first segment's length starts with ` +
          `${stop.firstLengthByte}, where a device takes at most 120.${bare}`;
      }
      return `Segment ${stop.segment} is longer than a device takes: a download would stop there.${bare}`;
    case 'headIncomplete':
    case 'bodyIncomplete':
      // A length far beyond the file's: noise, not a segment head.
      if (check.walkEnd === 'bodyIncomplete' && stop.length > Math.max(1 << 20, 64 * check.dataLength)) {
        return `This does not look like a service file's data: segment ${stop.segment} claims ` +
          `${humanBytes(stop.length)}, and the whole data area is ${humanBytes(check.dataLength)}.${bare}`;
      }
      return `The file is cut short: segment ${stop.segment} is not complete (${humanBytes(stop.available)} of it ` +
        `are there).${bare}`;
    default:
      return `This file would not flash.${bare}`;
  }
}

async function showFacts(bytes, check, rawImage) {
  // What the digest is of, in its label: the data area when there is one.
  const ofData = rawImage || check.headerComplete;
  const digested = ofData ? bytes.subarray(check.headerLength) : bytes;
  const of = ofData ? 'of the data area' : 'of the whole file';
  const facts = [
    ['Header', rawImage ? 'none (a bare image)' : check.headerComplete
      ? `7 fields, ${check.headerLength} bytes` : `incomplete: ${check.terminators} of 7 fields`],
    ['Data area', ofData ? `${humanBytes(check.dataLength)} (${check.dataLength} bytes)` : '-'],
    ['Sent by a download', check.wouldFlash ? `${humanBytes(check.flashLength)}, ${check.segments} segments` : '-'],
    [`CRC-32 ${of}`, crc32(digested)],
    [`SHA-256 ${of}`, await sha256(digested)],
  ];
  showTerms($('facts'), facts);
  const verdict = $('verdict');
  verdict.hidden = false;
  verdict.className = `verdict ${check.wouldFlash ? 'ok' : 'bad'}`;
  verdict.textContent = verdictWords(check, rawImage);
  $('verdict-detail').hidden = check.wouldFlash;
  $('verdict-detail').textContent =
    check.wouldFlash ? '' : `praxload check: ${state.px.escape(check.whyNot || check.header)}`;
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
    showFields(state.file, state.check.wouldFlash);
  } catch (error) {
    $('fields').hidden = true;
    log(`${px.escape(name)}: ${error.message}`);
  }
  await showFacts(bytes, state.check, rawImage);
  log(`${px.escape(name)}: ${humanBytes(bytes.length)}, ${state.check.wouldFlash ? 'would flash' : 'would not flash'}`);
  showPlan();
  updateButtons();
}

// Hands the browser a file to save as name (its downloads); returns name.
function offer(blob, name) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  return name;
}

async function saveFile() {
  let saved;
  try {
    saved = state.file.save();
  } catch (error) {
    showResult(false, `not saved: ${error.message}`, 'a value that ends in a backslash cannot be saved');
    return;
  }
  const name = offer(new Blob([saved], { type: 'application/octet-stream' }),
    state.name.replace(/\.bin$/i, '.prg') || 'firmware.prg');
  $('save-note').textContent = `saved as ${name} (${humanBytes(saved.length)}): see your downloads`;
  $('raw-image').checked = false;
  await openFile(saved, name);
}

async function choosePort() {
  let port;
  try {
    port = await navigator.serial.requestPort();
  } catch (error) {
    log(`no port chosen: ${error.message}`);
    return;
  }
  const info = port.getInfo?.() ?? {};
  const ids = info.usbVendorId !== undefined
    ? `USB ${info.usbVendorId.toString(16).padStart(4, '0')}:${(info.usbProductId ?? 0).toString(16).padStart(4, '0')}`
    : 'a serial port';
  // Without the loop a port replaces the one before; with it, ports add up.
  if (!$('loop').checked) state.ports = [];
  if (!state.ports.some((entry) => entry.port === port)) {
    state.ports.push({ port, name: `port ${state.ports.length + 1} (${ids})` });
  }
  $('port-name').textContent = state.ports.length === 1 ? `${ids} chosen`
    : `${state.ports.length} ports chosen: ${state.ports.map((entry) => entry.name).join(', ')}`;
  log(`port: ${ids}`);
  updateButtons();
}

// Why the data went at that setting, when it is not the rate chosen (as
// the tool says it); empty when it is.
function lineReason(done, baud) {
  if (!done.line || done.line === `${baud},8,N,1`) return '';
  if (done.oldBootloader) {
    return `an old bootloader takes the download at its own setting, whatever rate is chosen (${baud} was chosen)`;
  }
  return 'the device took the download command only in the old bootloader\'s form, which leaves the line at ' +
    `the boot setting (${baud} was chosen, and not used)`;
}

function settingWords(done, baud) {
  if (!done.line) return '';
  const why = lineReason(done, baud);
  return ` at ${done.line}${why ? `: ${why}` : ''}`;
}

async function download() {
  const { px } = state;
  const baud = $('baud').value;
  const file = state.file;
  const edited = [...$('fields').querySelectorAll('input.changed')].map((input) => label(input.name));
  const context = {
    phase: null, acknowledged: 0, total: state.check.flashLength, baud,
    command: px.escape(file.getField('command')), addressRange: px.escape(file.getField('addressRange')),
  };
  let rateStart = null;
  const downloader = new px.Downloader(state.ports[0].port, {
    onLog: log,
    onProgress(info) {
      if (info.phase !== state.phase) {
        setPhase(info.phase);
        log(`phase ${info.phase}`);
        watchErase(info.phase === 'erase');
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
      } else if (info.phase !== 'erase') {
        $('progress').removeAttribute('value');
        $('progress-text').textContent = info.text;
      }
    },
  });
  state.downloader = downloader;
  $('result').hidden = true;
  setPhase('probe');
  updateButtons();
  log(`download ${px.escape(state.name)}${edited.length ? ` (edited, not saved: ${edited.join(', ')})` : ''}` +
    ` at ${baud} baud: command ${context.command}, erase ${context.addressRange}`);
  let ok = false;
  try {
    // One call, probe and download: Cancel holds anywhere in it.
    const done = await downloader.download(file, { baudRate: Number(baud), probe: true });
    $('progress').value = 1;
    ok = true;
    showResult(true, `done: ${humanBytes(done.bytesAcknowledged)} flashed in ${done.seconds.toFixed(1)} s` +
      settingWords(done, baud));
  } catch (error) {
    if (!(error instanceof px.PraxLoadError)) throw error;
    const [text, advice] = describeFailure(error, context);
    showResult(false, text, advice);
  } finally {
    watchErase(false);
    downloader.close();
    state.downloader = null;
    setPhase(null);
    if (ok) for (const li of $('phases').children) li.className = 'done';
    // No step's status outlives the call: the result says how it ended.
    $('progress-text').textContent = '';
    if (!ok) $('progress').value = 0;
    updateButtons();
  }
}

// ---- Flash every device that comes ----------------------------------------
// Each port has its own copy of the library (one probe or download runs at
// a time in one) and serves on its own: it listens for a bootloader, flashes
// the device, records the attempt, then waits until the device has left
// (its line quiet of "No Program" for the settle time) before it takes the
// next, so that no device is flashed twice by mistake.

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function stationRow(entry) {
  if (!entry.row) {
    entry.row = document.createElement('tr');
    entry.row.dataset.port = entry.name;
    entry.row.append(...['name', 'state', 'ok', 'failed'].map((cls) => {
      const td = document.createElement('td');
      td.className = cls;
      return td;
    }));
    $('stations').querySelector('tbody').append(entry.row);
  }
  return entry.row;
}

function showStation(entry, text) {
  const row = stationRow(entry);
  row.querySelector('.name').textContent = entry.name;
  row.querySelector('.state').textContent = text;
  row.querySelector('.ok').textContent = String(entry.ok);
  row.querySelector('.failed').textContent = String(entry.failed);
  if (text !== entry.shown) log(`${entry.name}: ${text}`);
  entry.shown = text;
}

function showRecords() {
  const ok = state.records.filter((r) => r.result === 0).length;
  $('record-section').hidden = state.records.length === 0;
  $('record-summary').textContent = `${state.records.length} attempts: ${ok} ok, ${state.records.length - ok} failed`;
  $('record').textContent = state.records.map((r) => JSON.stringify(r)).join('\n');
  updateButtons();
}

function saveRecord() {
  const text = state.records.map((r) => `${JSON.stringify(r)}\n`).join('');
  offer(new Blob([text], { type: 'application/x-ndjson' }),
    `praxload-record-${new Date().toISOString().replace(/[:.]/g, '-')}.jsonl`);
}

// The attempt as one record line, with the header fields that say what went.
function record(entry, shift, outcome) {
  state.records.push({
    time: new Date().toISOString(),
    port: entry.name,
    file: shift.name,
    sha256: shift.sha256,
    result: outcome.result,
    result_text: outcome.text,
    ok: outcome.result === 0,
    ...(outcome.result !== 0 && { message: outcome.message }),
    ...(outcome.result === 9 && { cancelled: true }),
    bootloader: outcome.oldBootloader ? 'old' : 'new',
    baud: outcome.baud,
    ...(outcome.line &&
      { line: outcome.line, line_reason: lineReason(outcome, shift.baud) || 'the download rate, as chosen' }),
    bytes_acknowledged: outcome.acknowledged,
    bytes_total: shift.total,
    seconds: Number(outcome.seconds.toFixed(3)),
    OrderNumber: shift.fields.orderNumber,
    SWRevision: shift.fields.swRevision,
    DeviceType: shift.fields.deviceType,
  });
  showRecords();
}

async function serve(entry, shift, station) {
  const px = await createPraxLoad();
  const file = px.openServiceFile(shift.bytes, { name: shift.name });
  let acknowledged = 0;
  const downloader = new px.Downloader(entry.port, {
    onLog: (text) => log(`${entry.name}: ${text}`),
    onProgress(info) {
      acknowledged = info.bytesAcknowledged;
      if (info.phase === 'probe') return;
      showStation(entry, info.phase === 'transfer'
        ? `flashing: ${humanBytes(info.bytesAcknowledged)} of ${humanBytes(shift.total)}` : `flashing: ${info.phase}`);
    },
  });
  entry.downloader = downloader;
  // After an attempt the device must leave before the next is taken.
  let mustLeave = false;
  let quietSince = null;
  try {
    while (!station.stopped) {
      if (!mustLeave) showStation(entry, 'waiting for a device');
      let heard;
      try {
        heard = await downloader.probe();
      } catch (error) {
        if (station.stopped) break;
        // A port that failed or vanished took its device with it: what
        // comes next is another. One that cannot be opened now may come
        // back: a few tries a second at most.
        mustLeave = false;
        quietSince = null;
        showStation(entry, `port: ${error.message}; trying again`);
        await delay(1000);
        continue;
      }
      if (!heard) {
        quietSince ??= performance.now();
        if (mustLeave && performance.now() - quietSince >= station.settleMs) mustLeave = false;
        continue;
      }
      quietSince = null;
      if (mustLeave) {
        const after = entry.last === 0 ? 'a complete' : 'a failed';
        showStation(entry, `still in its bootloader after ${after} download: take it off`);
        continue;
      }
      const started = performance.now();
      acknowledged = 0;
      let outcome;
      try {
        const done = await downloader.download(file, { baudRate: shift.baud });
        outcome = { result: 0, text: px.resultText(0), baud: Number(done.line?.split(',')[0] ?? shift.baud),
          acknowledged: done.bytesAcknowledged, oldBootloader: done.oldBootloader, line: done.line };
        entry.ok++;
      } catch (error) {
        if (!(error instanceof px.PraxLoadError)) throw error;
        outcome = { result: error.result, text: px.resultText(error.result), message: error.message,
          baud: downloader.oldBootloader ? 9600 : shift.baud, acknowledged, oldBootloader: downloader.oldBootloader };
        entry.failed++;
      }
      outcome.seconds = (performance.now() - started) / 1000;
      entry.last = outcome.result;
      record(entry, shift, outcome);
      mustLeave = true;
      showStation(entry, outcome.result === 0 ? 'done: take it off, then put on the next'
        : `failed: ${outcome.text}; take it off`);
    }
  } finally {
    downloader.close();
    file.close();
    entry.downloader = null;
    showStation(entry, 'stopped');
  }
}

async function startStation() {
  // The file is fixed for the session: these bytes, edits included, go to
  // every device, whatever happens to the file later.
  let bytes;
  try {
    bytes = state.file.save();
  } catch (error) {
    showResult(false, `not started: ${error.message}`);
    return;
  }
  const check = state.px.inspect(bytes);
  const shift = {
    bytes, name: state.name, baud: Number($('baud').value), total: check.flashLength,
    sha256: await sha256(bytes.subarray(check.headerLength)),
    fields: Object.fromEntries(['orderNumber', 'swRevision', 'deviceType'].map((n) => [n, state.file.getField(n)])),
  };
  const station = { stopped: false, settleMs: Math.max(0.5, Number($('settle').value) || 3) * 1000 };
  state.station = station;
  $('result').hidden = true;
  $('stations').hidden = false;
  $('stations').querySelector('tbody').replaceChildren();
  for (const entry of state.ports) Object.assign(entry, { ok: 0, failed: 0, row: null, shown: null, last: null });
  updateButtons();
  log(`flashing every device that comes on ${state.ports.length} port(s): ${state.name} at ${shift.baud} baud`);
  const served = await Promise.allSettled(state.ports.map((entry) => serve(entry, shift, station)));
  for (const failure of served.filter((s) => s.status === 'rejected')) log(`a port's loop ended: ${failure.reason}`);
  state.station = null;
  const ok = state.ports.reduce((n, e) => n + e.ok, 0);
  const failed = state.ports.reduce((n, e) => n + e.failed, 0);
  showResult(failed === 0, `stopped: ${ok} devices flashed, ${failed} failed`);
  updateButtons();
}

function stopStation() {
  const station = state.station;
  if (!station) return;
  station.stopped = true;
  for (const entry of state.ports) entry.downloader?.cancel();
}

async function main() {
  if (!state.serial) {
    $('no-serial').hidden = false;
    $('port-name').textContent = 'this browser has no Web Serial: no port can be chosen here';
    $('port').title = 'this browser has no Web Serial';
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
  $('baud').addEventListener('change', showPlan);
  $('download').addEventListener('click', () => ($('loop').checked ? startStation() : download()));
  $('cancel').addEventListener('click', () => (state.station ? stopStation() : state.downloader?.cancel()));
  $('loop').addEventListener('change', updateButtons);
  $('save-record').addEventListener('click', saveRecord);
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
