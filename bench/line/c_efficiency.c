/* One download through the serial-line library's C downloader into a
 * line-rate simulator, for network_efficiency.sh: prints the transfer's
 * seconds, from the progress call that starts the transfer to the one that
 * ends it, as python_efficiency.py counts. It makes the calls the C host of
 * docs/c-and-cpp.md makes, without the probe (the device is new and at the
 * boot setting) and without a line printed a packet, which the benchmark
 * would otherwise time.
 *
 *     c_efficiency PORT FILE RATE
 */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <praxload/serial.h>

typedef struct marks {
  int erased;
  double start, end;
} marks;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void progress(void *context, const char *text, double value) {
  marks *m = context;
  double t = now();
  if (value == -1.0)
    m->erased = 1;
  else if (value == 0.0 && m->erased)
    m->start = t;
  else if (text != NULL && strcmp(text, "Downloading") == 0)
    m->end = t;
}

int main(int argc, char **argv) {
  marks m = {0, 0.0, 0.0};
  praxload_user user = {NULL, progress, NULL};
  praxload_serial *line;
  praxload_downloader *dl;
  praxload_result r;
  char why[256];
  if (argc != 4) return fprintf(stderr, "usage: c_efficiency PORT FILE RATE\n"), 2;
  user.context = &m;
  r = praxload_serial_open_with_message(argv[1], &line, why, sizeof why);
  if (r != PRAXLOAD_OK) return fprintf(stderr, "%s (%s)\n", why, praxload_result_text(r)), 1;
  dl = praxload_serial_downloader_new(line, &user);
  if (dl == NULL) return praxload_serial_close(line), fprintf(stderr, "out of memory\n"), 1;
  r = praxload_set_download_baudrate(dl, argv[3]);
  if (r == PRAXLOAD_OK) r = praxload_open(dl, argv[2], false);
  if (r == PRAXLOAD_OK) r = praxload_download(dl);
  praxload_downloader_free(dl);
  praxload_serial_close(line);
  if (r != PRAXLOAD_OK || m.end <= m.start) {
    fprintf(stderr, "download through %s: %s\n", argv[1], praxload_result_text(r));
    return 1;
  }
  printf("%.6f\n", m.end - m.start);
  return 0;
}
