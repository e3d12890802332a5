// The system's text for a Win32 or Winsock error code, as our messages
// quote it: "Access is denied", without the closing period and line end.
// Windows only; header-only, for the socket layer and the serial line.
#ifndef PRAXLOAD_PLATFORM_SYSTEMERRORWIN32_H
#define PRAXLOAD_PLATFORM_SYSTEMERRORWIN32_H

#include <windows.h>

#include <string>

namespace praxload::platform {

inline std::string SystemErrorText(DWORD code) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

}  // namespace praxload::platform

#endif
