// A test-only port with the SerialPort interface (open, close, readable,
// writable) whose bytes and line settings go over a WebSocket to
// web/bridge/serial_bridge.py, which applies them to a pseudo-terminal.
// Headless Chromium has no port chooser and Web Serial cannot see a
// pseudo-terminal, so the tests and the benchmark hand the library this.
//
// It behaves as Web Serial does where the glue depends on it: open() of an
// open port and close() with a locked stream reject; a read error replaces
// the readable stream (failRead), a lost device leaves none (lose). Faults
// for the tests: rejectOpens, rejectWrites.
export class WebSocketSerialPort {
  #url;
  #socket = null;
  #answers = [];
  #controller = null;

  constructor(url) {
    this.#url = url;
    this.readable = null;
    this.writable = null;
    this.opens = [];
    this.rejectOpens = 0;
    this.rejectWrites = 0;
    this.bytesWritten = 0;
    this.bytesRead = 0;
    this.lastRead = null;
    this.turnarounds = [];
  }

  async #connect() {
    if (this.#socket) return;
    const socket = new WebSocket(this.#url);
    socket.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new DOMException('Failed to reach the bridge.', 'NetworkError'));
    });
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') {
        this.#answers.shift()?.(JSON.parse(event.data));
      } else {
        if (!this.#controller) return;
        this.bytesRead += event.data.byteLength;
        this.lastRead = performance.now();
        this.#controller.enqueue(new Uint8Array(event.data));
      }
    };
    socket.onclose = () => {
      this.#socket = null;
      for (const answer of this.#answers.splice(0)) answer({ op: 'error', message: 'the bridge went away' });
      if (this.readable) this.lose();
    };
    this.#socket = socket;
  }

  #request(request) {
    return new Promise((resolve, reject) => {
      this.#answers.push((answer) => {
        if (answer.op === 'error') reject(new DOMException(answer.message, 'NetworkError'));
        else resolve(answer);
      });
      this.#socket.send(JSON.stringify(request));
    });
  }

  #newReadable() {
    this.readable = new ReadableStream({
      start: (controller) => {
        this.#controller = controller;
      },
      cancel: () => {
        this.#controller = null;
      },
    });
  }

  async open(options) {
    if (this.readable) throw new DOMException('The port is already open.', 'InvalidStateError');
    if (this.rejectOpens > 0) {
      this.rejectOpens--;
      throw new DOMException('Failed to open serial port.', 'NetworkError');
    }
    await this.#connect();
    const { baudRate, dataBits = 8, parity = 'none', stopBits = 1 } = options;
    await this.#request({ op: 'open', baudRate, dataBits, parity, stopBits });
    this.opens.push({ baudRate, dataBits, parity, stopBits });
    this.#newReadable();
    this.writable = new WritableStream({
      write: (chunk) => {
        if (this.rejectWrites > 0) {
          this.rejectWrites--;
          throw new DOMException('Failed to write.', 'NetworkError');
        }
        this.bytesWritten += chunk.length;
        // From the last answer to this write: the page's own share of a
        // packet's turn, for the benchmark.
        if (this.lastRead !== null) this.turnarounds.push(performance.now() - this.lastRead);
        this.lastRead = null;
        this.#socket?.send(chunk);
      },
    });
  }

  async close() {
    if (!this.readable && !this.writable) throw new DOMException('The port is already closed.', 'InvalidStateError');
    if (this.readable?.locked || this.writable?.locked) {
      throw new DOMException('Cannot close a port with a locked stream.', 'InvalidStateError');
    }
    this.readable = null;
    this.writable = null;
    this.#controller = null;
    if (this.#socket) await this.#request({ op: 'close' });
  }

  // A parity (or framing, break, overrun) error: the stream fails and
  // another takes its place, as Web Serial does.
  failRead(name = 'ParityError') {
    const controller = this.#controller;
    this.#newReadable();
    controller?.error(new DOMException('Parity error.', name));
  }

  // The device went away: the streams fail and none follows.
  lose() {
    const controller = this.#controller;
    this.#controller = null;
    this.readable = null;
    this.writable = null;
    controller?.error(new DOMException('The device has been lost.', 'NetworkError'));
  }

  disconnect() {
    this.#socket?.close();
  }
}
