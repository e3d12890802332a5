// PraxLoad for JavaScript: the library itself, built to WebAssembly, with
// service files as bytes and a downloader over a Web Serial port (or any
// object with its open(), close(), readable and writable). Works in pages
// and in Node; praxload.wasm sits beside this file.
import createPraxLoadCore from './praxload-core.mjs';
// The numbers of the host side of the line, from the serial library's
// header (generated at build time).
import { LINE } from './praxload-line.mjs';

const { CR, ACK, NAK } = LINE;

// The C interface's codes that this module raises itself, and the old
// bootloader's refusal of a data area, which a page tells apart.
const Result = Object.freeze({
  OK: 0,
  BOOTLOADER_NOT_HEARD: 1,
  CANCELLED: 9,
  DATA_NEEDS_8_BITS: 11,
  INVALID_ARGUMENT: 20,
  NOT_A_SERVICE_FILE: 22,
  BUSY: 24,
  PORT_CANNOT_OPEN: 30,
  PORT_FAILED: 32,
});

// Field names and their praxload_field numbers.
const FIELDS = Object.freeze({
  comment: 1,
  command: 2,
  addressRange: 3,
  orderNumber: 4,
  swRevision: 5,
  deviceType: 6,
  specials: 7,
  prefix: 8,
});
const PHASES = ['idle', 'probe', 'handshake', 'erase', 'transfer'];
const MODE_BOOT = 1;

// A read that ends at CR waits up to PACKET_TIMEOUT_MS for the answer; a
// read with no end character (probe, handshake) waits POLL_WAIT_MS for a
// first byte and ends after POLL_QUIET_MS of silence; a line change waits
// TURNAROUND_MS after the last write for its bytes to leave a real adapter
// at the old setting.
const ANSWER_TIMEOUT_MS = LINE.PACKET_TIMEOUT_MS;
const SHORTEST_ANSWER_TIMEOUT_MS = LINE.SHORTEST_PACKET_TIMEOUT_MS;
const FIRST_BYTE_MS = LINE.POLL_WAIT_MS;
// Under a time scale the library's pauses shrink while a device's answer
// delay stays real time: a handshake read then waits this long for a first
// byte, so that an attempt's two reads span most of a second (as the
// tool's under --time-scale).
const SCALED_FIRST_BYTE_MS = 400;
const SILENCE_MS = LINE.POLL_QUIET_MS;
const TURNAROUND_MS = LINE.TURNAROUND_MS;
// A stream that fails this often without a byte between is taken as lost.
const MAX_READ_ERRORS_IN_A_ROW = 50;
// How long the port's own steps may take: open, and each step of a close.
const OPEN_WAIT_MS = 5000;
const CLOSE_STEP_WAIT_MS = 500;
const PORT_CLOSE_WAIT_MS = 2000;

export class PraxLoadError extends Error {
  constructor(result, message, options) {
    super(message, options);
    this.name = 'PraxLoadError';
    this.result = result;
  }
}

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder('utf-8');

async function loadWasm(imports) {
  const url = new URL('./praxload.wasm', import.meta.url);
  if (url.protocol === 'file:' && typeof process === 'object' && process.versions?.node) {
    const { readFile } = await import('node:fs/promises');
    return (await WebAssembly.instantiate(await readFile(url), imports)).instance;
  }
  try {
    return (await WebAssembly.instantiateStreaming(fetch(url, { credentials: 'same-origin' }), imports)).instance;
  } catch {
    // A server that sends .wasm under another type.
    const response = await fetch(url, { credentials: 'same-origin' });
    if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
    return (await WebAssembly.instantiate(await response.arrayBuffer(), imports)).instance;
  }
}

// "9600,7,E,1" as Web Serial's open() options.
function serialOptions(setting) {
  const [baud, bits, parity, stop] = setting.split(',');
  return {
    baudRate: Number(baud),
    dataBits: Number(bits),
    parity: { N: 'none', E: 'even', O: 'odd' }[parity] ?? 'none',
    stopBits: Number(stop),
  };
}

// Web Serial's open() options as "9600,7,E,1".
function settingText(options) {
  return `${options.baudRate},${options.dataBits},${options.parity[0].toUpperCase()},${options.stopBits}`;
}

