/* praxload_c.h: the C interface of PraxLoad, for hosts in C, C#, Python,
 * LabVIEW or any language that can call C, and for C++ hosts built with
 * another compiler than the library. C99; the same header compiles as C++.
 *
 * A host gives praxload_downloader_new() its callbacks (the line and the
 * user), opens a service file, may read and set its header fields and save
 * it, and runs praxload_probe() and praxload_download().
 *
 * Error handling: every operation that can fail returns a praxload_result;
 * PRAXLOAD_OK (0) is success, and praxload_result_text() gives a stable
 * short English text for each code. Branch on the codes, never on texts.
 * Nothing is printed, nothing is thrown, no errno is left for the host
 * (praxload_save_error_number() gives the one behind a failed save).
 *
 * Context: each callback gets the context pointer of its praxload_host, so
 * two downloaders, in one thread or in two, tell their calls apart without
 * any thread-local state. A callback runs only inside praxload_probe() or
 * praxload_download() of its own downloader, on the thread that called it;
 * a callback may itself run another downloader.
 *
 * Busy: while a probe or download of a downloader runs (in its callbacks),
 * praxload_open(), praxload_save(), praxload_probe() and
 * praxload_download() of that same downloader return PRAXLOAD_BUSY and
 * change nothing, and praxload_close() does nothing: the file stays the
 * running operation's, which goes on unharmed. Save before or after.
 *
 * Thread safety: a downloader serves one thread at a time, except for
 * praxload_cancel(), which any thread or a signal handler may call, and
 * praxload_current_phase(), praxload_bytes_acknowledged() and
 * praxload_bytes_total(), which any thread may call while a probe or
 * download runs (for a progress display): they read atomically, so a
 * count is never torn, also on 32-bit hosts. Downloaders are independent
 * of each other.
 *
 * Lifetimes: texts handed out (praxload_boot_mode_parameters,
 * praxload_result_text, praxload_version) are constants of the library,
 * valid while it is loaded; field values are copied into the caller's
 * buffer. Pointers passed to a callback are valid only during that call.
 *
 * Field values are bytes: the library applies no character encoding, and
 * a value may hold any byte but NUL. The praxload tool writes its
 * arguments' bytes, which are UTF-8 on a UTF-8 system; a host that shows
 * or takes text says which encoding it uses (UTF-8 is the convention).
 *
 * Shared objects: libPraxLoad.so.3 on Linux (the number is the major
 * version; libPraxLoad.so links against it), libPraxLoad.dll on Windows.
 * A host that loads the library by name uses these.
 */
#ifndef PRAXLOAD_C_H
#define PRAXLOAD_C_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "praxload/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Outcome of an operation. 1 to 11: how a probe or download ended (the
 * C++ praxload::Result); 20 to 24: arguments, opening and overlap; 30 to
 * 32: the serial-line library's ports (praxload/serial.h; 32 is also a
 * praxload::Result); 41 to 52 and 54: why a save failed (40 + the C++
 * praxload::SaveFailure). */
