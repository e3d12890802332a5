/* The C interface from C, against the in-process device: a host written
 * from praxload_c.h alone. Each test's host keeps its state in its own
 * context; no test relies on anything global but the virtual clock. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "praxload/praxload_c.h"
#include "praxload/Version.h"
#include "sim_device.h"

/* Raised by both CHECK macros; main turns a non-zero count into exit status 1. It is a plain int
   without a lock, so checks belong on the main thread: download_in_thread returns its result, and
   the host callbacks count into their own host. */
static int failures = 0;

/* A failed check is printed and counted, and the test goes on, so later code cannot rely on the
   condition. The do-while makes the macro one statement, which lets it stand unbraced under an if
   or a for. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* Both arguments are copied first: got is usually a call that opens, downloads or saves, and it
   must run once although its value is used three times. */
#define CHECK_RESULT(got, want)                                                             \
  do {                                                                                      \
    praxload_result got_ = (got), want_ = (want);                                           \
    if (got_ != want_) {                                                                    \
      fprintf(stderr, "%s:%d: %s gave %d (%s), wanted %d (%s)\n", __FILE__, __LINE__, #got, \
              (int)got_, praxload_result_text(got_), (int)want_, praxload_result_text(want_)); \
      ++failures;                                                                           \
    }                                                                                       \
  } while (0)

/* ---- A host: one device, one downloader, everything it saw ------------ */

typedef struct host {
  /* Both are made by host_init and released by host_free. */
  sim_device *device;
  praxload_downloader *downloader;
  int calls;              /* every callback */
  int errors[4];
  int error_count;
  double last_progress;
  char last_text[96];
  int erase_receives;     /* receives since the erase text */
  /* True from a progress of exactly -1.0 until the next progress call with another value. A
     cancelled erase leaves it true. */
  bool in_erase;
  /* Cancels from inside the n-th receive of the erase (0: never). */
  int cancel_at_erase_receive;
  /* Taken right after praxload_cancel returns, for comparison with the call count and the clock
     once the download has ended. */
  int calls_at_cancel;
  uint64_t time_at_cancel;
  /* Runs inside the first receive of the erase (two downloaders). */
  void (*during_erase)(struct host *self);
  void *other;
  /* What show_progress read back: a phase that did not fit its text, and
   * the byte counts at the last "Downloading". */
  int wrong_phases;
  /* Also makes during_transfer run once only, at the count of 1. */
  int downloading_calls;
  uint64_t acknowledged;
  uint64_t total;
  /* Runs inside the first "Downloading" call. */
  void (*during_transfer)(struct host *self);
} host;

/* The phase each status text comes in. */
static praxload_phase phase_of(const char *text) {
  /* Only the start of the text is compared, so its tail may change freely. Any text that begins
     with neither word counts as transfer, and host_show_progress then expects that phase. */
  if (strncmp(text, "Switching", 9) == 0) return PRAXLOAD_PHASE_HANDSHAKE;
  if (strncmp(text, "Erasing", 7) == 0) return PRAXLOAD_PHASE_ERASE;
  return PRAXLOAD_PHASE_TRANSFER;
}

/* Reports success every time, so trouble reaches the downloader only through what the device
   answers or fails to answer. */
static bool host_send(void *context, const uint8_t *data, uint32_t count) {
  host *h = context;
  ++h->calls;
  sim_device_send(h->device, data, count);
  return true;
}

/* The hooks run before the device is asked for bytes, so a cancel or a nested download happens in
   the middle of a receive that then still completes. The final 10 is the wait that
   cancel_during_the_erase allows for that receive. */
static int32_t host_receive(void *context, uint8_t *buffer, uint32_t max_count, uint8_t end_char) {
  host *h = context;
  ++h->calls;
  (void)end_char;
  if (h->in_erase) {
    /* Counted before it is compared: the first receive is number 1, so a cancel_at_erase_receive
       of 0 never matches. The count is not set back between downloads, so the cancel fires once
       per host; a second download goes on from 51. */
    ++h->erase_receives;
    if (h->erase_receives == 1 && h->during_erase != NULL) h->during_erase(h);
    if (h->erase_receives == h->cancel_at_erase_receive) {
      praxload_cancel(h->downloader);
      h->calls_at_cancel = h->calls;
      h->time_at_cancel = sim_clock_now();
    }
  }
  return sim_device_receive(h->device, buffer, max_count, 10);
}

static void host_show_progress(void *context, const char *text, double progress) {
  host *h = context;
  ++h->calls;
  /* An exact comparison works here because -1.0 is passed as a marker and not computed. */
  h->in_erase = progress == -1.0;
  h->last_progress = progress;
  /* Copied, so a test can look at the text after the download without relying on the library's
     pointer. Anything past 95 characters is cut. */
  snprintf(h->last_text, sizeof h->last_text, "%s", text);
  if (praxload_current_phase(h->downloader) != phase_of(text)) ++h->wrong_phases;
  if (strcmp(text, "Downloading") == 0) {
    uint64_t acknowledged = praxload_bytes_acknowledged(h->downloader);
    /* host_init leaves h->acknowledged at 0, so the first call must already show more than 0
       bytes. */
    if (acknowledged <= h->acknowledged) ++h->wrong_phases; /* every call follows an ACK */
    h->acknowledged = acknowledged;
    h->total = praxload_bytes_total(h->downloader);
    /* The hook runs after the counts are stored, so whatever it tries on the downloader cannot
       change what this call recorded. */
    if (++h->downloading_calls == 1 && h->during_transfer != NULL) h->during_transfer(h);
  }
}

static void host_report_error(void *context, int32_t code) {
  host *h = context;
  ++h->calls;
  /* Only the first four codes are kept, and error_count stops at 4 with them. */
  if (h->error_count < 4) h->errors[h->error_count++] = code;
}

static void host_set_driver_mode(void *context, int mode) {
  host *h = context;
  ++h->calls;
  if (mode == PRAXLOAD_MODE_BOOT) {
    /* Read anew on every call: a probe may have changed it. */
    sim_device_set_boot_line(h->device, praxload_boot_mode_parameters(h->downloader));
  } else {
    /* A fixed rate, not read from the downloader. It is the one praxload_download_baudrate gives
       until another is set, as phases_and_byte_counts_are_read_in_callbacks checks. */
    sim_device_set_download_line(h->device, "57600");
  }
}

/* The host's address becomes the callback context, so the struct must stay in place until
   host_free. Everything starts at zero, which switches all hooks off; a test sets its hooks after
   this call, because the memset would wipe earlier ones. */