function sameOptions(a, b) {
  return a && b && a.baudRate === b.baudRate && a.dataBits === b.dataBits && a.parity === b.parity &&
    a.stopBits === b.stopBits;
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Settles with promise, or rejects with a TimeoutError after ms (what
// names the step that took too long); the timer never outlives it (in Node
// a pending timer would hold the process). A port may never settle a
// promise: every wait on it goes through here.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new DOMException(`${what} did not end within ${ms} ms`, 'TimeoutError')), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// One port for the length of a probe or download: a pump reads the port's
// stream into a queue, so that a read with a timeout never leaves a pending
// read behind, a stream replaced after a parity, framing or break error is
// taken up again, and a cancel wakes the waiting read at once. No method
// rejects: a failure of the port is kept in `failure`.
class Line {
  constructor(port, log) {
    this.port = port;
    this.log = log;
    this.options = null;
    this.queue = [];
    this.queued = 0;
    this.waiter = null;
    this.reader = null;
    this.pumping = null;
    this.failure = null;
    this.aborted = false;
    this.dropCr = false;
    this.lastWriteEnd = 0;
  }

  // Opens the port at options, or keeps it when it is open at them already.
  async configure(options) {
    if (this.aborted) return false;
    if (sameOptions(this.options, options)) return true;
    if (this.options) {
      // The last bytes leave at the old setting.
      const wait = this.lastWriteEnd + TURNAROUND_MS - performance.now();
      if (wait > 0) await this.race(delay(wait)).catch(() => {});
      await this.close();
    }
    if (this.aborted) return false;
    try {
      await this.race(within(this.port.open(options), OPEN_WAIT_MS, 'the open'));
    } catch (error) {
      this.fail(`the port cannot be opened at ${options.baudRate} baud: ${error?.message ?? error}`, error);
      return false;
    }
    if (this.aborted) return false;
    this.options = options;
    this.dropPending();
    this.log(`line ${settingText(options)}`);
    this.pumping = this.pump();
    return true;
  }

  async pump() {
    let errorsInARow = 0;
    while (this.options && !this.failure) {
      const readable = this.port.readable;
      if (!readable) {
        this.fail('the port has no readable stream: it was closed or lost');
        return;
      }
      let reader;
      try {
        reader = readable.getReader();
      } catch (error) {
        this.fail(`the port's stream cannot be read: ${error?.message ?? error}`, error);
        return;
      }
      this.reader = reader;
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          if (value?.length) {
            errorsInARow = 0;
            this.push(value);
          }
        }
      } catch (error) {
        // Web Serial replaces the readable stream after a parity, framing,
        // break or overrun error: the bytes are lost, the line goes on.
        if (this.options) {
          this.log(`read error: ${error?.name ?? ''} ${error?.message ?? error}`.trim());
          if (++errorsInARow > MAX_READ_ERRORS_IN_A_ROW) {
            this.fail(`the port's stream keeps failing: ${error?.message ?? error}`, error);
            return;
          }
        }
      } finally {
        try {
          reader.releaseLock();
        } catch {
          // a reader whose read is still pending
        }
        this.reader = null;
      }
      if (!this.options) return;
      await delay(0);
    }
  }

  push(bytes) {
    this.queue.push(bytes);
    this.queued += bytes.length;
    this.wake();
  }

  wake() {
    const waiter = this.waiter;
    this.waiter = null;
    if (waiter) waiter();
  }

  // Resolves when bytes come, the line fails or is aborted, or after ms.
  wait(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiter = null;
        resolve();
      }, Math.max(0, ms));
      this.waiter = () => {
        clearTimeout(timer);
        resolve();
      };
    });
  }

  // Settles with promise, or rejects when the line is aborted first. One
  // wait at a time (the library makes one call at a time), held in one
  // slot, so that a long download leaves nothing behind per packet.
  race(promise) {
    return new Promise((resolve, reject) => {
      if (this.aborted) {
        reject(new Error('cancelled'));
        return;
      }
      this.abortWait = () => reject(new Error('cancelled'));
      Promise.resolve(promise).then(resolve, reject).finally(() => {
        this.abortWait = null;
      });
    });
  }

  fail(text, cause) {
    if (this.failure) return;
    this.failure = text;
    this.failureCause = cause;
    this.log(text);
    this.wake();
    this.onFailure?.();
  }

  abort() {
    this.aborted = true;
    this.abortWait?.();
    this.wake();
  }

  stopped() {
    return this.aborted || this.failure !== null;
  }

  // Takes count bytes off the queue.
  take(count) {
    const out = new Uint8Array(count);
    let at = 0;
    while (at < count) {
      const head = this.queue[0];
      const n = Math.min(head.length, count - at);
      out.set(head.subarray(0, n), at);
      at += n;
      if (n === head.length) this.queue.shift();
      else this.queue[0] = head.subarray(n);
    }
    this.queued -= count;
    return out;
  }

  // Where CR is in the queue (within max bytes), or -1.
  indexOf(byte, max) {
    let at = 0;
    for (const chunk of this.queue) {
      const limit = Math.min(chunk.length, max - at);
      const i = chunk.subarray(0, limit).indexOf(byte);
      if (i >= 0) return at + i;
      at += chunk.length;
      if (at >= max) break;
    }
    return -1;
  }

  lastQueued() {
    const chunk = this.queue[this.queue.length - 1];
    return chunk ? chunk[chunk.length - 1] : -1;
  }

  dropPending() {
    this.queue = [];
    this.queued = 0;
    this.dropCr = false;
  }

  dropLeadingCr() {
    if (this.dropCr && this.queued > 0) {
      this.dropCr = false;
      if (this.queue[0][0] === CR) this.take(1);
    }
  }

  async send(bytes) {
    if (this.stopped() || !this.options) return false;
    // Nothing that came before a write answers it: an answer sent twice,
    // or noise, would else be taken for this write's answer and shift every
    // later one by a packet.
    this.dropPending();
    let writer;
    try {
      writer = this.port.writable.getWriter();
      // As the serial library's: the write wait, or twice the bytes' time
      // on the wire when that is longer.
      const wire = (2 * bytes.length * LINE.BITS_PER_CHARACTER * 1000) / this.options.baudRate;
      await this.race(within(writer.write(bytes), Math.max(LINE.WRITE_WAIT_MS, Math.ceil(wire)), 'the write'));
    } catch (error) {
      if (!this.aborted) this.fail(`the port cannot be written: ${error?.message ?? error}`, error);
      return false;
    } finally {
      try {
        writer?.releaseLock();
      } catch {
        // a write still pending after a cancel
      }
    }
    this.lastWriteEnd = performance.now() + (bytes.length * LINE.BITS_PER_CHARACTER * 1000) / this.options.baudRate;
    return true;
  }

  // One answer: through CR when endChar is CR, else what comes until the
  // line is quiet. timeScale shortens the waits as a simulator's
  // --time-scale does.
  async receive(max, endChar, timeScale) {
    if (endChar === CR) {
      const timeout = Math.max(SHORTEST_ANSWER_TIMEOUT_MS, ANSWER_TIMEOUT_MS / timeScale);
      const deadline = performance.now() + timeout;
      for (;;) {
        this.dropLeadingCr();
        const cr = this.indexOf(CR, max);
        if (cr >= 0) return this.take(cr + 1);
        if (this.queued >= max) return this.take(max);
        // A bare ACK or NAK decides the answer; a CR after it is dropped.
        const last = this.lastQueued();
        if (last === ACK || last === NAK) {
          this.dropCr = true;
          return this.take(this.queued);
        }
        const left = deadline - performance.now();
        if (left <= 0 || this.stopped()) return this.take(Math.min(this.queued, max));
        await this.wait(left);
      }
    }
    const first = performance.now() + (timeScale > 1 ? Math.max(FIRST_BYTE_MS, SCALED_FIRST_BYTE_MS) : FIRST_BYTE_MS);
    while (this.queued === 0) {
      const left = first - performance.now();
      if (left <= 0 || this.stopped()) return new Uint8Array(0);
      await this.wait(left);
    }
    for (;;) {
      if (this.queued >= max || this.stopped()) break;
      const before = this.queued;
      await this.wait(SILENCE_MS);
      if (this.queued === before) break;
    }
    return this.take(Math.min(this.queued, max));
  }

  // Stops the pump and closes the port; never rejects.
  async close() {
    const wasOpen = this.options !== null;
    this.options = null;
    if (!wasOpen) return;
    const steps = [
      ['the read\'s cancel', () => this.reader?.cancel(), CLOSE_STEP_WAIT_MS],
      ['the reader', () => this.pumping, CLOSE_STEP_WAIT_MS],
      ['the port\'s close', () => this.port.close(), PORT_CLOSE_WAIT_MS],
    ];
    for (const [what, step, ms] of steps) {
      try {
        await within(Promise.resolve().then(step), ms, what);
      } catch (error) {
        // A stream that failed already rejects its cancel: nothing to say.
        if (what !== steps[0][0] || error?.name === 'TimeoutError') {
          this.log(`closing the port: ${error?.message ?? error}`);
        }
      }
    }
  }
}

