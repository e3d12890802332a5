// A device inside the test with no wire, whose answers a script gives, and
// which keeps what it takes as its flash: each write is one of the host's
// sends (a download command, the erase command, a packet). The download
// command is answered after the reopen at the new rate, as a real
// bootloader's answer comes; the script answers the erase and the packets.
// An open at the boot rate starts a new session (the device back in its
// bootloader, announcing "No Program" once): flashed() is the last
// session's.
//
// script({ step: 'erase' } | { step: 'packet', n, attempt }) returns
// { take, chunks }: whether the device keeps the packet (it did ACK it) and
// the chunks it sends back, each its own read on the host's side.
//
// hangs names steps of the port whose promise never settles, as a broken
// driver's may: { cancel: true } (the reader's cancel), { close: true },
// { open: K } (the K-th open), { write: K } (packet K's write).
export const ACK = '\x06\r';
export const NAK = '\x15\r';

const BOOT_RATE = 9600;
const never = () => new Promise(() => {});

export class ScriptedPort {
  #attempts = new Map();
  #controller = null;
  #switching = false;

  constructor(script, hangs = {}) {
    this.script = script;
    this.hangs = hangs;
    this.opens = [];
    this.writes = [];
    this.flash = [];
    this.readable = null;
    this.writable = null;
    this.erased = false;
  }

  #answer(chunks) {
    for (const text of chunks) this.#controller?.enqueue(Uint8Array.from(text, (c) => c.charCodeAt(0)));
  }

  async open(options) {
    this.opens.push(options);
    if (this.opens.length === this.hangs.open) await never();
    if (options.baudRate === BOOT_RATE && this.erased) {
      this.erased = false;
      this.flash = [];
      this.#attempts.clear();
    }
    this.readable = new ReadableStream({
      start: (c) => (this.#controller = c),
      cancel: () => (this.hangs.cancel ? never() : undefined),
    });
    if (options.baudRate === BOOT_RATE && !this.erased) this.#answer(['No Program\r\n']);
    if (this.#switching) this.#answer(['NOW IN DOWNLOAD MODE\r\n']);
    this.#switching = false;
    this.writable = new WritableStream({
      write: (chunk) => {
        const hangs = this.erased && this.flash.length + 1 === this.hangs.write;
        return hangs ? never() : this.#take(new Uint8Array(chunk));
      },
    });
  }

  #take(bytes) {
    this.writes.push(bytes);
    if (!this.erased) {
      const text = new TextDecoder('latin1').decode(bytes);
      if (text.includes('DL(')) {
        this.#switching = true;
        return;
      }
      this.erased = true;
      const { chunks } = this.script({ step: 'erase' });
      this.#answer(chunks);
      return;
    }
    const n = this.flash.length + 1;
    const attempt = (this.#attempts.get(n) ?? 0) + 1;
    this.#attempts.set(n, attempt);
    const { take, chunks } = this.script({ step: 'packet', n, attempt });
    if (take) this.flash.push(bytes);
    this.#answer(chunks);
  }

  // What the device keeps, packet after packet.
  flashed() {
    const out = new Uint8Array(this.flash.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const packet of this.flash) {
      out.set(packet, at);
      at += packet.length;
    }
    return out;
  }

  async close() {
    if (this.hangs.close) await never();
    this.readable = null;
    this.writable = null;
    this.#controller = null;
  }
}
