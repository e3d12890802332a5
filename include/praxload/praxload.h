/* praxload.h: the C interface of PraxLoad, for hosts in C, C#, Python,
 * LabVIEW or any language that can call C, and for C++ hosts built with
 * another compiler than the library.
 *
 * Error handling: every operation that can fail returns a praxload_result;
 * PRAXLOAD_OK (0) is success, and praxload_result_text() gives a stable
 * short English text for each code. Nothing is printed and nothing is
 * thrown.
 *
 * Context: each callback gets the context pointer of its praxload_host, so
 * two downloaders, in one thread or in two, tell their calls apart without
 * thread-local state.
 *
 * Thread safety: a downloader serves one thread at a time, except for
 * praxload_cancel(), which any thread or a signal handler may call.
 *
 * Texts handed out (praxload_boot_mode_parameters, praxload_result_text,
 * praxload_version) are constants of the library; field values are copied
 * into the caller's buffer.
 *
 * C99; the same header compiles as C++.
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

/** Outcome of an operation. 1 to 10: a probe or download; 20 to 23: open
 * and arguments; 41 to 53: why a save failed (40 + the save failure). */
typedef enum praxload_result {
  PRAXLOAD_OK = 0,
  PRAXLOAD_BOOTLOADER_NOT_HEARD = 1,
  PRAXLOAD_HANDSHAKE_FAILED = 2,
  PRAXLOAD_ERASE_FAILED = 3,
  PRAXLOAD_SEGMENT_TOO_LONG = 4,
  PRAXLOAD_PACKET_REFUSED = 5,
  PRAXLOAD_BAD_ANSWER = 6,
  PRAXLOAD_NO_ANSWER = 7,
  PRAXLOAD_DATA_INCOMPLETE = 8,
  PRAXLOAD_CANCELLED = 9,
  PRAXLOAD_NO_FILE = 10,

  PRAXLOAD_INVALID_ARGUMENT = 20,
  PRAXLOAD_CANNOT_OPEN = 21,
  PRAXLOAD_NOT_A_SERVICE_FILE = 22,
  PRAXLOAD_OUT_OF_MEMORY = 23,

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

  /* Not a result: makes the enumeration as wide as an int everywhere, so
   * that any code passed in comes out unchanged. */
  PRAXLOAD_RESULT_MAX_ENUM = 0x7FFFFFFF
} praxload_result;

/** The header fields, and the file name and prefix (both read-only through
 * praxload_set_field, except the file name). */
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
enum { PRAXLOAD_MODE_BOOT = 1, PRAXLOAD_MODE_DOWNLOAD = 2 };

/** The host's side: the line and the user. Every callback is required and
 * gets context as its first argument; pointers passed in are valid only
 * during the call. The contract of each is that of the C++ callbacks
 * (PraxDownload.h): receive places at most max_count bytes and returns how
 * many, 0 or less for nothing. */
typedef struct praxload_host {
  void *context;
  bool (*send)(void *context, const uint8_t *data, uint32_t count);
  int32_t (*receive)(void *context, uint8_t *buffer, uint32_t max_count, uint8_t end_char);
  void (*show_progress)(void *context, const char *text, double progress);
  void (*report_error)(void *context, int32_t code);
  void (*set_driver_mode)(void *context, int mode);
} praxload_host;

typedef struct praxload_downloader praxload_downloader;

PRAXLOAD_API praxload_downloader *praxload_downloader_new(const praxload_host *host);
PRAXLOAD_API void praxload_downloader_free(praxload_downloader *downloader);

PRAXLOAD_API praxload_result praxload_open(praxload_downloader *downloader, const char *path, bool raw_image);
PRAXLOAD_API void praxload_close(praxload_downloader *downloader);
PRAXLOAD_API praxload_result praxload_save(praxload_downloader *downloader, const char *path);
/** The system error number (errno) of the last failed save, 0 if none. */
PRAXLOAD_API int praxload_save_error_number(const praxload_downloader *downloader);

PRAXLOAD_API size_t praxload_get_field(praxload_downloader *downloader, praxload_field field, char *buffer,
                                       size_t size);
PRAXLOAD_API praxload_result praxload_set_field(praxload_downloader *downloader, praxload_field field,
                                                const char *value);

PRAXLOAD_API praxload_result praxload_set_download_baudrate(praxload_downloader *downloader, const char *rate);
PRAXLOAD_API const char *praxload_boot_mode_parameters(const praxload_downloader *downloader);
PRAXLOAD_API bool praxload_old_bootloader(const praxload_downloader *downloader);
PRAXLOAD_API void praxload_set_old_bootloader(praxload_downloader *downloader, bool old_bootloader);

PRAXLOAD_API praxload_result praxload_probe(praxload_downloader *downloader);
PRAXLOAD_API praxload_result praxload_download(praxload_downloader *downloader);
PRAXLOAD_API void praxload_cancel(praxload_downloader *downloader);

PRAXLOAD_API const char *praxload_result_text(praxload_result result);
PRAXLOAD_API const char *praxload_version(void);

#ifdef __cplusplus
}
#endif

#endif
