// Reading a device's answer out of the buffer a ReceiveData call filled:
// shared by the probe, the handshake, the erase and the transfer.
#ifndef PRAXLOAD_DOWNLOAD_ANSWERS_H
#define PRAXLOAD_DOWNLOAD_ANSWERS_H

#include <cstdint>
#include <string_view>

namespace praxload {
namespace detail {

// The text that a ReceiveData call which returned count left in buffer,
// which has room for maxCount + 1 bytes: the received bytes up to the
// first NUL among them; empty when nothing came. A count above maxCount is
// taken as maxCount, so the buffer is never read past what it holds.
inline std::string_view ReceivedText(uint8_t* buffer, uint32_t maxCount, int32_t count) {
  if (count < 1) return {};
  uint32_t n = static_cast<uint32_t>(count) > maxCount ? maxCount : static_cast<uint32_t>(count);
  buffer[n] = 0;
  std::string_view received(reinterpret_cast<const char*>(buffer), n);
  return received.substr(0, received.find('\0'));
}

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace detail
}  // namespace praxload

#endif