class ServiceFile {
  #px;
  #handle;
  #dir;
  #path;
  #rawImage;
  #dirty = false;

  constructor(px, handle, dir, path, rawImage) {
    this.#px = px;
    this.#handle = handle;
    this.#dir = dir;
    this.#path = path;
    this.#rawImage = rawImage;
  }

  #open() {
    if (!this.#handle) throw new PraxLoadError(Result.INVALID_ARGUMENT, 'the service file is closed');
    return this.#handle;
  }

  static fieldNumber(name) {
    const field = Object.hasOwn(FIELDS, name) ? FIELDS[name] : undefined;
    if (field === undefined) throw new PraxLoadError(Result.INVALID_ARGUMENT, `unknown field: ${name}`);
    return field;
  }

  getField(name) {
    return fromUtf8.decode(this.fieldBytes(name));
  }

  // The value's bytes as the file holds them (':' unescaped).
  fieldBytes(name) {
    const field = ServiceFile.fieldNumber(name);
    return this.#px.readBytes((buffer, size) => this.#px.core._praxload_file_get_field(this.#open(), field, buffer, size));
  }

  setField(name, value) {
    const field = ServiceFile.fieldNumber(name);
    const result = this.#px.withText(String(value), (text) =>
      this.#px.core._praxload_file_set_field(this.#open(), field, text));
    this.#px.check(result);
    this.#dirty = true;
  }

