/* serial.h: the serial-line library beside PraxLoad (libPraxLoadSerial).
 * It opens a serial port by its path and gives a downloader whose line side
 * is done, so that a host only picks the port, the file and what the user
 * sees. The core library stays free of any line driver; this one is a
 * separate library that a host links as well. C99; compiles as C++.
 *
 * A host includes only this header: it brings the core C interface along.
 *
 * Error handling: as the core interface; praxload_result_text() names the
 * codes, PRAXLOAD_PORT_CANNOT_OPEN, PRAXLOAD_PORT_BUSY and
 * PRAXLOAD_PORT_FAILED included. Beside each code the line keeps its
 * reason as a text for the user: praxload_serial_open_with_message() for
 * an open, praxload_serial_message() afterwards.
 *
 * Thread safety: a line serves one downloader, on one thread at a time;
 * praxload_cancel() of that downloader may come from any thread.
 */
#ifndef PRAXLOAD_SERIAL_H
#define PRAXLOAD_SERIAL_H

#include "praxload/praxload_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host side of the line in numbers. Every host of the library keeps
 * to them; the Python line over pyserial and the web module, which drive
 * their own ports, take the same values (a test ties each to this header).
 * Plain integers, so that any language can read them. */

/** A read with end character 0 (the probe and the handshake, which poll
 * and pause 100 ms themselves) waits this long for a first byte. */
#define PRAXLOAD_LINE_POLL_WAIT_MS 50
/** A read with end character CR (the erase, and the one read after each
 * packet) waits this long for the device's answer. */
#define PRAXLOAD_LINE_PACKET_TIMEOUT_MS 2000
/** The shortest packet timeout a host may shorten it to (a simulator's
 * faster time). */
#define PRAXLOAD_LINE_SHORTEST_PACKET_TIMEOUT_MS 200
/** Before a line change: the time after the last write that its bytes may
 * still need at the old setting where a drain returns early (a
 * pseudo-terminal, some USB adapters). */
#define PRAXLOAD_LINE_TURNAROUND_MS 25
/** A read with end character 0 ends after this much silence once bytes
 * have come: an adapter hands an answer over in bursts up to its latency
 * timer (16 ms) apart. */
#define PRAXLOAD_LINE_POLL_QUIET_MS 20
/** A read with end character CR that holds no ACK or NAK yet ends after
 * this many character times of silence, and no less than
 * PRAXLOAD_LINE_ANSWER_QUIET_US. */
#define PRAXLOAD_LINE_QUIET_CHARACTERS 4
#define PRAXLOAD_LINE_ANSWER_QUIET_US 200
/** Bits a character takes on the wire at 8N1 or 7E1 (start, data, parity
 * if any, stop): a character time is this many bits at the baud rate. */
#define PRAXLOAD_LINE_BITS_PER_CHARACTER 10
/** The answers that end a read with end character CR at once: ACK takes
 * the packet (or the erase), NAK asks for it again. The CR that follows
 * within PRAXLOAD_LINE_STRAGGLER_WINDOW_MS is the answer's and is dropped. */
#define PRAXLOAD_LINE_ACK 0x06
#define PRAXLOAD_LINE_NAK 0x15
#define PRAXLOAD_LINE_CR 0x0D
#define PRAXLOAD_LINE_STRAGGLER_WINDOW_MS 20
/** A write fails when the port takes no output for this long (or for twice
 * the time its buffer needs at the baud rate, when longer). */
#define PRAXLOAD_LINE_WRITE_WAIT_MS 2000

/** An open serial port, held exclusively. */
typedef struct praxload_serial praxload_serial;

/** The user's side of a download; either callback may be NULL. They get
 * context first and run inside praxload_probe() and praxload_download(). */
typedef struct praxload_user {
  void *context;
  void (*show_progress)(void *context, const char *text, double progress);
  void (*report_error)(void *context, int32_t code);
} praxload_user;

/** Opens port (/dev/ttyUSB0, a /dev/serial/by-id link, COM5 or \\.\COM12)
 * for this host alone, also against root and against other hosts of
 * PraxLoad, and hands it out in *line (NULL on failure). PRAXLOAD_PORT_BUSY
 * when another host holds it, PRAXLOAD_PORT_CANNOT_OPEN when it is missing,
 * no serial port or cannot be set up, PRAXLOAD_INVALID_ARGUMENT for NULL.
 * praxload_serial_open_with_message() says why. */
PRAXLOAD_SERIAL_API praxload_result praxload_serial_open(const char *port, praxload_serial **line);
/** As praxload_serial_open(), and on failure the reason in message, as a
 * person reads it ("/dev/ttyS9 is not a serial port (not a terminal)",
 * "/dev/ttyUSB0 is busy: another program holds it"): at most size - 1
 * bytes and a NUL, as snprintf does. On success "", or a warning worth
 * showing: another program has the port open without a lock ("... is open
 * in another program without a lock (pid 1234, cat): ..."), which Linux
 * tells through /proc; such a program may take the device's answers.
 * message may be NULL when size is 0. */
PRAXLOAD_SERIAL_API praxload_result praxload_serial_open_with_message(const char *port, praxload_serial **line,
                                                                      char *message, size_t size);
/** Gives the port back with the setting it had when it was opened; NULL
 * does nothing. Free the line's downloaders first. */
PRAXLOAD_SERIAL_API void praxload_serial_close(praxload_serial *line);
/** Puts every port this library holds open back with the setting it had
 * when it was opened, once each, leaving the ports open until they are
 * closed: for a signal handler (or console handler) that ends the
 * process. Async-signal-safe on POSIX. */
PRAXLOAD_SERIAL_API void praxload_serial_restore_all(void);
/** True once the line has failed for good: a read or write error, or the
 * port hung up or vanished (a USB adapter pulled, a server gone). A probe
 * or download on it then ends at once with PRAXLOAD_PORT_FAILED. False for
 * NULL. Safe from any thread. */
PRAXLOAD_SERIAL_API bool praxload_serial_failed(const praxload_serial *line);
/** Why the line failed ("/dev/ttyUSB0: hung up"), else why it last refused
 * a line setting ("/dev/ttyUSB0 does not allow the baud rate 250000"),
 * else the open's warning, else "": copied into buffer as praxload_get_field() does (at most size -
 * 1 bytes and a NUL); returns the full length. "" and 0 for NULL. */
PRAXLOAD_SERIAL_API size_t praxload_serial_message(const praxload_serial *line, char *buffer, size_t size);
/** A downloader whose line side is line: answers returned whole and early
 * on ACK, NAK or CR, within the time limits above; whatever the device sent
 * before a packet is dropped, so that a doubled answer never counts for
 * the next packet; 7E1 by the driver or in software; the turnaround
 * before a line change. Each download starts at the boot setting, so a
 * second download needs no probe. A cancel (praxload_cancel(), from any
 * thread or a signal handler) ends a receive within about 10 ms; a failed
 * line ends the operation with PRAXLOAD_PORT_FAILED. user (copied; may be
 * NULL) sees the progress and the failures. Free it with
 * praxload_downloader_free() before closing line. NULL for a NULL line or
 * when memory runs out. */
PRAXLOAD_SERIAL_API praxload_downloader *praxload_serial_downloader_new(praxload_serial *line,
                                                                        const praxload_user *user);

#ifdef __cplusplus
}
#endif

#endif
