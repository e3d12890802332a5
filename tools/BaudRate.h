// Any baud rate the driver allows, standard or not. Kept apart because the
// kernel's termios2 header cannot share a file with <termios.h>.
#ifndef PRAXLOAD_TOOLS_BAUDRATE_H
#define PRAXLOAD_TOOLS_BAUDRATE_H

#include <cstdint>

namespace praxtool {

// Sets input and output rate of the open terminal fd to baud (termios2,
// BOTHER); true when the driver reports that rate back.
bool SetBaudRate(int fd, uint32_t baud);
// The output rate now in force on fd; 0 if it cannot be read. On a
// pseudo-terminal's master this is what the slave side set.
uint32_t GetBaudRate(int fd);

}  // namespace praxtool

#endif