static void host_init(host *h, bool old_bootloader, const char *faults, uint32_t erase_time_ms) {
  praxload_host callbacks;
  memset(h, 0, sizeof *h);
  h->device = sim_device_new(old_bootloader, faults, erase_time_ms);
  callbacks.context = h;
  callbacks.send = host_send;
  callbacks.receive = host_receive;
  callbacks.show_progress = host_show_progress;
  callbacks.report_error = host_report_error;
  callbacks.set_driver_mode = host_set_driver_mode;
  h->downloader = praxload_downloader_new(&callbacks);
}

static void host_free(host *h) {
  /* The downloader goes first, since its callbacks reach the device through the host. */
  praxload_downloader_free(h->downloader);
  sim_device_free(h->device);
}

/* ---- Service files ---------------------------------------------------- */

static char folder[64];

/* folder holds at most 63 characters, so the tests' 128-byte buffers leave room for a name of 63
   after the slash. */
static void path_of(char *path, size_t size, const char *name) { snprintf(path, size, "%s/%s", folder, name); }

/* A data area: a segment of each length in lengths, then the final one;
 * its bytes go to data (room for size), its length is returned. Bytes stay
 * below 0x80, which an old bootloader's 7E1 line carries too. */
static size_t make_data(uint8_t *data, size_t size, const uint32_t *lengths, size_t count) {
  /* A segment is a byte 0x20 + i, its length in four bytes with the highest first, the fixed bytes
     1 to 4, and the body. Lengths 1025, 3 and 2048 give segments of 1036, 13 and 2059 bytes, and
     the final one takes 10: 3118 in all. */
  size_t n = 0, i;
  for (i = 0; i <= count; ++i) {
    uint32_t length = i < count ? lengths[i] : 0;
    /* The body has one extra byte for each started 1024 bytes: 1025 gives (1025 + 1023) / 1024 = 2
       chunks and a body of 1027. Length 0 would round to no chunk, so it is set to one by hand. */
    size_t chunks = length == 0 ? 1 : (length + 1023) / 1024;
    size_t body = length + chunks, b;
    /* The 9 covers the five bytes of number and length and the four fixed ones. The check comes
       before anything of the segment is written, so data is not overrun; 0 tells that the room was
       too small. */
    if (n + 9 + body > size) return 0;
    data[n++] = (uint8_t)(0x20 + i);
    /* Unlike the body, these bytes are not masked, so staying below 0x80 depends on the lengths
       chosen: 1025 is 0x0401 and 2048 is 0x0800, but a length of 128 would break the rule. */
    data[n++] = (uint8_t)(length >> 24);
    data[n++] = (uint8_t)(length >> 16);
    data[n++] = (uint8_t)(length >> 8);
    data[n++] = (uint8_t)length;
    data[n++] = 1, data[n++] = 2, data[n++] = 3, data[n++] = 4;
    /* The pattern starts at the segment's number and steps by 7, so a byte lost or out of place
       shows when flashed_is_data compares. */
    for (b = 0; b < body; ++b) data[n++] = (uint8_t)((b * 7 + i) & 0x7F);
  }
  return n;
}

static void write_file(const char *path, const char *header, const uint8_t *data, size_t size) {
  /* Binary mode keeps the data bytes as they are on platforms that translate line ends. A file
     that cannot be made ends the whole run with status 2, apart from the 1 for failed checks. */
  FILE *f = fopen(path, "wb");
  if (f == NULL) {
    perror(path);
    exit(2);
  }
  /* The header's terminating zero is not written, so the data area starts right after the last
     colon. */
  fputs(header, f);
  fwrite(data, 1, size, f);
  fclose(f);
}

/* What the device should end up with. write_firmware fills it with the same bytes each time and
   flashed_is_data compares against it, so a test that needs different contents brings its own
   array. */
static uint8_t data[8192];
static size_t data_size;

/* fw.prg: the data area above behind a header with one command. */
static void write_firmware(char *path, size_t size, const char *name) {
  /* One byte over a chunk, far less than a chunk, and exactly two chunks, so the split at 1024
     bytes is met both with and without a remainder. */
  static const uint32_t lengths[] = {1025, 3, 2048};
  data_size = make_data(data, sizeof data, lengths, 3);
  path_of(path, size, name);
  /* Seven fields, each ended by a colon. Tests rely on their exact text: the comment "note", the
     command "DL(4" with 4 characters and the address range "0-1FFFF" with 7. */
  write_file(path, "note:DL(4:0-1FFFF:123:V1:T:S:", data, data_size);
}

static bool flashed_is_data(const host *h) {
  const uint8_t *flashed;
  size_t n = sim_device_flashed(h->device, &flashed);
  /* The sizes are compared first, so memcmp never reads past the end of what was flashed. */
  return n == data_size && memcmp(flashed, data, n) == 0;
}

/* ---- Tests ------------------------------------------------------------ */

static void download_is_byte_exact(void) {
  char path[128];
  host h;
  write_firmware(path, sizeof path, "fw.prg");
  host_init(&h, false, "", 1500);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_OK);
  CHECK(flashed_is_data(&h));
  CHECK(h.error_count == 0);
  /* Without a refused packet the progress ends at exactly 100. */
  CHECK(strcmp(h.last_text, "Downloading") == 0 && h.last_progress == 100.0);
  host_free(&h);
}

static void old_bootloader_is_probed_and_served(void) {
  char path[128];
  host h;
  write_firmware(path, sizeof path, "fw.prg");
  host_init(&h, true, "", 1500);
  CHECK(strcmp(praxload_boot_mode_parameters(h.downloader), "9600,8,N,1") == 0);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  /* The probe has to come before the download: it changes the boot parameters to 7E1, and
     host_set_driver_mode reads them when the line next goes to boot mode. */
  CHECK_RESULT(praxload_probe(h.downloader), PRAXLOAD_OK);
  CHECK(praxload_old_bootloader(h.downloader));
  CHECK(strcmp(praxload_boot_mode_parameters(h.downloader), "9600,7,E,1") == 0);
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_OK);
  CHECK(flashed_is_data(&h));
  host_free(&h);
}

/* A byte above 0x7F would lose bit 7 on an old bootloader's 7E1 line: the
 * download refuses it before anything is sent, and a host can ask first. */
