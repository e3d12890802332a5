// Any baud rate the driver allows, standard or not, and a port's whole
// setting as the kernel keeps it. Kept apart because the kernel's termios2
// header cannot share a file with <termios.h>.
#ifndef PRAXLOAD_PLATFORM_BAUDRATE_H
#define PRAXLOAD_PLATFORM_BAUDRATE_H

#include <cstdint>

namespace praxload::platform {

// Sets input and output rate of the open terminal fd to baud (termios2,
// BOTHER); true when the driver reports that rate back. False with errno
// set when an ioctl failed (EINVAL: the driver refuses the rate), with
// errno 0 when the driver kept another rate.
bool SetBaudRate(int fd, uint32_t baud);
// The output rate now in force on fd; 0 if it cannot be read. On a
// pseudo-terminal's master this is what the slave side set.
uint32_t GetBaudRate(int fd);

// A terminal's settings with their exact rates (a non-standard rate too),
// as an opaque copy of the kernel's termios2.
struct PortSettings {
  alignas(8) unsigned char bytes[64];
};
bool ReadPortSettings(int fd, PortSettings* settings);
// Async-signal-safe (one ioctl).
bool WritePortSettings(int fd, const PortSettings& settings);

}  // namespace praxload::platform

#endif
