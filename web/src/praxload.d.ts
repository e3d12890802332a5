// TypeScript declarations of praxload.mjs.

/** A failure with the C interface's result code (praxload_c.h). */
export class PraxLoadError extends Error {
  readonly name: 'PraxLoadError';
  /** 5 packet refused, 7 no answer, 9 cancelled, 20 invalid argument,
   * 22 not a service file, 24 busy, 30 the port cannot be opened, 32 the
   * port failed or vanished during the probe or download,
   * 41 to 52 and 54 why a save failed, ... */
  readonly result: number;
}

export type FieldName =
  | 'comment' | 'command' | 'addressRange' | 'orderNumber'
  | 'swRevision' | 'deviceType' | 'specials' | 'prefix';

export interface ServiceFile {
  /** The value as read or as last set (':' unescaped). Throws 20 for an unknown name. */
  getField(name: FieldName): string;
  /** The value's bytes as the file holds them (':' unescaped). */
  fieldBytes(name: FieldName): Uint8Array;
  /** Sets a field (nothing is saved yet). Throws 20 for an unknown name or 'prefix'. */
  setField(name: FieldName, value: string): void;
  /** Bytes of the data area (after the header; the whole image for a raw image). */
  readonly dataLength: number;
  readonly rawImage: boolean;
  /** The whole new service file with the fields set; throws 50 for a value ending in '\\'. */
  save(): Uint8Array;
  close(): void;
}

/** What the praxload tool's check says of a file, before anything is sent. */
export interface Inspection {
  wouldFlash: boolean;
  /** "valid", or why the header is not. */
  header: string;
  /** Why a download would not flash; "" when it would. */
  whyNot: string;
  headerLength: number;
  dataLength: number;
  /** Bytes through the final segment: what a download sends. */
  flashLength: number;
  segments: number;
  bytesAfterFinal: number;
  /** Why not, in parts: the header scan's status, whether the header is
   * complete (seven fields), and how many field terminators it has. */
  headerStatus: 'valid' | 'cannotOpen' | 'incomplete' | 'tooLong' | 'emptyCommand' | 'dataTooLarge';
  headerComplete: boolean;
  terminators: number;
  /** Where the walk of the data area ended; null when it was not walked. */
  walkEnd: 'finalSegment' | 'noFinalSegment' | 'headIncomplete' | 'segmentTooLong' | 'bodyIncomplete' | null;
  /** The segment (from 1) it ended in, its first length byte, its length,
   * and the bytes of it present. */
  stop: { segment: number; firstLengthByte: number; length: number; available: number };
}

export type Phase = 'idle' | 'probe' | 'handshake' | 'erase' | 'transfer';

export interface ProgressInfo {
  phase: Phase;
  /** The library's status text, as its C callback gets it. */
  text: string;
  /** 0 starts a phase, -1 the erase, 100 comes with a failure, else the share sent. */
  value: number;
  bytesAcknowledged: number;
  /** Bytes through the final segment; 0 before the transfer has walked them. */
  bytesTotal: number;
}

/** What a port must offer: a Web Serial SerialPort, or any object like it. */
export interface PortLike {
  open(options: { baudRate: number; dataBits?: number; parity?: 'none' | 'even' | 'odd'; stopBits?: number }): Promise<void>;
  close(): Promise<void>;
  readonly readable: ReadableStream<Uint8Array> | null;
  readonly writable: WritableStream<Uint8Array> | null;
}

export interface DownloaderOptions {
  onProgress?(info: ProgressInfo): void;
  /** Line settings, read errors and port failures, as text. */
  onLog?(text: string): void;
  /** Protocol time runs this many times faster: for a simulator started with
   * the same --time-scale. */
  timeScale?: number;
}

export interface DownloadDone {
  bytesAcknowledged: number;
  seconds: number;
  /** Whether the call's probe heard a bootloader; null without a probe. */
  heard: boolean | null;
  oldBootloader: boolean;
  /** The line setting the data went at, such as "115200,8,N,1"; an old
   * bootloader takes it at its boot setting "9600,7,E,1", whatever
   * baudRate asked for. */
  line: string | null;
}

export interface Downloader {
  /** Listens for the bootloader: true when one answered (an old 7E1 one
   * included, which later calls then use); false on a silent line. */
  probe(): Promise<boolean>;
  /** Downloads the file (saved first if fields were set); rejects with
   * PraxLoadError. With probe, listens for the bootloader first (and goes
   * on when none is heard). The port is opened at the setting each step
   * needs and closed at the end. */
  download(file: ServiceFile, options?: { baudRate?: number; probe?: boolean }): Promise<DownloadDone>;
  /** Stops a running probe() or download() call wherever it is, between
   * its probe and its download too: it rejects with result 9 within half
   * a second. Does nothing when no call runs. */
  cancel(): void;
  /** Whether the last probe heard an old (7E1) bootloader. */
  readonly oldBootloader: boolean;
  /** Frees the library's downloader; throws 24 while it runs. */
  close(): void;
}

export interface PraxLoad {
  /** The library's version, such as "3.0.0". */
  readonly version: string;
  readonly PraxLoadError: typeof PraxLoadError;
  /** The codes this module raises itself, by name (OK, CANCELLED, BUSY, PORT_CANNOT_OPEN, ...). */
  readonly Result: Readonly<Record<string, number>>;
  /** Throws PraxLoadError 22 when the bytes are not a service file. */
  openServiceFile(bytes: Uint8Array, options?: { rawImage?: boolean; name?: string }): ServiceFile;
  inspect(bytes: Uint8Array, options?: { rawImage?: boolean }): Inspection;
  resultText(result: number): string;
  /** Bytes (or a string) as the praxload tool prints them: valid UTF-8 as
   * it is, control characters and invalid bytes as \t, \n, \xNN. */
  escape(bytes: Uint8Array | string): string;
  /** One probe or download at a time per module: a second one meanwhile
   * rejects with 24; another createPraxLoad() serves another port at once. */
  readonly Downloader: new (port: PortLike, options?: DownloaderOptions) => Downloader;
}

export function createPraxLoad(): Promise<PraxLoad>;