static void old_bootloader_refuses_eight_bit_data(void) {
  char clean[128], eight[128];
  host h;
  praxload_file *file = NULL;
  int calls;
  write_firmware(clean, sizeof clean, "fw.prg");
  data[9 + 600] = 0xE7; /* in the first segment's body */
  path_of(eight, sizeof eight, "eight.prg");
  write_file(eight, "note:DL(4:0-1FFFF:123:V1:T:S:", data, data_size);
  CHECK_RESULT(praxload_file_open(clean, false, &file), PRAXLOAD_OK);
  CHECK(praxload_file_seven_bit_clean(file));
  praxload_file_close(file);
  CHECK_RESULT(praxload_file_open(eight, false, &file), PRAXLOAD_OK);
  CHECK(!praxload_file_seven_bit_clean(file));
  praxload_file_close(file);
  CHECK(!praxload_file_seven_bit_clean(NULL));

  host_init(&h, true, "", 1500);
  CHECK_RESULT(praxload_open(h.downloader, eight, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_probe(h.downloader), PRAXLOAD_OK);
  calls = h.calls;
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_DATA_NEEDS_8_BITS);
  CHECK(h.calls == calls);
  CHECK(strstr(praxload_result_text(PRAXLOAD_DATA_NEEDS_8_BITS), "8 data bits") != NULL);
  host_free(&h);
  /* The same file goes to a new bootloader whole. */
  host_init(&h, false, "", 1500);
  CHECK_RESULT(praxload_open(h.downloader, eight, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_OK);
  CHECK(flashed_is_data(&h));
  host_free(&h);
}

/* Each failure has its own code; the callbacks get what they always did. */
static void failures_are_told_apart_by_code(void) {
  /* Failures during the transfer come back only as a result, while the handshake and the erase
     also go through report_error. */
  static const struct {
    const char *faults;
    praxload_result result;
    int error;  /* report_error's code, 0 for none */
  } cases[] = {
      {"nak-forever:2", PRAXLOAD_PACKET_REFUSED, 0},
      {"silent-after:1", PRAXLOAD_NO_ANSWER, 0},
      {"garbage:1", PRAXLOAD_BAD_ANSWER, 0},
      {"silent-handshake", PRAXLOAD_HANDSHAKE_FAILED, -1},
      {"silent-erase", PRAXLOAD_ERASE_FAILED, -2},
  };
  char path[128];
  size_t i;
  write_firmware(path, sizeof path, "fw.prg");
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* A new host for each case keeps its fault and its error count out of the next one. */
    host h;
    host_init(&h, false, cases[i].faults, 1500);
    CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
    CHECK_RESULT(praxload_download(h.downloader), cases[i].result);
    /* Exactly one report is wanted where a code is listed, as for silent-handshake with -1, and
       none at all for a 0. */
    CHECK(h.error_count == (cases[i].error != 0 ? 1 : 0));
    if (cases[i].error != 0) CHECK(h.errors[0] == cases[i].error);
    host_free(&h);
  }
}

static void download_without_file_says_so(void) {
  host h;
  host_init(&h, false, "", 1500);
  /* report_error gets the same -1 as for a silent handshake, so only the result tells a missing
     file from a device that does not answer. */
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_NO_FILE);
  /* The callbacks still hear of a handshake that had nothing to send. */
  CHECK(h.error_count == 1 && h.errors[0] == -1);
  host_free(&h);
}

/* The erase waits for minutes; a cancel from inside one of its receives
 * ends the download at once, and no callback follows. */
static void cancel_during_the_erase(void) {
  char path[128];
  host h;
  write_firmware(path, sizeof path, "fw.prg");
  /* At 10 ms a receive, fifty receives take about half a second, far inside an erase of 200000 ms. */
  host_init(&h, false, "", 200000);
  h.cancel_at_erase_receive = 50;
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_CANCELLED);
  CHECK(h.calls == h.calls_at_cancel);
  CHECK(sim_clock_now() - h.time_at_cancel <= 10); /* the receive in progress */
  /* A cancel is told by the result alone and not reported as an error. */
  CHECK(h.error_count == 0);
  /* The next operation starts afresh, on a device back in boot mode; the
   * probe puts the line back at the boot setting first. */
  sim_device_reset(h.device);
  CHECK_RESULT(praxload_probe(h.downloader), PRAXLOAD_OK);
  /* No second praxload_open is needed: the file stays open through the cancel. */
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_OK);
  CHECK(flashed_is_data(&h));
  host_free(&h);
}

/* Context for cancel_in_pause. A cancelled_at of 0 means that no cancel has happened yet. */
typedef struct sleeper {
  host *h;
  uint64_t cancelled_at;
} sleeper;

/* Runs from the clock's sleep hook and not from a host callback, so the cancel arrives while the
   downloader is in a pause. in_erase keeps sleeps before the erase text from cancelling too early,
   and the test of cancelled_at keeps later sleeps from moving the time that the test measures
   from. */
static void cancel_in_pause(void *arg) {
  sleeper *s = arg;
  if (s->cancelled_at == 0 && s->h->in_erase) {
    praxload_cancel(s->h->downloader);
    s->cancelled_at = sim_clock_now();
  }
}

/* The pause after the erase command is a second long; a cancel wakes it
 * within 100 ms, also with a clock that the host installed. */
static void cancel_wakes_a_pause(void) {
  char path[128];
  host h;
  sleeper s;
  write_firmware(path, sizeof path, "fw.prg");
  host_init(&h, false, "", 1500);
  s.h = &h;
  s.cancelled_at = 0;
  sim_clock_on_sleep(cancel_in_pause, &s);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_CANCELLED);
  /* The hook points to s on this stack, so it must be gone before the test returns; the next
     test's sleeps would otherwise use a dead pointer. */
  sim_clock_on_sleep(NULL, NULL);
  CHECK(s.cancelled_at != 0);
  CHECK(sim_clock_now() - s.cancelled_at <= 100);
  /* The erase text is still the last one, so the cancel took effect before any transfer was shown. */
  CHECK(strcmp(h.last_text, "Erasing Flash ! ... Please be patient !") == 0);
  host_free(&h);
}

/* Runs the other host's whole download from inside this host's first erase receive. That receive
   is already in self->calls, so the count must come out unchanged; the check that other->calls
   rose shows that the callbacks went to the other host and not nowhere. */
static void run_other_download(host *self) {
  host *other = self->other;
  int calls = self->calls;
  CHECK_RESULT(praxload_download(other->downloader), PRAXLOAD_OK);
  CHECK(other->calls > 0);
  CHECK(self->calls == calls);
}

/* B runs whole inside one of A's callbacks: each callback reaches its own
 * host, and each device gets its own file. */
