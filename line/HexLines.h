// Bytes as hex text for the byte traces of the host and the simulator, so
// that both read alike.
#ifndef PRAXLINE_HEXLINES_H
#define PRAXLINE_HEXLINES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace praxline {

// 32 bytes to a line: " 44 4C 28 ..." each.
std::vector<std::string> HexLines(const uint8_t* data, size_t count);

}  // namespace praxline

#endif