typedef enum praxload_result {
  PRAXLOAD_OK = 0,
  PRAXLOAD_BOOTLOADER_NOT_HEARD = 1, /**< probe: no "No Program" in five reads */
  PRAXLOAD_HANDSHAKE_FAILED = 2,     /**< no download command answered (report_error got -1) */
  PRAXLOAD_ERASE_FAILED = 3,         /**< erase not acknowledged in 300 s (report_error got -2) */
  PRAXLOAD_SEGMENT_TOO_LONG = 4,     /**< a segment's first length byte is above 120 */
  PRAXLOAD_PACKET_REFUSED = 5,       /**< the device answered one packet NAK ten times in a row */
  PRAXLOAD_BAD_ANSWER = 6,           /**< a packet's answer held neither ACK nor NAK */
  PRAXLOAD_NO_ANSWER = 7,            /**< a packet's receive brought nothing: a silent device */
  PRAXLOAD_DATA_INCOMPLETE = 8,      /**< the data area ends before its final segment */
  PRAXLOAD_CANCELLED = 9,            /**< praxload_cancel() stopped it */
  PRAXLOAD_NO_FILE = 10,             /**< no service file open */
  PRAXLOAD_DATA_NEEDS_8_BITS = 11,   /**< old bootloader (7E1) and a byte above 0x7F to send: nothing sent */

  PRAXLOAD_INVALID_ARGUMENT = 20,   /**< a null pointer, an unknown field, a text too long */
  PRAXLOAD_CANNOT_OPEN = 21,        /**< the file is missing, unreadable or no regular file */
  PRAXLOAD_NOT_A_SERVICE_FILE = 22, /**< opened, but its header is not valid */
  PRAXLOAD_OUT_OF_MEMORY = 23,
  PRAXLOAD_BUSY = 24,               /**< refused while a probe or download of this downloader runs */

  PRAXLOAD_PORT_CANNOT_OPEN = 30, /**< the port is missing, not a serial port, or cannot be set up */
  PRAXLOAD_PORT_BUSY = 31,        /**< another host holds the port */
  PRAXLOAD_PORT_FAILED = 32,      /**< the line failed or vanished during a probe or download */

  PRAXLOAD_SAVE_TEMP_FOLDER_UNUSABLE = 41,
  PRAXLOAD_SAVE_BUSY = 42,
  PRAXLOAD_SAVE_TEMP_COPY_FAILED = 43,
  PRAXLOAD_SAVE_SOURCE_CHANGED = 44,
  PRAXLOAD_SAVE_UNSAFE_TARGET_LINK = 45,
  PRAXLOAD_SAVE_TARGET_FOLDER_UNUSABLE = 46,
  PRAXLOAD_SAVE_WRITE_FAILED = 47,
  PRAXLOAD_SAVE_DISK_FULL = 48,
  PRAXLOAD_SAVE_REPLACE_FAILED = 49,
  PRAXLOAD_SAVE_FIELD_NOT_SAVABLE = 50,
  PRAXLOAD_SAVE_HEADER_TOO_LONG = 51,
  PRAXLOAD_SAVE_TARGET_IS_TEMP_FILE = 52,
  /* 53 (40 + SaveFailure::NoFile) is never given: that is PRAXLOAD_NO_FILE. */
  PRAXLOAD_SAVE_NOT_A_SERVICE_FILE = 54, /**< opened, but the header is not whole: nothing to keep */

  /* Not a result: makes the enumeration as wide as an int everywhere, so
   * that any code passed in comes out unchanged. */
  PRAXLOAD_RESULT_MAX_ENUM = 0x7FFFFFFF
} praxload_result;

/** The seven header fields, the file name, and the prefix carried in
 * Specials (read-only: it follows from Specials). */
typedef enum praxload_field {
  PRAXLOAD_FIELD_FILENAME = 0,
  PRAXLOAD_FIELD_COMMENT = 1,
  PRAXLOAD_FIELD_COMMAND = 2,
  PRAXLOAD_FIELD_ADDRESS_RANGE = 3,
  PRAXLOAD_FIELD_ORDER_NUMBER = 4,
  PRAXLOAD_FIELD_SW_REVISION = 5,
  PRAXLOAD_FIELD_DEVICE_TYPE = 6,
  PRAXLOAD_FIELD_SPECIALS = 7,
  PRAXLOAD_FIELD_PREFIX = 8,

  /* Not a field; as PRAXLOAD_RESULT_MAX_ENUM. */
  PRAXLOAD_FIELD_MAX_ENUM = 0x7FFFFFFF
} praxload_field;

/** Line settings that set_driver_mode asks for, as TyDriverMode. */
enum {
  PRAXLOAD_MODE_BOOT = 1,    /**< praxload_boot_mode_parameters() at the moment of the call */
  PRAXLOAD_MODE_DOWNLOAD = 2 /**< the download baud rate, 8N1 */
};