static void two_downloaders_in_one_thread(void) {
  char path_a[128], path_b[128];
  host a, b;
  const uint8_t *flashed;
  size_t size_b;
  static uint8_t data_b[8192];
  static const uint32_t lengths_b[] = {10};
  write_firmware(path_a, sizeof path_a, "a.prg");
  /* This area takes 20 + 10 = 30 bytes against 3118 for the other file, so a mix-up shows in the
     size alone. It has its own array because flashed_is_data compares a's device with the shared
     one. */
  size_b = make_data(data_b, sizeof data_b, lengths_b, 1);
  path_of(path_b, sizeof path_b, "b.prg");
  write_file(path_b, "b:DL(4:0-FF:::::", data_b, size_b);

  host_init(&a, false, "", 1500);
  host_init(&b, false, "", 1500);
  a.during_erase = run_other_download;
  a.other = &b;
  CHECK_RESULT(praxload_open(a.downloader, path_a, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_open(b.downloader, path_b, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_download(a.downloader), PRAXLOAD_OK);
  CHECK(flashed_is_data(&a));
  CHECK(sim_device_flashed(b.device, &flashed) == size_b && memcmp(flashed, data_b, size_b) == 0);
  host_free(&a);
  host_free(&b);
}

/* Makes no checks itself, because the failure counter is not meant for two threads. The result
   goes back as an integer carried in the thread's return pointer. */
static void *download_in_thread(void *arg) {
  host *h = arg;
  char path[128];
  praxload_result result;
  path_of(path, sizeof path, "fw.prg");
  result = praxload_open(h->downloader, path, false);
  if (result == PRAXLOAD_OK) result = praxload_download(h->downloader);
  return (void *)(intptr_t)result;
}

static void two_downloaders_in_two_threads(void) {
  char path[128];
  host a, b;
  pthread_t ta, tb;
  void *ra, *rb;
  /* Written before either thread starts; from then on both threads only read the file. */
  write_firmware(path, sizeof path, "fw.prg");
  host_init(&a, false, "", 1500);
  host_init(&b, true, "", 1500);
  /* b's device has an old bootloader: a probe tells it. */
  praxload_set_old_bootloader(b.downloader, true);
  CHECK(pthread_create(&ta, NULL, download_in_thread, &a) == 0);
  CHECK(pthread_create(&tb, NULL, download_in_thread, &b) == 0);
  /* Both threads work on hosts on this stack, so they must have ended before anything is compared
     or freed. */
  pthread_join(ta, &ra);
  pthread_join(tb, &rb);
  CHECK_RESULT((praxload_result)(intptr_t)ra, PRAXLOAD_OK);
  CHECK_RESULT((praxload_result)(intptr_t)rb, PRAXLOAD_OK);
  CHECK(flashed_is_data(&a) && flashed_is_data(&b));
  host_free(&a);
  host_free(&b);
}

/* A progress display in another thread reads the phase and the counts
 * while the download runs: under ThreadSanitizer a plain read is a race,
 * and on a 32-bit host a count could come torn. */
typedef struct watcher {
  praxload_downloader *downloader;
  pthread_mutex_t lock;
  pthread_cond_t read;
  bool done;
  int reads, backwards, too_many;
} watcher;

/* One more read counted; false once the download has ended. */
static bool watcher_counts(watcher *w) {
  bool done;
  pthread_mutex_lock(&w->lock);
  done = w->done;
  ++w->reads;
  pthread_cond_broadcast(&w->read);
  pthread_mutex_unlock(&w->lock);
  return !done;
}

static void *watch_download(void *arg) {
  watcher *w = arg;
  uint64_t last = 0;
  do {
    uint64_t total = praxload_bytes_total(w->downloader);
    uint64_t acknowledged = praxload_bytes_acknowledged(w->downloader);
    if ((int)praxload_current_phase(w->downloader) > (int)PRAXLOAD_PHASE_TRANSFER) ++w->too_many;
    if (acknowledged < last) ++w->backwards;
    if (total != 0 && acknowledged > total) ++w->too_many;
    last = acknowledged;
  } while (watcher_counts(w));
  return NULL;
}

/* Inside the first "Downloading" call: the download goes on once the
 * watcher has read a hundred times more (a few seconds at most). */
static void wait_for_watcher(host *h) {
  watcher *w = h->other;
  struct timespec until;
  int goal;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 5;
  pthread_mutex_lock(&w->lock);
  goal = w->reads + 100;
  while (w->reads < goal && pthread_cond_timedwait(&w->read, &w->lock, &until) == 0) {
  }
  pthread_mutex_unlock(&w->lock);
}

static void progress_is_read_from_another_thread(void) {
  char path[128];
  host h;
  watcher w;
  pthread_t thread;
  static uint8_t many[160 * 1030];
  uint32_t lengths[150];
  size_t i, size;
  for (i = 0; i < 150; ++i) lengths[i] = 1000;
  size = make_data(many, sizeof many, lengths, 150);
  path_of(path, sizeof path, "many.prg");
  write_file(path, "many:DL(4:0-1FFFF:::::", many, size);
  host_init(&h, false, "", 1500);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  memset(&w, 0, sizeof w);
  w.downloader = h.downloader;
  CHECK(pthread_mutex_init(&w.lock, NULL) == 0 && pthread_cond_init(&w.read, NULL) == 0);
  h.other = &w;
  h.during_transfer = wait_for_watcher;
  CHECK(pthread_create(&thread, NULL, watch_download, &w) == 0);
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_OK);
  pthread_mutex_lock(&w.lock);
  w.done = true;
  pthread_mutex_unlock(&w.lock);
  pthread_join(thread, NULL);
  pthread_cond_destroy(&w.read);
  pthread_mutex_destroy(&w.lock);
  CHECK(w.reads >= 100 && w.backwards == 0 && w.too_many == 0);
  CHECK(praxload_bytes_acknowledged(h.downloader) == size && praxload_bytes_total(h.downloader) == size);
  host_free(&h);
}

static void opening_tells_why_it_failed(void) {
  char path[128];
  host h;
  host_init(&h, false, "", 1500);
  path_of(path, sizeof path, "missing.prg");
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_CANNOT_OPEN);
  /* Opening as a raw image does not help when there is no file to read. */
  CHECK_RESULT(praxload_open(h.downloader, path, true), PRAXLOAD_CANNOT_OPEN);
  path_of(path, sizeof path, "empty-command.prg");
  /* Nothing stands between the first two colons, so the command is empty. That alone makes it no
     service file, yet the same file opens as a raw image. */
  write_file(path, "note::0-1:::::", NULL, 0);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_NOT_A_SERVICE_FILE);
  CHECK_RESULT(praxload_open(h.downloader, path, true), PRAXLOAD_OK);
  CHECK_RESULT(praxload_open(NULL, path, false), PRAXLOAD_INVALID_ARGUMENT);
  CHECK_RESULT(praxload_open(h.downloader, NULL, false), PRAXLOAD_INVALID_ARGUMENT);
  host_free(&h);
}