  get dataLength() {
    return this.#px.core._px_file_data_length(this.#open());
  }

  get rawImage() {
    return this.#rawImage;
  }

  // The whole new service file. The save runs on the module's in-memory
  // files, which only this page (or Node process) sees: the lock and the
  // owner checks that guard a save on disk have nothing to guard there, and
  // the bytes reach a disk only where the host writes them.
  save() {
    const { core } = this.#px;
    this.#px.guardInMemory(this.#path);
    const result = this.#px.withText(this.#path, (path) => core._praxload_file_save(this.#open(), path));
    if (result !== Result.OK) {
      const errno = core._praxload_file_save_error_number(this.#handle);
      throw new PraxLoadError(result, `save failed: ${this.#px.resultText(result)}${errno ? ` (errno ${errno})` : ''}`);
    }
    this.#dirty = false;
    this.#rawImage = false;
    return core.FS.readFile(this.#path);
  }

  // For the downloader: the file's path, saved first when fields changed.
  pathForDownload() {
    this.#open();
    if (this.#dirty) this.save();
    return { path: this.#path, rawImage: this.#rawImage };
  }

  close() {
    if (!this.#handle) return;
    this.#px.core._praxload_file_close(this.#handle);
    this.#handle = 0;
    this.#px.removeDir(this.#dir);
  }
}

class PraxLoad {
  constructor(core) {
    this.core = core;
    this.version = core.UTF8ToString(core._praxload_version());
    this.PraxLoadError = PraxLoadError;
    this.Result = Result;
    this.nextId = 1;
    // ASYNCIFY keeps one suspended call per module: one probe or download
    // at a time in this module (another createPraxLoad() serves another port).
    this.running = false;
    // Ports whose last call is still closing them.
    this.closing = new WeakMap();
    core.pxHosts = new Map();
    core.FS.mkdir('/praxload');
    const px = this;
    this.Downloader = class extends Downloader {
      constructor(port, options) {
        super(px, port, options);
      }
    };
  }

  resultText(result) {
    return this.core.UTF8ToString(this.core._praxload_result_text(result));
  }

  check(result) {
    if (result !== Result.OK) throw new PraxLoadError(result, this.resultText(result));
  }

  withText(text, f) {
    const { core } = this;
    const size = core.lengthBytesUTF8(text) + 1;
    const buffer = core._malloc(size);
    try {
      core.stringToUTF8(text, buffer, size);
      return f(buffer);
    } finally {
      core._free(buffer);
    }
  }

  // A snprintf-style getter's whole value, NUL bytes included.
  readBytes(get) {
    const { core } = this;
    const length = get(0, 0);
    const buffer = core._malloc(length + 1);
    try {
      get(buffer, length + 1);
      return core.HEAPU8.slice(buffer, buffer + length);
    } finally {
      core._free(buffer);
    }
  }

  // Bytes (or a string's UTF-8) as the praxload tool prints them: valid
  // UTF-8 as it is, control characters and invalid bytes as C escapes and
  // \xNN, so that every byte shows.
  escape(bytes) {
    const { core } = this;
    const data = typeof bytes === 'string' ? utf8.encode(bytes) : bytes;
    const buffer = core._malloc(Math.max(1, data.length));
    try {
      core.HEAPU8.set(data, buffer);
      return core.UTF8ToString(core._px_escaped(buffer, data.length));
    } finally {
      core._free(buffer);
    }
  }

  // The save's safety rests on the file system it runs on: allow it only in
  // the module's own in-memory folder.
  guardInMemory(path) {
    const { node } = this.core.FS.lookupPath(path.slice(0, path.lastIndexOf('/')));
    if (node.mount.type !== this.core.FS.filesystems.MEMFS) {
      throw new PraxLoadError(Result.INVALID_ARGUMENT, `not an in-memory folder: ${path}`);
    }
  }

  removeDir(dir) {
    const { FS } = this.core;
    try {
      for (const name of FS.readdir(dir)) if (name !== '.' && name !== '..') FS.unlink(`${dir}/${name}`);
      FS.rmdir(dir);
    } catch {
      // already gone
    }
  }

  #place(bytes, name) {
    if (!(bytes instanceof Uint8Array)) throw new PraxLoadError(Result.INVALID_ARGUMENT, 'bytes must be a Uint8Array');
    const dir = `/praxload/${this.nextId++}`;
    this.core.FS.mkdir(dir);
    const path = `${dir}/${String(name ?? 'file.prg').replace(/[/\0]/g, '_') || 'file.prg'}`;
    this.core.FS.writeFile(path, bytes);
    return { dir, path };
  }

  openServiceFile(bytes, { rawImage = false, name } = {}) {
    const { dir, path } = this.#place(bytes, name);
    const { core } = this;
    const out = core._malloc(4);
    try {
      const result = this.withText(path, (p) => core._praxload_file_open(p, rawImage, out));
      const handle = core.HEAPU32[out >> 2];
      if (result !== Result.OK) {
        if (handle) core._praxload_file_close(handle);
        this.removeDir(dir);
        throw new PraxLoadError(result, this.resultText(result));
      }
      return new ServiceFile(this, handle, dir, path, rawImage);
    } finally {
      core._free(out);
    }
  }

  // What `praxload check` says of these bytes, before anything is sent.
  inspect(bytes, { rawImage = false } = {}) {
    const { dir, path } = this.#place(bytes, 'inspect.prg');
    const { core } = this;
    try {
      this.withText(path, (p) => core._px_inspect(p, rawImage));
      const text = (i) => core.UTF8ToString(core._px_inspection_text(i));
      const number = (i) => core._px_inspection_number(i);
      return {
        wouldFlash: number(0) === 1,
        header: text(1),
        whyNot: text(2),
        headerLength: number(1),
        dataLength: number(2),
        flashLength: number(3),
        segments: number(4),
        bytesAfterFinal: number(5),
        // Why not, in numbers: the header's status and fields found, and
        // where the walk of the data area stopped.
        headerStatus: text(3),
        headerComplete: number(6) === 1,
        terminators: number(7),
        walkEnd: text(4) || null,
        stop: { segment: number(8), firstLengthByte: number(9), length: number(10), available: number(11) },
      };
    } finally {
      this.removeDir(dir);
    }
  }
}

class Downloader {
  #px;
  #port;
  #options;
  #handle = 0;
  #id;
  #line = null;
  #baudRate = null;
  #running = null;

  constructor(px, port, options = {}) {
    if (!port || typeof port.open !== 'function' || typeof port.close !== 'function') {
      throw new PraxLoadError(Result.INVALID_ARGUMENT, 'port must have open() and close()');
    }
    this.#px = px;
    this.#port = port;
    this.#options = options;
    this.#id = px.nextId++;
  }

  get oldBootloader() {
    return this.#handle !== 0 && this.#px.core._praxload_old_bootloader(this.#handle) !== 0;
  }

  #downloader() {
    if (this.#handle) return this.#handle;
    const { core } = this.#px;
    const host = {
      send: (bytes) => this.#line.send(bytes),
      receive: (max, endChar) => this.#line.receive(max, endChar, this.#timeScale()),
      setMode: (mode) => this.#setMode(mode),
      progress: (text, value) => this.#progress(text, value),
      error: (code) => this.#log(`report_error ${code}`),
    };
    core.pxHosts.set(this.#id, host);
    this.#handle = core._px_downloader_new(this.#id);
    if (!this.#handle) throw new PraxLoadError(23, this.#px.resultText(23));
    return this.#handle;
  }

  #timeScale() {
    return this.#options.timeScale > 0 ? this.#options.timeScale : 1;
  }

  #log(text) {
    try {
      this.#options.onLog?.(text);
    } catch {
      // the host's own failure
    }
  }

  #bootOptions() {
    return serialOptions(this.#px.core.UTF8ToString(this.#px.core._praxload_boot_mode_parameters(this.#handle)));
  }

  async #setMode(mode) {
    const options = mode === MODE_BOOT
      ? this.#bootOptions()
      : { baudRate: Number(this.#baudRate), dataBits: 8, parity: 'none', stopBits: 1 };
    await this.#line.configure(options);
  }

  #progress(text, value, phase = PHASES[this.#px.core._praxload_current_phase(this.#handle)] ?? 'idle') {
    const { core } = this.#px;
    // The setting the data goes at: an old bootloader takes it at its boot
    // setting, whatever rate was asked for.
    if (phase === 'transfer' && this.#running && !this.#running.transferLine && this.#line?.options) {
      this.#running.transferLine = settingText(this.#line.options);
    }
    const info = {
      phase,
      text,
      value,
      bytesAcknowledged: core._px_bytes_acknowledged(this.#handle),
      bytesTotal: core._px_bytes_total(this.#handle),
    };
    try {
      this.#options.onProgress?.(info);
    } catch (error) {
      this.#log(`onProgress threw: ${error?.message ?? error}`);
    }
  }

  #refuseWhileRunning() {
    if (this.#px.running) throw new PraxLoadError(Result.BUSY, this.#px.resultText(Result.BUSY));
  }

  // One probe() or download() call, which may run the library more than
  // once: a cancel holds for the whole call, also between its steps.
  async #call(body) {
    this.#refuseWhileRunning();
    const px = this.#px;
    px.running = true;
    this.#running = { cancelled: false, transferLine: null };
    try {
      return await body(this.#running);
    } finally {
      this.#running = null;
      px.running = false;
    }
  }

  // Runs one probe or download of the library: the port opened at the boot
  // setting, closed at the end whatever happened.
  async #run(name, call, running, started) {
    const px = this.#px;
    const handle = this.#downloader();
    const { core } = px;
    const line = new Line(this.#port, (text) => this.#log(text));
    this.#line = line;
    line.onFailure = () => core._praxload_cancel(handle);
    try {
      // A cancelled call may still be closing this port.
      await px.closing.get(this.#port);
      if (running.cancelled) return Result.CANCELLED;
      core._px_set_time_scale(this.#timeScale());
      const opened = await line.configure(this.#bootOptions());
      // A cancel before the library runs: its next call would forget it.
      if (running.cancelled) return Result.CANCELLED;
      if (!opened) throw new PraxLoadError(Result.PORT_CANNOT_OPEN, line.failure, { cause: line.failureCause });
      started?.();
      const result = await core.ccall(call, 'number', ['number'], [handle], { async: true });
      if (line.failure && !running.cancelled) {
        throw new PraxLoadError(Result.PORT_FAILED, `${line.failure} (during the ${name})`, {
          cause: line.failureCause,
        });
      }
      return result;
    } finally {
      // A cancel's result comes at once; the next call on this port waits
      // for the close.
      const closing = line.close();
      px.closing.set(this.#port, closing);
      if (!running.cancelled) await closing;
      this.#line = null;
    }
  }

  #fail(result) {
    throw new PraxLoadError(result, this.#px.resultText(result));
  }

  // The library's probe shows no progress of its own. Ok or not heard.
  async #probe(running) {
    const result = await this.#run('probe', 'praxload_probe', running, () =>
      this.#progress('listening for the bootloader', 0, 'probe'));
    if (result !== Result.OK && result !== Result.BOOTLOADER_NOT_HEARD) this.#fail(result);
    return result === Result.OK;
  }

  probe() {
    return this.#call((running) => this.#probe(running));
  }

  async download(file, { baudRate = 115200, probe = false } = {}) {
    if (!(file instanceof ServiceFile)) throw new PraxLoadError(Result.INVALID_ARGUMENT, 'not a service file object');
    const { core } = this.#px;
    // Refused before it changes anything: the rate, the file and its saved
    // state belong to the call that runs.
    this.#refuseWhileRunning();
    const handle = this.#downloader();
    const rate = String(baudRate);
    this.#px.check(this.#px.withText(rate, (text) => core._praxload_set_download_baudrate(handle, text)));
    this.#baudRate = rate;
    const { path, rawImage } = file.pathForDownload();
    this.#px.check(this.#px.withText(path, (p) => core._praxload_open(handle, p, rawImage)));
    try {
      return await this.#call(async (running) => {
        const started = performance.now();
        let heard = null;
        if (probe) {
          heard = await this.#probe(running);
          this.#log(heard ? `bootloader heard: ${this.oldBootloader ? 'old' : 'new'}` : 'no bootloader heard; trying anyway');
        }
        const result = running.cancelled ? Result.CANCELLED : await this.#run('download', 'praxload_download', running);
        if (result !== Result.OK) this.#fail(result);
        return {
          bytesAcknowledged: core._px_bytes_acknowledged(handle),
          seconds: (performance.now() - started) / 1000,
          heard,
          oldBootloader: this.oldBootloader,
          line: running.transferLine,
        };
      });
    } finally {
      core._praxload_close(handle);
    }
  }

  // Stops a running probe() or download() call, wherever it is: it rejects
  // with result 9 within a fraction of a second, the pending read included.
  cancel() {
    if (!this.#handle || !this.#running) return;
    this.#running.cancelled = true;
    this.#px.core._praxload_cancel(this.#handle);
    this.#line?.abort();
  }

  // Frees the library's downloader; not while it runs.
  close() {
    if (!this.#handle) return;
    if (this.#running) throw new PraxLoadError(Result.BUSY, this.#px.resultText(Result.BUSY));
    this.#px.core._praxload_downloader_free(this.#handle);
    this.#px.core.pxHosts.delete(this.#id);
    this.#handle = 0;
  }
}

export async function createPraxLoad() {
  let loadFailed;
  const loadFailure = new Promise((resolve, reject) => (loadFailed = reject));
  const core = await Promise.race([
    createPraxLoadCore({
      instantiateWasm(imports, receiveInstance) {
        loadWasm(imports).then((instance) => receiveInstance(instance), loadFailed);
        return {};
      },
    }),
    loadFailure,
  ]);
  return new PraxLoad(core);
}
