/* serial.h: the serial-line library beside PraxLoad (libPraxLoadSerial).
 * It opens a serial port by its path and gives a downloader whose line side
 * is done, so that a host only picks the port, the file and what the user
 * sees. The core library stays free of any line driver; this one is a
 * separate library that a host links as well. C99; compiles as C++.
 *
 * A host includes only this header: it brings the core C interface along.
 *
 * Error handling: as the core interface; praxload_result_text() names the
 * codes, PRAXLOAD_PORT_CANNOT_OPEN and PRAXLOAD_PORT_BUSY included.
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
 * no serial port or cannot be set up, PRAXLOAD_INVALID_ARGUMENT for NULL. */
PRAXLOAD_SERIAL_API praxload_result praxload_serial_open(const char *port, praxload_serial **line);
/** Gives the port back with the setting it had when it was opened; NULL
 * does nothing. Free the line's downloaders first. */
PRAXLOAD_SERIAL_API void praxload_serial_close(praxload_serial *line);
/** A downloader whose line side is line: answers returned whole and early
 * on ACK, NAK or CR, 7E1 by the driver or in software, the turnaround
 * before a line change. user (copied; may be NULL) sees the progress and
 * the failures. Free it with praxload_downloader_free() before closing
 * line. NULL for a NULL line or when memory runs out. */
PRAXLOAD_SERIAL_API praxload_downloader *praxload_serial_downloader_new(praxload_serial *line,
                                                                        const praxload_user *user);

#ifdef __cplusplus
}
#endif

#endif