static void fields_are_copied_out_like_snprintf(void) {
  char path[128], small[4];
  host h;
  write_firmware(path, sizeof path, "fw.prg");
  host_init(&h, false, "", 1500);
  /* Before a file is open, reading a field gives length 0 and an empty text, while setting one is
     refused with its own code. */
  CHECK(praxload_get_field(h.downloader, PRAXLOAD_FIELD_COMMENT, small, sizeof small) == 0 && small[0] == '\0');
  CHECK_RESULT(praxload_set_field(h.downloader, PRAXLOAD_FIELD_COMMENT, "x"), PRAXLOAD_NO_FILE);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  /* The result is the full length whatever fits: "DL(4" gives 4, and the four-byte buffer gets
     "DL(" and the terminator. A result not below the buffer size therefore means a cut text, and
     NULL with size 0 asks for the length alone. */
  CHECK(praxload_get_field(h.downloader, PRAXLOAD_FIELD_COMMAND, small, sizeof small) == 4);
  CHECK(strcmp(small, "DL(") == 0);
  CHECK(praxload_get_field(h.downloader, PRAXLOAD_FIELD_ADDRESS_RANGE, NULL, 0) == 7);
  CHECK(praxload_get_field(h.downloader, PRAXLOAD_FIELD_FILENAME, NULL, 0) == strlen(path));
  /* The prefix is read out of the specials field, as set_fields_reach_the_download_and_the_save
     shows, so it cannot be set by itself. */
  CHECK_RESULT(praxload_set_field(h.downloader, PRAXLOAD_FIELD_PREFIX, "x"), PRAXLOAD_INVALID_ARGUMENT);
  CHECK_RESULT(praxload_set_field(h.downloader, PRAXLOAD_FIELD_COMMENT, NULL), PRAXLOAD_INVALID_ARGUMENT);
  host_free(&h);
}

static void phases_and_byte_counts_are_read_in_callbacks(void) {
  char path[128];
  host h;
  write_firmware(path, sizeof path, "fw.prg");
  host_init(&h, false, "nak:2", 1500);
  CHECK(praxload_current_phase(h.downloader) == PRAXLOAD_PHASE_IDLE);
  CHECK(praxload_bytes_total(h.downloader) == 0);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_OK);
  CHECK(h.wrong_phases == 0);
  /* Packets 1034, 2, 13, 1034, 1025 and 10: the refused one counts once. */
  CHECK(h.downloading_calls == 6);
  CHECK(h.acknowledged == data_size && h.total == data_size);
  /* The refused packet pushes the progress past 100 while the acknowledged bytes end at exactly
     data_size, so a host must not take 100 as the upper limit. */
  CHECK(h.last_progress > 100.0);
  CHECK(praxload_current_phase(h.downloader) == PRAXLOAD_PHASE_IDLE);
  /* The phase goes back to idle at the end, but the byte counts stay readable. */
  CHECK(praxload_bytes_acknowledged(h.downloader) == data_size);
  CHECK(strcmp(praxload_download_baudrate(h.downloader), "57600") == 0);
  CHECK_RESULT(praxload_set_download_baudrate(h.downloader, "921600"), PRAXLOAD_OK);
  CHECK(strcmp(praxload_download_baudrate(h.downloader), "921600") == 0);
  CHECK(praxload_current_phase(NULL) == PRAXLOAD_PHASE_IDLE);
  CHECK(praxload_bytes_acknowledged(NULL) == 0 && praxload_bytes_total(NULL) == 0);
  CHECK(strcmp(praxload_download_baudrate(NULL), "") == 0);
  host_free(&h);
}

/* What a host tries on its own downloader from inside the transfer. */
static praxload_result busy_results[5];
/* Read right after the two refused saves and checked once the download is over. */
static int busy_error_number;

/* Tries to replace, save and close the file while its first packet has just been acknowledged. The
   results are only stored here; a_running_download_keeps_its_file checks them afterwards. */
static void save_open_and_close_mid_transfer(host *h) {
  char path[128], other[128];
  path_of(path, sizeof path, "fw.prg");
  path_of(other, sizeof other, "elsewhere.prg");
  busy_results[0] = praxload_save(h->downloader, path);
  busy_results[1] = praxload_save(h->downloader, other);
  /* A refusal has no errno, whatever an earlier failed save left. */
  busy_error_number = praxload_save_error_number(h->downloader);
  busy_results[2] = praxload_open(h->downloader, other, false);
  busy_results[3] = praxload_probe(h->downloader);
  busy_results[4] = praxload_download(h->downloader);
  /* Closing returns nothing, so its refusal shows only in the rest of the download and in the
     fields still being there. */
  praxload_close(h->downloader);
}

static void a_running_download_keeps_its_file(void) {
  char path[128], other[128], missing[128], value[16];
  host h;
  size_t i;
  write_firmware(path, sizeof path, "fw.prg");
  path_of(other, sizeof other, "elsewhere.prg");
  /* The same data behind another command: had the open during the transfer got through, the
     command would read "DL(9" afterwards. */
  write_file(other, "x:DL(9:0-1:1:2:3:4:", data, data_size);
  host_init(&h, false, "", 1500);
  h.during_transfer = save_open_and_close_mid_transfer;
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_set_field(h.downloader, PRAXLOAD_FIELD_COMMENT, "edited"), PRAXLOAD_OK);
  path_of(missing, sizeof missing, "no/such.prg");
  /* The folder "no" does not exist. This failure leaves a non-zero error number behind, which the
     refused saves during the transfer must then clear. */
  CHECK_RESULT(praxload_save(h.downloader, missing), PRAXLOAD_SAVE_TARGET_FOLDER_UNUSABLE);
  CHECK(praxload_save_error_number(h.downloader) != 0);
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_OK);
  CHECK(busy_error_number == 0);
  for (i = 0; i < sizeof busy_results / sizeof busy_results[0]; ++i) CHECK_RESULT(busy_results[i], PRAXLOAD_BUSY);
  /* The device got the data area once, in order; nothing was saved. */
  CHECK(flashed_is_data(&h));
  CHECK(h.acknowledged == data_size);
  /* The old command and the edited comment together show that neither the open nor the close took
     effect. */
  CHECK(praxload_get_field(h.downloader, PRAXLOAD_FIELD_COMMAND, value, sizeof value) == 4);
  CHECK(strcmp(value, "DL(4") == 0);
  praxload_get_field(h.downloader, PRAXLOAD_FIELD_COMMENT, value, sizeof value);
  CHECK(strcmp(value, "edited") == 0);
  /* Once it has ended, the same calls work. */
  CHECK_RESULT(praxload_save(h.downloader, other), PRAXLOAD_OK);
  /* The save replaced the file's own header, so the comment read back is "edited" and no longer
     "x". */
  CHECK_RESULT(praxload_open(h.downloader, other, false), PRAXLOAD_OK);
  praxload_get_field(h.downloader, PRAXLOAD_FIELD_COMMENT, value, sizeof value);
  CHECK(strcmp(value, "edited") == 0);
  host_free(&h);
}

/* A value set is what the download and the save use: nothing between the
 * set and the save reads the header again. */