/** The host's side: the line and the user. Every callback is required and
 * gets context as its first argument; pointers passed in are valid only
 * during the call.
 *
 * send: write count bytes (any value, 0 included) to the line. The result
 *   is not examined: a failed send shows as a missing answer. The bytes
 *   must go out at the line setting in force when send was called, even if
 *   set_driver_mode follows at once.
 * receive: place at most max_count received bytes at the start of buffer
 *   and return how many; 0 or less for nothing. Each device answer must
 *   arrive whole within one call: calls are never joined, and a NUL byte
 *   ends what the library looks at in a call.
 *   end_char 0 (the probe and the handshake): the library polls, pausing
 *   100 ms after each call that did not bring the text it waits for (five
 *   calls in a probe, two after each download command). Return what has
 *   come once the line has been quiet for some milliseconds (20 ms holds
 *   an answer that an adapter hands over in bursts), or 0 after some tens
 *   of milliseconds when nothing came; a call may take longer, which
 *   delays the download and a cancel by as much. An answer split over two
 *   calls is not heard: "NOW IN DOW" then "NLOAD MODE" counts as no
 *   answer, the command is tried in its 7E1 form and then the next
 *   command, and with none left the download fails
 *   (PRAXLOAD_HANDSHAKE_FAILED).
 *   end_char CR (the erase, and once after each packet): the device
 *   answers ACK (0x06) or NAK (0x15), each followed by CR (0x0D), or a
 *   bare ACK. Return as soon as ACK, NAK or CR has come. In the erase the
 *   library calls back to back for up to 300 s, so block a while there
 *   (until CR, or some tens of milliseconds) rather than spin. After a
 *   packet it calls once and needs the answer: a call that brings neither
 *   ACK nor NAK ends the download (PRAXLOAD_NO_ANSWER for nothing,
 *   PRAXLOAD_BAD_ANSWER for other bytes), so an ACK must not be left for
 *   the next call; a CR that straggles in after a bare ACK and opens the
 *   next call is no answer either: skip it and keep waiting.
 * show_progress: a status text and a value: 0.0 starts a phase, -1.0 is
 *   the erase, 100.0 comes with a failure text, and "Downloading" carries
 *   the share sent so far (above 100.0 after resends).
 * report_error: -1 (no download command answered) or -2 (erase not
 *   acknowledged). praxload_download() returns the matching code too.
 * set_driver_mode: PRAXLOAD_MODE_BOOT or PRAXLOAD_MODE_DOWNLOAD; the new
 *   setting must be in force when it returns. The library calls it right
 *   after sending a download command, whose bytes must still go out at
 *   the old setting: where a drain returns before the bytes are on the
 *   wire or read by the other side (a pseudo-terminal, some USB
 *   adapters), wait about 25 ms after the last send before changing the
 *   line. For the boot mode read praxload_boot_mode_parameters() on every
 *   call: a probe may change it. The context is where a host keeps the
 *   downloader pointer for that. */
typedef struct praxload_host {
  void *context;
  bool (*send)(void *context, const uint8_t *data, uint32_t count);
  int32_t (*receive)(void *context, uint8_t *buffer, uint32_t max_count, uint8_t end_char);
  void (*show_progress)(void *context, const char *text, double progress);
  void (*report_error)(void *context, int32_t code);
  void (*set_driver_mode)(void *context, int mode);
} praxload_host;

/** A downloader: at most one open service file, the host's callbacks, the
 * download baud rate ("57600" at first) and the old-bootloader flag. */
typedef struct praxload_downloader praxload_downloader;

/** A new downloader with a copy of *host; no callback is called. NULL when
 * host is NULL or a callback is missing, or when memory runs out. */
PRAXLOAD_API praxload_downloader *praxload_downloader_new(const praxload_host *host);
/** Closes the downloader's file and frees it; NULL does nothing. Not while
 * one of its operations runs. */
PRAXLOAD_API void praxload_downloader_free(praxload_downloader *downloader);

/** Paths: on Windows UTF-8 (a path that is not valid UTF-8 is taken in the
 * ANSI code page); elsewhere bytes as the system takes them. */

