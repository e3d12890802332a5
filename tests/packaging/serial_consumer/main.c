/* A C host of the installed serial-line library: it includes only
 * praxload/serial.h, links only what the package names, and reaches both
 * libraries. */
#include <stdio.h>

#include <praxload/serial.h>

int main(void) {
  praxload_serial *line = NULL;
  if (praxload_serial_open("no-such-port", &line) != PRAXLOAD_PORT_CANNOT_OPEN || line != NULL) return 1;
  if (praxload_serial_downloader_new(NULL, NULL) != NULL) return 2;
  printf("PraxLoadSerial %s linked from C: %s\n", praxload_version(),
         praxload_result_text(PRAXLOAD_PORT_BUSY));
  return 0;
}