static void set_fields_reach_the_download_and_the_save(void) {
  char path[128], saved[128], value[64];
  host h;
  write_firmware(path, sizeof path, "fw.prg");
  path_of(saved, sizeof saved, "saved.prg");
  host_init(&h, false, "", 1500);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  /* The colon is also what ends a field in the header, so the value must survive the save and the
     reopening without being split there. */
  CHECK_RESULT(praxload_set_field(h.downloader, PRAXLOAD_FIELD_SW_REVISION, "V1:3"), PRAXLOAD_OK);
  CHECK_RESULT(praxload_set_field(h.downloader, PRAXLOAD_FIELD_SPECIALS, "PREFIX=Q1"), PRAXLOAD_OK);
  /* Only the first character after "PREFIX=" counts: "Q1" gives "Q". */
  CHECK(praxload_get_field(h.downloader, PRAXLOAD_FIELD_PREFIX, value, sizeof value) == 1 && value[0] == 'Q');
  CHECK_RESULT(praxload_download(h.downloader), PRAXLOAD_OK);
  CHECK_RESULT(praxload_save(h.downloader, saved), PRAXLOAD_OK);
  CHECK(praxload_save_error_number(h.downloader) == 0);
  CHECK_RESULT(praxload_open(h.downloader, saved, false), PRAXLOAD_OK);
  praxload_get_field(h.downloader, PRAXLOAD_FIELD_SW_REVISION, value, sizeof value);
  CHECK(strcmp(value, "V1:3") == 0);
  praxload_close(h.downloader);
  CHECK_RESULT(praxload_save(h.downloader, saved), PRAXLOAD_NO_FILE);
  /* No file is open here either, so a NULL path is refused before the missing file is noticed. */
  CHECK_RESULT(praxload_save(h.downloader, NULL), PRAXLOAD_INVALID_ARGUMENT);
  host_free(&h);
}

/* Two downloaders edit one file: the second save in place finds a new
 * file at the path, which it never read, and keeps the first one's edit. */
