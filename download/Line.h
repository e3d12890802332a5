// Helpers shared by the handshake and the transfer.
#ifndef PRAXLOAD_DOWNLOAD_LINE_H
#define PRAXLOAD_DOWNLOAD_LINE_H

#include <cstdint>
#include <string_view>

#include "praxload/PraxDownload.h"

namespace praxload {
namespace detail {

// One ReceiveData call into buffer, which has room for maxCount + 1 bytes.
// Returns the received bytes up to the first NUL among them; empty when
// nothing came. A count above maxCount is taken as maxCount, so the buffer
// is never read past what it holds.
inline std::string_view ReceiveText(TyReceiveData receive, uint8_t* buffer, uint32_t maxCount,
                                    uint8_t endChar) {
  int32_t count = receive(buffer, maxCount, endChar);
  if (count < 1) return {};
  uint32_t n = static_cast<uint32_t>(count) > maxCount ? maxCount : static_cast<uint32_t>(count);
  buffer[n] = 0;
  std::string_view received(reinterpret_cast<const char*>(buffer), n);
  return received.substr(0, received.find('\0'));
}

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Runs f and turns anything it throws into fallback: no exception leaves
// the library.
template <typename R, typename F>
R NoThrow(R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

template <typename F>
void NoThrow(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace praxload

#endif
