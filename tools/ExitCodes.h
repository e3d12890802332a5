// The exit codes of every praxload subcommand; tools/README.md lists them.
#ifndef PRAXLOAD_TOOLS_EXITCODES_H
#define PRAXLOAD_TOOLS_EXITCODES_H

namespace praxtool {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,             // bad arguments
  kExitBadFile = 3,           // cannot be opened, or not a valid service file
  kExitPort = 4,              // the serial port cannot be opened or set up
  kExitNoBootloader = 5,      // probe: nothing heard
  kExitHandshake = 6,         // no download command answered
  kExitErase = 7,             // erase not acknowledged
  kExitTransfer = 8,          // a packet's answer was neither ACK nor NAK, or none came
  kExitSegmentTooLong = 9,    // a segment's first length byte is above 120
  kExitDataIncomplete = 10,   // the data area ends before its final segment
  kExitSave = 11,             // edit, wrap: the file could not be saved
  kExitInternal = 12,         // anything else: a failure the library did not name
  kExitWouldNotFlash = 13,    // the segment walk fails: refused before anything is sent
  kExitOutput = 14,           // the output could not be written
  kExitPortFailed = 15,       // the port failed during the download
  kExitEditWouldNotFlash = 16,  // edit: the result would not flash: refused, nothing saved
  kExitDataNeeds8Bits = 17,   // an old bootloader's 7E1 line cannot carry the data area: nothing sent
  // Stopped by a signal: 128 + its number.
  kExitHangUp = 129,
  kExitInterrupted = 130,
  kExitTerminated = 143
};

// The table of exit codes, for --help.
const char* ExitCodesHelp();

}  // namespace praxtool

#endif