/** Closes the open file, if any, and opens path: a service file, or with
 * raw_image a bare firmware image (no header; to be saved as a service
 * file). PRAXLOAD_CANNOT_OPEN, or PRAXLOAD_NOT_A_SERVICE_FILE for a header
 * that is incomplete, over 2048 bytes, has an empty Command or is followed
 * by more than 2^31 - 1 bytes; the fields of such a file can still be read
 * and set. PRAXLOAD_INVALID_ARGUMENT for a NULL argument; PRAXLOAD_BUSY
 * (the open file stays) while a probe or download runs. */
PRAXLOAD_API praxload_result praxload_open(praxload_downloader *downloader, const char *path, bool raw_image);
/** Closes the open file; harmless when none is open. Does nothing while a
 * probe or download runs. */
PRAXLOAD_API void praxload_close(praxload_downloader *downloader);
/** Saves the open file, with the fields set since it was opened, under path
 * (which may be its own) and goes on with the saved file. On failure the
 * target is as it was, and the code says why (PRAXLOAD_SAVE_*; see
 * praxload_save_error_number()). PRAXLOAD_NO_FILE with no file open,
 * PRAXLOAD_INVALID_ARGUMENT for a NULL argument.
 * PRAXLOAD_SAVE_NOT_A_SERVICE_FILE, touching nothing, for a file opened
 * (not as a raw image) whose header is incomplete, has no seventh ':'
 * within 2048 bytes or is followed by a data area too large: its fields
 * and the start of its data area are unknown, so there is nothing to keep
 * (open it as a raw image to make a service file of all of it); one whose
 * header is whole but has an empty Command is saved. A save to the path the
 * file was opened by fails with PRAXLOAD_SAVE_SOURCE_CHANGED, touching
 * nothing, when that path names another file by now (another save put its
 * edit there) or the file has changed since. A save stopped by a kill or
 * a crash leaves the target old or complete new, except on Windows for a
 * target held open (as in a save in place) where there is no rename with
 * POSIX semantics (before Windows 10, FAT, Wine): it is replaced through
 * ReplaceFileW, and a save stopped within that can leave it missing, with
 * the new file beside it under a random name. Overlapping saves of one
 * user, in threads or processes, wait for each other on a lock beside the
 * temporary file, at most 30 s; then PRAXLOAD_SAVE_BUSY. Saves in place of
 * one file, by any users with any temporary folders, also wait on a lock
 * on that file (30 s at most, then PRAXLOAD_SAVE_BUSY): the second then
 * finds the first one's file and fails with PRAXLOAD_SAVE_SOURCE_CHANGED,
 * so neither edit is silently undone. PRAXLOAD_BUSY,
 * with nothing written, while a probe or download of this downloader
 * runs. */
PRAXLOAD_API praxload_result praxload_save(praxload_downloader *downloader, const char *path);
/** The system error number (errno) behind the last failed save, 0 where
 * none applies or for NULL. */
PRAXLOAD_API int praxload_save_error_number(const praxload_downloader *downloader);

/** Copies a field's value, as read or as last set (':' unescaped, except in
 * the address range), into buffer: at most size - 1 bytes and a NUL, as
 * snprintf does. Returns the value's full length, which may exceed size -
 * 1; call with size 0 (buffer may then be NULL) to learn it. A value may
 * hold NUL bytes; the length counts them. Without an open file, for an
 * unknown field or a NULL downloader: the empty text and 0. */
PRAXLOAD_API size_t praxload_get_field(praxload_downloader *downloader, praxload_field field, char *buffer,
                                       size_t size);
/** Sets a field of the open file (nothing reaches the disk before
 * praxload_save()): ':' is escaped, the address range is filled up to 8
 * characters per half, Specials updates the prefix, and the file name
 * changes only what the downloader calls the file (nothing on disk; save
 * names its own target). PRAXLOAD_NO_FILE without an
 * open file; PRAXLOAD_INVALID_ARGUMENT for the prefix, an unknown field or
 * a NULL argument. A value ending in '\' cannot be saved (save fails with
 * PRAXLOAD_SAVE_FIELD_NOT_SAVABLE). */
