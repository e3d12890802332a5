// The body of `praxload simulate`: a simulated device served on a new
// pseudo-terminal until SIGINT or SIGTERM, reset (or, after a download it
// runs, replaced by the next empty device) by SIGUSR1. The tool only
// turns its options into these settings.
#ifndef PRAXSIM_SIMULATE_H
#define PRAXSIM_SIMULATE_H

#include <cstdint>
#include <string>
#include <vector>

namespace praxsim {

struct SimulateSettings {
  bool oldBootloader = false;
  // Command entries the bootloader takes; empty: any.
  std::vector<std::string> accept;
  // Fault specs as FaultSpecHelp() lists them.
  std::vector<std::string> faults;
  bool lineRate = false;
  bool bareAck = false;
  bool trace = false;
  uint32_t quietMs = 2000;
  uint32_t eraseMs = 1500;
  uint32_t noProgramMs = 200;
  std::string flashedFile;
  double timeScale = 1.0;
  // Device-clock milliseconds before each answer to the erase and to a
  // packet (the answer to a download command comes 60 real ms at least
  // after it, for the host's line change).
  uint32_t answerMs = 0;
  // Bytes of data area the flash takes; 0: no bound.
  uint64_t flashBytes = 16u << 20;
  // After a complete download: run the new program until SIGUSR1 plugs in
  // the next device; otherwise back in the bootloader at once.
  bool runAfterDownload = false;
};

enum class SimulateEnd {
  kStopped,   // served until a stop signal
  kBadFault,  // a fault spec did not parse (said on stderr)
  kNoPty      // no pseudo-terminal could be made (said on stderr)
};

// Prints the path to connect to as the first line on stdout, then serves.
SimulateEnd Simulate(const SimulateSettings& settings);

}  // namespace praxsim

#endif