static void second_save_in_place_keeps_the_first_edit(void) {
  char path[128], other[128], value[64];
  host a, b;
  write_firmware(path, sizeof path, "shared.prg");
  path_of(other, sizeof other, "other.prg");
  host_init(&a, false, "", 1500);
  host_init(&b, false, "", 1500);
  CHECK_RESULT(praxload_open(a.downloader, path, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_open(b.downloader, path, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_set_field(a.downloader, PRAXLOAD_FIELD_SW_REVISION, "A"), PRAXLOAD_OK);
  CHECK_RESULT(praxload_save(a.downloader, path), PRAXLOAD_OK);
  CHECK_RESULT(praxload_set_field(b.downloader, PRAXLOAD_FIELD_COMMENT, "B"), PRAXLOAD_OK);
  CHECK_RESULT(praxload_save(b.downloader, path), PRAXLOAD_SAVE_SOURCE_CHANGED);
  /* The refusal comes from comparing files and not from a failed system call, so there is no error
     number. */
  CHECK(praxload_save_error_number(b.downloader) == 0);
  /* Saving elsewhere is unaffected. */
  CHECK_RESULT(praxload_save(b.downloader, other), PRAXLOAD_OK);
  /* The refused save has not cost b its own edit. */
  praxload_get_field(b.downloader, PRAXLOAD_FIELD_COMMENT, value, sizeof value);
  CHECK(strcmp(value, "B") == 0);
  /* Reading the path again shows a's revision beside the original comment, so b's refused save
     wrote nothing there. */
  CHECK_RESULT(praxload_open(b.downloader, path, false), PRAXLOAD_OK);
  praxload_get_field(b.downloader, PRAXLOAD_FIELD_SW_REVISION, value, sizeof value);
  CHECK(strcmp(value, "A") == 0);
  praxload_get_field(b.downloader, PRAXLOAD_FIELD_COMMENT, value, sizeof value);
  CHECK(strcmp(value, "note") == 0);
  host_free(&a);
  host_free(&b);
}

static void arguments_are_checked(void) {
  praxload_host incomplete;
  host h;
  memset(&incomplete, 0, sizeof incomplete);
  /* A host with all its callbacks missing is refused at creation, not at the first call. */
  CHECK(praxload_downloader_new(&incomplete) == NULL);
  CHECK(praxload_downloader_new(NULL) == NULL);
  host_init(&h, false, "", 1500);
  CHECK_RESULT(praxload_set_download_baudrate(h.downloader, "115200"), PRAXLOAD_OK);
  {
    /* Room for one character too many and the terminator. MAX + 1 nines are refused; cutting the
       text at index MAX leaves exactly MAX, which is accepted, so the limit itself is allowed. */
    char rate[PRAXLOAD_BAUDRATE_MAX_LENGTH + 2];
    memset(rate, '9', sizeof rate - 1);
    rate[sizeof rate - 1] = '\0';
    CHECK_RESULT(praxload_set_download_baudrate(h.downloader, rate), PRAXLOAD_INVALID_ARGUMENT);
    rate[PRAXLOAD_BAUDRATE_MAX_LENGTH] = '\0';
    CHECK_RESULT(praxload_set_download_baudrate(h.downloader, rate), PRAXLOAD_OK);
  }
  CHECK_RESULT(praxload_set_download_baudrate(h.downloader, NULL), PRAXLOAD_INVALID_ARGUMENT);
  CHECK_RESULT(praxload_probe(NULL), PRAXLOAD_INVALID_ARGUMENT);
  CHECK_RESULT(praxload_download(NULL), PRAXLOAD_INVALID_ARGUMENT);
  /* Neither call returns anything, so the test is that NULL does no harm. */
  praxload_cancel(NULL);
  praxload_downloader_free(NULL);
  host_free(&h);
}

static void texts_are_stable_and_distinct(void) {
  static const praxload_result codes[] = {
      PRAXLOAD_OK, PRAXLOAD_BOOTLOADER_NOT_HEARD, PRAXLOAD_HANDSHAKE_FAILED, PRAXLOAD_ERASE_FAILED,
      PRAXLOAD_SEGMENT_TOO_LONG, PRAXLOAD_PACKET_REFUSED, PRAXLOAD_BAD_ANSWER, PRAXLOAD_NO_ANSWER,
      PRAXLOAD_DATA_INCOMPLETE, PRAXLOAD_CANCELLED, PRAXLOAD_NO_FILE, PRAXLOAD_INVALID_ARGUMENT,
      PRAXLOAD_CANNOT_OPEN, PRAXLOAD_NOT_A_SERVICE_FILE, PRAXLOAD_OUT_OF_MEMORY, PRAXLOAD_PORT_FAILED,
      PRAXLOAD_SAVE_TEMP_FOLDER_UNUSABLE, PRAXLOAD_SAVE_BUSY, PRAXLOAD_SAVE_TEMP_COPY_FAILED,
      PRAXLOAD_SAVE_SOURCE_CHANGED, PRAXLOAD_SAVE_UNSAFE_TARGET_LINK, PRAXLOAD_SAVE_TARGET_FOLDER_UNUSABLE,
      PRAXLOAD_SAVE_WRITE_FAILED, PRAXLOAD_SAVE_DISK_FULL, PRAXLOAD_SAVE_REPLACE_FAILED,
      PRAXLOAD_SAVE_FIELD_NOT_SAVABLE, PRAXLOAD_SAVE_HEADER_TOO_LONG, PRAXLOAD_SAVE_TARGET_IS_TEMP_FILE,
      PRAXLOAD_SAVE_NOT_A_SERVICE_FILE};
  size_t n = sizeof codes / sizeof codes[0], i, j;
  for (i = 0; i < n; ++i) {
    const char *text = praxload_result_text(codes[i]);
    CHECK(text != NULL && strcmp(text, "unknown result") != 0);
    for (j = 0; j < i; ++j) CHECK(strcmp(text, praxload_result_text(codes[j])) != 0);
  }
  CHECK(strcmp(praxload_result_text(PRAXLOAD_CANCELLED), "cancelled") == 0);
  CHECK(strcmp(praxload_result_text((praxload_result)99), "unknown result") == 0);
  CHECK(strcmp(praxload_version(), PRAXLOAD_VERSION_STRING) == 0);
}

/* A C enumeration may carry any int; values outside the lists are refused
 * or unknown, never undefined behaviour inside the library (the sanitizer
 * build checks that). */
static void out_of_range_codes_are_unknown(void) {
  static const int32_t fields[] = {-1, INT32_MIN, 9, 99, 0x7FFFFFFF};
  static const int32_t results[] = {-1, INT32_MIN, 12, 19, 25, 29, 33, 40, 53, 55, 0x7FFFFFFF};
  char path[128], value[8];
  praxload_file *file = NULL;
  host h;
  size_t i;
  write_firmware(path, sizeof path, "fw.prg");
  host_init(&h, false, "", 1500);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_OK);
  CHECK_RESULT(praxload_file_open(path, false, &file), PRAXLOAD_OK);
  for (i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    praxload_field field = (praxload_field)fields[i];
    strcpy(value, "old");
    CHECK(praxload_get_field(h.downloader, field, value, sizeof value) == 0 && value[0] == '\0');
    strcpy(value, "old");
    CHECK(praxload_file_get_field(file, field, value, sizeof value) == 0 && value[0] == '\0');
    CHECK_RESULT(praxload_set_field(h.downloader, field, "x"), PRAXLOAD_INVALID_ARGUMENT);
    CHECK_RESULT(praxload_file_set_field(file, field, "x"), PRAXLOAD_INVALID_ARGUMENT);
  }
  for (i = 0; i < sizeof results / sizeof results[0]; ++i) {
    CHECK(strcmp(praxload_result_text((praxload_result)results[i]), "unknown result") == 0);
  }
  praxload_file_close(file);
  host_free(&h);
}

/* ---- A service file without a downloader ------------------------------ */

/* Opening gives the downloader's results, and hands out the file where its
 * fields can still be used. */
static void file_opens_as_the_downloader_does(void) {
  static const struct {
    const char *name;
    bool raw_image;
    praxload_result result;
    uint64_t data_length; /* of a file handed out */
  } cases[] = {
      {"missing.prg", false, PRAXLOAD_CANNOT_OPEN, 0},
      {"missing.prg", true, PRAXLOAD_CANNOT_OPEN, 0},
      {"empty-command.prg", false, PRAXLOAD_NOT_A_SERVICE_FILE, 3},
      {"empty-command.prg", true, PRAXLOAD_OK, 17},
      {"fw.prg", false, PRAXLOAD_OK, 0 /* data_size */},
  };
  char path[128];
  host h;
  size_t i;
  write_firmware(path, sizeof path, "fw.prg");
  path_of(path, sizeof path, "empty-command.prg");
  /* The header has 14 characters and the data 3. Opened as a service file the data length is 3; as
     a raw image the header counts as data too, which gives 17. */
  write_file(path, "note::0-1:::::", (const uint8_t *)"abc", 3);
  host_init(&h, false, "", 1500);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* A non-null start value, so the NULL check below cannot pass on a pointer that the call left
       alone. */
    praxload_file *file = (praxload_file *)&h; /* must be overwritten */
    /* data_size is known only at run time and cannot stand in the static table, so 0 stands for it
       there. */
    uint64_t length = cases[i].data_length != 0 ? cases[i].data_length : data_size;
    path_of(path, sizeof path, cases[i].name);
    CHECK_RESULT(praxload_file_open(path, cases[i].raw_image, &file), cases[i].result);
    CHECK_RESULT(praxload_open(h.downloader, path, cases[i].raw_image), cases[i].result);
    /* Only this result hands out no file. PRAXLOAD_NOT_A_SERVICE_FILE does hand one out, with
       fields that can be set, and it must be closed like the others. */
    if (cases[i].result == PRAXLOAD_CANNOT_OPEN) {
      CHECK(file == NULL);
      continue;
    }
    CHECK(file != NULL);
    CHECK(praxload_file_data_length(file) == length);
    CHECK(praxload_file_get_field(file, PRAXLOAD_FIELD_FILENAME, NULL, 0) == strlen(path));
    CHECK_RESULT(praxload_file_set_field(file, PRAXLOAD_FIELD_COMMAND, "DL(4)"), PRAXLOAD_OK);
    praxload_file_close(file);
  }
  host_free(&h);
}