PRAXLOAD_API praxload_result praxload_set_field(praxload_downloader *downloader, praxload_field field,
                                                const char *value);

/** The longest download baud-rate text a downloader takes, in characters
 * (nine digits: up to 999999999). */
#define PRAXLOAD_BAUDRATE_MAX_LENGTH 9

/** The baud rate the device is told to use in download mode, at most
 * PRAXLOAD_BAUDRATE_MAX_LENGTH characters, sent as it stands; the host sets the same rate on
 * PRAXLOAD_MODE_DOWNLOAD. PRAXLOAD_INVALID_ARGUMENT (and the old text
 * stays) for a longer text or NULL. */
PRAXLOAD_API praxload_result praxload_set_download_baudrate(praxload_downloader *downloader, const char *rate);
/** "9600,7,E,1" for an old bootloader, else "9600,8,N,1"; "" for NULL. */
PRAXLOAD_API const char *praxload_boot_mode_parameters(const praxload_downloader *downloader);
/** The old-bootloader flag: set by a probe that hears the bootloader at
 * seven data bits and even parity, or by the host. */
PRAXLOAD_API bool praxload_old_bootloader(const praxload_downloader *downloader);
PRAXLOAD_API void praxload_set_old_bootloader(praxload_downloader *downloader, bool old_bootloader);

/** Listens for the bootloader (about half a second when it is silent) and
 * tells its kind; sends nothing and puts the line at the boot setting.
 * PRAXLOAD_OK, PRAXLOAD_BOOTLOADER_NOT_HEARD or PRAXLOAD_CANCELLED;
 * PRAXLOAD_BUSY from a callback of this downloader's own probe or
 * download. */
PRAXLOAD_API praxload_result praxload_probe(praxload_downloader *downloader);
/** Runs the whole download of the open file: switch to download mode,
 * erase, transfer. Blocks until done (the erase alone may take five
 * minutes); every callback runs inside. PRAXLOAD_OK once the device
 * acknowledged the final segment, else the code of the failure
 * (PRAXLOAD_HANDSHAKE_FAILED to PRAXLOAD_DATA_NEEDS_8_BITS). For an old
 * bootloader (praxload_old_bootloader(): a probe heard it, or the host
 * said so) the line has seven data bits: a data area with a byte above
 * 0x7F among those it would send is refused with
 * PRAXLOAD_DATA_NEEDS_8_BITS before anything is sent and with no
 * callback (see praxload_file_seven_bit_clean()). A download starts
 * sending at the line setting in force: after an earlier download, put
 * the line back at the boot setting (or call praxload_probe()) first.
 * PRAXLOAD_BUSY from a callback of this downloader's own probe or
 * download. */
PRAXLOAD_API praxload_result praxload_download(praxload_downloader *downloader);
/** Makes a running praxload_probe() or praxload_download() of this
 * downloader return PRAXLOAD_CANCELLED at its next step: within 20 ms of
 * a pause, plus the receive call in progress. No callback is called after
 * that. Safe from any thread and from a signal handler (it sets a
 * lock-free flag). The next probe or download clears the flag, so a cancel
 * while nothing runs is forgotten; one during the callback that ends an
 * operation (its last progress call, or a failure's report) leaves that
 * operation's result. NULL does nothing. */
PRAXLOAD_API void praxload_cancel(praxload_downloader *downloader);
/** As praxload_cancel(), but the operation returns reason instead of
 * PRAXLOAD_CANCELLED: for a host whose line has failed
 * (PRAXLOAD_PORT_FAILED). A reason that is no result of a probe or
 * download (PRAXLOAD_OK among them) is taken as PRAXLOAD_CANCELLED. The
 * first cancel of an operation decides its reason. Safe as
 * praxload_cancel(). */
PRAXLOAD_API void praxload_cancel_because(praxload_downloader *downloader, praxload_result reason);
/** True while a cancel waits for the running operation to end, so that a
 * host's own waits (a receive) can end early; false for NULL. Safe from
 * any thread. */
PRAXLOAD_API bool praxload_cancel_pending(const praxload_downloader *downloader);

