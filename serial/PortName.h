// What kind of port a name means, for the line and for a host that words
// its advice by it: header-only, so that a host on libPraxLoadSerial does
// not link the line's code a second time for it.
#ifndef PRAXLOAD_SERIAL_PORTNAME_H
#define PRAXLOAD_SERIAL_PORTNAME_H

#include <cctype>
#include <cstddef>
#include <string_view>

namespace praxserial {

// The scheme of a port behind a serial server on the network.
inline constexpr std::string_view kNetworkScheme = "rfc2217://";

// True for a name with the rfc2217:// scheme (any case).
inline bool IsNetworkPortName(std::string_view path) {
  if (path.size() < kNetworkScheme.size()) return false;
  for (size_t i = 0; i < kNetworkScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(path[i])) != kNetworkScheme[i]) return false;
  }
  return true;
}

}  // namespace praxserial

#endif
