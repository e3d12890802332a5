// praxload station: one firmware for every device that comes, on every
// port, hands-free. Each port is served by a thread of its own: it listens
// for a bootloader, downloads, records the attempt, then waits until the
// device has left (its port vanished, or no "No Program" for the settle
// time) before it serves the next one, so that no device is flashed twice
// by mistake.
#ifndef PRAXLOAD_TOOLS_STATION_H
#define PRAXLOAD_TOOLS_STATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "serial/PortList.h"

namespace praxtool {

struct StationOptions {
  std::string file;
  std::vector<std::string> ports;
  // Every USB serial port present and each one that appears later; one
  // that disappears is no longer served.
  bool allUsb = false;
  std::string baud = "57600";
  bool oldBootloader = false;
  // Successful downloads in all after which the station ends; 0: no end.
  uint64_t count = 0;
  std::string log;
  // Protocol milliseconds without "No Program" after which a device that
  // was served counts as gone.
  uint32_t settleMs = 3000;
  bool json = false;
  bool trace = false;
  double timeScale = 1.0;
  praxserial::PortRoots roots;
};

// Serves until --count is reached, a stop signal comes or the log cannot
// be written; prints the summary; returns the exit code.
int RunStation(const StationOptions& options);

}  // namespace praxtool

#endif