static void file_round_trip_and_failures(void) {
  char path[128], saved[128], value[64];
  praxload_file *file = NULL, *again = NULL;
  write_firmware(path, sizeof path, "fw.prg");
  path_of(saved, sizeof saved, "file-saved.prg");
  CHECK_RESULT(praxload_file_open(path, false, &file), PRAXLOAD_OK);
  CHECK(praxload_file_get_field(file, PRAXLOAD_FIELD_COMMAND, value, sizeof value) == 4);
  CHECK(strcmp(value, "DL(4") == 0);
  CHECK_RESULT(praxload_file_set_field(file, PRAXLOAD_FIELD_COMMENT, "a:b"), PRAXLOAD_OK);
  CHECK_RESULT(praxload_file_set_field(file, PRAXLOAD_FIELD_SPECIALS, "PREFIX=Q1"), PRAXLOAD_OK);
  CHECK(praxload_file_get_field(file, PRAXLOAD_FIELD_PREFIX, value, sizeof value) == 1 && value[0] == 'Q');
  CHECK_RESULT(praxload_file_set_field(file, PRAXLOAD_FIELD_PREFIX, "x"), PRAXLOAD_INVALID_ARGUMENT);
  CHECK_RESULT(praxload_file_save(file, saved), PRAXLOAD_OK);
  CHECK(praxload_file_save_error_number(file) == 0);
  /* The file goes on as the saved one, and the saved one reads back. */
  CHECK(praxload_file_get_field(file, PRAXLOAD_FIELD_FILENAME, value, sizeof value) == strlen(saved));
  CHECK_RESULT(praxload_file_open(saved, false, &again), PRAXLOAD_OK);
  CHECK(praxload_file_get_field(again, PRAXLOAD_FIELD_COMMENT, value, sizeof value) == 3);
  CHECK(strcmp(value, "a:b") == 0);
  CHECK(praxload_file_data_length(again) == data_size);
  praxload_file_close(again);

  /* A value that cannot be read back as set is refused, the target kept. */
  CHECK_RESULT(praxload_file_set_field(file, PRAXLOAD_FIELD_COMMENT, "ends\\"), PRAXLOAD_OK);
  CHECK_RESULT(praxload_file_save(file, saved), PRAXLOAD_SAVE_FIELD_NOT_SAVABLE);
  CHECK(praxload_file_save_error_number(file) == 0);
  CHECK_RESULT(praxload_file_open(saved, false, &again), PRAXLOAD_OK);
  praxload_file_get_field(again, PRAXLOAD_FIELD_COMMENT, value, sizeof value);
  CHECK(strcmp(value, "a:b") == 0);
  praxload_file_close(again);
  {
    host h;
    /* The downloader's own save must refuse the same value with the same code. */
    host_init(&h, false, "", 1500);
    CHECK_RESULT(praxload_open(h.downloader, saved, false), PRAXLOAD_OK);
    CHECK_RESULT(praxload_set_field(h.downloader, PRAXLOAD_FIELD_COMMENT, "ends\\"), PRAXLOAD_OK);
    CHECK_RESULT(praxload_save(h.downloader, saved), PRAXLOAD_SAVE_FIELD_NOT_SAVABLE);
    host_free(&h);
  }

  CHECK_RESULT(praxload_file_open(NULL, false, &again), PRAXLOAD_INVALID_ARGUMENT);
  /* again still holds the address of the file closed above, so NULL here shows that the failed
     call wrote to it. */
  CHECK(again == NULL);
  CHECK_RESULT(praxload_file_open(path, false, NULL), PRAXLOAD_INVALID_ARGUMENT);
  CHECK_RESULT(praxload_file_set_field(NULL, PRAXLOAD_FIELD_COMMENT, "x"), PRAXLOAD_INVALID_ARGUMENT);
  CHECK_RESULT(praxload_file_set_field(file, PRAXLOAD_FIELD_COMMENT, NULL), PRAXLOAD_INVALID_ARGUMENT);
  CHECK_RESULT(praxload_file_save(NULL, saved), PRAXLOAD_INVALID_ARGUMENT);
  CHECK_RESULT(praxload_file_save(file, NULL), PRAXLOAD_INVALID_ARGUMENT);
  /* value held "a:b" until now, so the empty text comes from this call. */
  CHECK(praxload_file_get_field(NULL, PRAXLOAD_FIELD_COMMENT, value, sizeof value) == 0 && value[0] == '\0');
  CHECK(praxload_file_data_length(NULL) == 0);
  CHECK(praxload_file_save_error_number(NULL) == 0);
  praxload_file_close(NULL);
  praxload_file_close(file);
}

/* A file opened with a header that is not whole has no fields to keep:
 * its save is refused, in place or elsewhere, and the file stays. */
static void file_without_whole_header_is_not_saved(void) {
  static const char incomplete[] = "a:[DL(4)]:0-1:b:c";
  char path[128], other[128];
  uint8_t got[64];
  praxload_file *file = NULL;
  host h;
  FILE *in;
  size_t n;
  path_of(path, sizeof path, "incomplete.prg");
  path_of(other, sizeof other, "incomplete-out.prg");
  write_file(path, incomplete, (const uint8_t *)"", 0);
  CHECK_RESULT(praxload_file_open(path, false, &file), PRAXLOAD_NOT_A_SERVICE_FILE);
  CHECK_RESULT(praxload_file_set_field(file, PRAXLOAD_FIELD_COMMENT, "x"), PRAXLOAD_OK);
  CHECK_RESULT(praxload_file_save(file, path), PRAXLOAD_SAVE_NOT_A_SERVICE_FILE);
  CHECK_RESULT(praxload_file_save(file, other), PRAXLOAD_SAVE_NOT_A_SERVICE_FILE);
  CHECK(praxload_file_save_error_number(file) == 0);
  praxload_file_close(file);
  host_init(&h, false, "", 1500);
  CHECK_RESULT(praxload_open(h.downloader, path, false), PRAXLOAD_NOT_A_SERVICE_FILE);
  CHECK_RESULT(praxload_save(h.downloader, path), PRAXLOAD_SAVE_NOT_A_SERVICE_FILE);
  host_free(&h);
  in = fopen(path, "rb");
  CHECK(in != NULL);
  if (in != NULL) {
    n = fread(got, 1, sizeof got, in);
    fclose(in);
    CHECK(n == strlen(incomplete) && memcmp(got, incomplete, n) == 0);
  }
  in = fopen(other, "rb");
  CHECK(in == NULL);
  if (in != NULL) fclose(in);
}

int main(void) {
  const char *tmp = getenv("TMPDIR");
  snprintf(folder, sizeof folder, "%s/capi-XXXXXX", tmp != NULL ? tmp : "/tmp");
  if (mkdtemp(folder) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  /* Saves keep their temporary copy here, not in the folder that every
   * other process's saves share. */
  if (setenv("TMPDIR", folder, 1) != 0) {
    perror("setenv");
    return 2;
  }
  sim_clock_install();
  download_is_byte_exact();
  old_bootloader_is_probed_and_served();
  old_bootloader_refuses_eight_bit_data();
  failures_are_told_apart_by_code();
  download_without_file_says_so();
  cancel_during_the_erase();
  cancel_wakes_a_pause();
  two_downloaders_in_one_thread();
  two_downloaders_in_two_threads();
  progress_is_read_from_another_thread();
  opening_tells_why_it_failed();
  fields_are_copied_out_like_snprintf();
  set_fields_reach_the_download_and_the_save();
  phases_and_byte_counts_are_read_in_callbacks();
  a_running_download_keeps_its_file();
  second_save_in_place_keeps_the_first_edit();
  arguments_are_checked();
  texts_are_stable_and_distinct();
  file_opens_as_the_downloader_does();
  file_round_trip_and_failures();
  file_without_whole_header_is_not_saved();
  out_of_range_codes_are_unknown();
  sim_clock_uninstall();

  {
    char command[160];
    snprintf(command, sizeof command, "rm -rf '%s'", folder);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", folder);
  }
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
