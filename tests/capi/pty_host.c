/* A C host on a real serial line, written from praxload_c.h alone: opens the
 * port, downloads a service file and exits with the result code. Ctrl-C
 * (SIGINT) cancels the download. Prints each status text as it comes.
 *
 *   pty_host PORT FILE
 */
#define _DEFAULT_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "praxload/praxload_c.h"

typedef struct line {
  int fd;
  praxload_downloader *downloader;
  char last_text[96];
} line;

static praxload_downloader *volatile running;

static void on_interrupt(int signal_number) {
  (void)signal_number;
  praxload_cancel(running); /* only sets a flag: safe here */
}

static void set_line(int fd, speed_t speed) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

static bool host_send(void *context, const uint8_t *data, uint32_t count) {
  line *l = context;
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = write(l->fd, data + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (uint32_t)n;
  }
  tcdrain(l->fd); /* out at this setting before the next one */
  return true;
}

/* One answer: waits up to first_ms for its first byte, then takes bytes
 * until end_char, max_count, or a quiet gap of 20 ms. */
static int32_t host_receive(void *context, uint8_t *buffer, uint32_t max_count, uint8_t end_char) {
  line *l = context;
  uint32_t count = 0;
  int wait_ms = end_char != 0 ? 1000 : 50;
  while (count < max_count) {
    struct pollfd p = {l->fd, POLLIN, 0};
    int ready = poll(&p, 1, count == 0 ? wait_ms : 20);
    ssize_t n;
    if (ready < 0 && errno == EINTR) break; /* a cancel: let the library look */
    if (ready <= 0) break;
    n = read(l->fd, buffer + count, max_count - count);
    if (n <= 0) break;
    count += (uint32_t)n;
    if (end_char != 0 && memchr(buffer, end_char, count) != NULL) break;
  }
  return (int32_t)count;
}

static void host_show_progress(void *context, const char *text, double progress) {
  line *l = context;
  (void)progress;
  if (strcmp(text, l->last_text) != 0) {
    snprintf(l->last_text, sizeof l->last_text, "%s", text);
    printf("%s\n", text);
    fflush(stdout);
  }
}

static void host_report_error(void *context, int32_t code) {
  (void)context;
  printf("error %d\n", (int)code);
  fflush(stdout);
}

static void host_set_driver_mode(void *context, int mode) {
  line *l = context;
  /* A pseudo-terminal's server reads the last bytes at the setting in
   * force when it reads them: give it time before the change. */
  struct timespec turnaround = {0, 25 * 1000 * 1000};
  nanosleep(&turnaround, NULL);
  /* The boot setting is 9600 at 8N1 or 7E1; this host serves the former. */
  set_line(l->fd, mode == PRAXLOAD_MODE_BOOT ? B9600 : B57600);
}

int main(int argc, char **argv) {
  line l;
  praxload_host host;
  praxload_result result;
  struct sigaction action;
  if (argc != 3) {
    fprintf(stderr, "usage: pty_host PORT FILE\n");
    return 100;
  }
  memset(&l, 0, sizeof l);
  l.fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (l.fd < 0) {
    perror(argv[1]);
    return 101;
  }
  set_line(l.fd, B9600);
  host.context = &l;
  host.send = host_send;
  host.receive = host_receive;
  host.show_progress = host_show_progress;
  host.report_error = host_report_error;
  host.set_driver_mode = host_set_driver_mode;
  l.downloader = praxload_downloader_new(&host);
  if (l.downloader == NULL) return 102;

  running = l.downloader;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_interrupt;
  sigaction(SIGINT, &action, NULL);

  result = praxload_open(l.downloader, argv[2], false);
  if (result == PRAXLOAD_OK) result = praxload_download(l.downloader);
  printf("result %d %s\n", (int)result, praxload_result_text(result));
  praxload_downloader_free(l.downloader);
  close(l.fd);
  return (int)result;
}
