// The barrier at the library's edge: no exception leaves it, whether the
// library's own code threw (out of memory) or a host's C++ callback did.
#ifndef PRAXLOAD_DOWNLOAD_EXCEPTIONBARRIER_H
#define PRAXLOAD_DOWNLOAD_EXCEPTIONBARRIER_H

namespace praxload {
namespace detail {

// Runs f and turns anything it throws into fallback.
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
