/* A C program built against the installed package: the C interface links
 * and answers on the simplest inputs. */
#include <stdio.h>
#include <string.h>

#include <praxload/praxload_c.h>
#include <praxload/Version.h>

/* The callbacks are stubs because the checks in main start no transfer. They are here so that the
   C compiler checks their signatures against the host struct. */
static bool send(void *context, const uint8_t *data, uint32_t count) {
  (void)context, (void)data, (void)count;
  return true;
}
static int32_t receive(void *context, uint8_t *buffer, uint32_t max_count, uint8_t end_char) {
  (void)context, (void)buffer, (void)max_count, (void)end_char;
  return 0;
}
static void show_progress(void *context, const char *text, double progress) {
  (void)context, (void)text, (void)progress;
}
static void report_error(void *context, int32_t code) { (void)context, (void)code; }
static void set_driver_mode(void *context, int mode) { (void)context, (void)mode; }

int main(void) {
  /* Filled by position: the context comes first, and the callbacks must keep the order of the
     struct's members. */
  praxload_host host = {NULL, send, receive, show_progress, report_error, set_driver_mode};
  praxload_downloader *downloader = praxload_downloader_new(&host);
  /* Failing checks record a status instead of returning, so that the downloader is still freed. If
     several fail, the exit code names the last one. */
  int status = 0;
  if (downloader == NULL) return 1;
  if (praxload_open(downloader, "no-such-file.prg", false) != PRAXLOAD_CANNOT_OPEN) status = 2;
  if (strcmp(praxload_boot_mode_parameters(downloader), "9600,8,N,1") != 0) status = 3;
  /* Compares the linked library with the installed header, so a mismatched pair is noticed. */
  if (strcmp(praxload_version(), PRAXLOAD_VERSION_STRING) != 0) status = 4;
  praxload_downloader_free(downloader);
  if (status == 0) printf("PraxLoad %s linked from C\n", praxload_version());
  return status;
}
