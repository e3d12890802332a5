// The serial ports the system knows, for `praxload ports` and for a
// download that names no port.
#ifndef PRAXLOAD_TOOLS_PORTS_H
#define PRAXLOAD_TOOLS_PORTS_H

#include <string>
#include <vector>

namespace praxtool {

// Where the system tells of its ports; other roots for tests (Linux).
struct PortRoots {
  std::string sys = "/sys";
  std::string dev = "/dev";
};

// The USB serial adapters present, by the path to open (Linux: /dev/ttyUSB0;
// Windows: COM5), each with its line as `praxload ports` prints it.
struct UsbPort {
  std::string path;
  std::string description;
};
std::vector<UsbPort> UsbSerialPorts(const PortRoots& roots = {});

}  // namespace praxtool

#endif
