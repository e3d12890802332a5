// Helpers shared by the handshake and the transfer.
#ifndef PRAXLOAD_DOWNLOAD_LINE_H
#define PRAXLOAD_DOWNLOAD_LINE_H

#include <cstdint>
#include <string_view>

#include "praxload/PraxDownload.h"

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

// Thrown inside the library once the cancel flag is seen, and caught at
// the top of the operation; it never passes through a host callback.
struct Cancelled {};

}  // namespace detail
}  // namespace praxload

// Clears the cancel flag, runs operation (which returns a Result) and keeps
// its result; failure stands for anything else it throws.
template <typename Operation>
bool CPraxDownload::Run(praxload::Phase phase, praxload::Result failure, Operation operation) {
  // Started from a callback of the running one: it would clear that one's
  // cancel and rewind its file.
  if (Running()) return false;
  m_cancel.store(false, std::memory_order_relaxed);
  m_lastResult = failure;
  m_phase = phase;
  try {
    m_lastResult = operation();
  } catch (const praxload::detail::Cancelled&) {
    m_lastResult = praxload::Result::Cancelled;
  } catch (...) {
  }
  m_phase = praxload::Phase::Idle;
  return m_lastResult == praxload::Result::Ok;
}

#endif