/** What a downloader is doing, for a progress display; callable from
 * inside a callback and from any other thread, as are the two counts
 * below. IDLE outside praxload_probe() and praxload_download(). */
typedef enum praxload_phase {
  PRAXLOAD_PHASE_IDLE = 0,
  PRAXLOAD_PHASE_PROBE,     /**< praxload_probe(): listening for the bootloader */
  PRAXLOAD_PHASE_HANDSHAKE, /**< sending the download commands */
  PRAXLOAD_PHASE_ERASE,     /**< waiting for the erase to be acknowledged */
  PRAXLOAD_PHASE_TRANSFER   /**< sending packets */
} praxload_phase;

/** The phase of the running operation; PRAXLOAD_PHASE_IDLE for NULL. */
PRAXLOAD_API praxload_phase praxload_current_phase(const praxload_downloader *downloader);
/** Bytes of the data area the device has acknowledged in the running (or
 * last) download; 0 for NULL. */
PRAXLOAD_API uint64_t praxload_bytes_acknowledged(const praxload_downloader *downloader);
/** Bytes of the data area through its final segment: what a complete
 * download sends once; known at the "Block transfer" text, 0 before, for
 * a data area without a complete final segment, or for NULL. */
PRAXLOAD_API uint64_t praxload_bytes_total(const praxload_downloader *downloader);
/** The download baud rate text ("57600" at first); "" for NULL. Valid until
 * the next praxload_set_download_baudrate() or praxload_downloader_free(). */
PRAXLOAD_API const char *praxload_download_baudrate(const praxload_downloader *downloader);

/** A service file without a downloader: the same reading, fields and saving
 * as a downloader's file, for hosts that only edit. One thread at a time. */
typedef struct praxload_file praxload_file;

/** Opens path as praxload_open() does and hands out the file in *file
 * (also when the result is PRAXLOAD_NOT_A_SERVICE_FILE, so that its fields
 * can be read and set); *file is NULL on other failures. */
PRAXLOAD_API praxload_result praxload_file_open(const char *path, bool raw_image, praxload_file **file);
/** Closes and frees file; NULL does nothing. */
PRAXLOAD_API void praxload_file_close(praxload_file *file);
/** As praxload_get_field(); the empty text and 0 for NULL. */
PRAXLOAD_API size_t praxload_file_get_field(const praxload_file *file, praxload_field field, char *buffer,
                                            size_t size);
/** As praxload_set_field(). */
PRAXLOAD_API praxload_result praxload_file_set_field(praxload_file *file, praxload_field field, const char *value);
/** As praxload_save(). */
PRAXLOAD_API praxload_result praxload_file_save(praxload_file *file, const char *path);
/** The system error number behind the file's last failed save, as
 * praxload_save_error_number(). */
PRAXLOAD_API int praxload_file_save_error_number(const praxload_file *file);
/** Bytes of the data area (after the header; the whole image for a raw
 * image); 0 for NULL. */
PRAXLOAD_API uint64_t praxload_file_data_length(const praxload_file *file);
/** True when every byte that a download sends from the data area (the
 * segment heads and chunks, up to the final segment or to where the data
 * area stops being whole) is below 0x80: the file can go to an old
 * bootloader, whose 7E1 line carries seven data bits, as well as to a
 * new one. False when such a byte is there (a download to an old
 * bootloader refuses the file with PRAXLOAD_DATA_NEEDS_8_BITS), when the
 * data area cannot be read, and for NULL. Reads the whole data area. */
PRAXLOAD_API bool praxload_file_seven_bit_clean(praxload_file *file);

/** A stable short English text for result, such as "erase not
 * acknowledged"; "unknown result" for a value not listed. Never NULL. */
PRAXLOAD_API const char *praxload_result_text(praxload_result result);
/** The library's version, such as "3.0.0" (PRAXLOAD_VERSION_STRING of the
 * library that is loaded, which may differ from the header's). */
PRAXLOAD_API const char *praxload_version(void);

#ifdef __cplusplus
}
#endif

#endif
