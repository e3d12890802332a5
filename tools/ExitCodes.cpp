#include "tools/ExitCodes.h"

namespace praxtool {

const char* ExitCodesHelp() {
  return "Exit codes:\n"
         "  0    success (info, check: the file would flash; probe: a bootloader answered)\n"
         "  2    bad arguments\n"
         "  3    the file cannot be opened or is not a valid service file\n"
         "  4    the serial port cannot be opened or set up (the baud rate included)\n"
         "  5    probe: no bootloader heard\n"
         "  6    no download command was answered\n"
         "  7    the erase was not acknowledged within 300 s\n"
         "  8    a packet was answered with neither ACK nor NAK, not at all, or refused ten times\n"
         "  9    a segment's first length byte is above 120 (the file changed during the download)\n"
         "  10   the data area ends before its final segment (the file changed during the download)\n"
         "  11   edit, wrap: the file was not saved\n"
         "  12   a failure the library did not name\n"
         "  13   the data area would not flash (its segment walk fails); nothing was sent or saved\n"
         "  14   the output could not be written\n"
         "  15   the serial port failed during the download (read or write error, hang-up)\n"
         "  16   edit: the edit would leave a file that flashes unable to flash; nothing was saved\n"
         "  17   the bootloader is an old one (9600,7,E,1) and the data area holds a byte above 0x7F; nothing was sent\n"
#ifdef _WIN32
         // The console's events, with the codes of the POSIX signals of the same meaning.
         "  129, 130, 143, 149  stopped by the console closing, Ctrl-C, logoff or shutdown, Ctrl-Break";
#else
         "  129, 130, 143  stopped by SIGHUP, Ctrl-C (SIGINT), SIGTERM";
#endif
}

}  // namespace praxtool
