// The serial line through a Win32 communications handle: CreateFileW on
// \\.\COMn (exclusive), a DCB for 8N1 or 7E1 read back with GetCommState,
// COMMTIMEOUTS that make every read return at once, PurgeComm. Waits poll
// the input queue: a read that returns at its first byte (ReadIntervalTimeout
// MAXDWORD with both totals set) returns only at its total timeout under
// Wine. Every call goes through platform/SerialCalls.h; a failed one names
// itself: "cannot set up COM5: SetCommState: <the system's text>".
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SerialCalls.h"
#include "platform/SystemErrorWin32.h"
#include "serial/LineBackend.h"
#include "serial/SerialLine.h"

namespace praxserial {

namespace {

using Clock = std::chrono::steady_clock;
using praxload::platform::Serial;

// "what: <the system's text for error>".
std::string SystemError(const std::string& what, DWORD error = GetLastError()) {
  return what + ": " + praxload::platform::SystemErrorText(error);
}

// "cannot set up COM5: SetCommState: <the system's text>".
std::string CallError(const std::string& what, const char* call, DWORD error = GetLastError()) {
  return SystemError(what + ": " + call, error);
}

// COM10 and above open only through the device namespace.
std::wstring DevicePath(const std::string& path) {
  std::string name = path;
  if (name.compare(0, 4, "\\\\.\\") != 0) name = "\\\\.\\" + name;
  int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), &wide[0], n);
  return wide;
}

// Every read returns at once with what the driver holds.
COMMTIMEOUTS Immediate(uint32_t baud, size_t count) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  // A write may take as long as its bytes need, twice, and two seconds.
  const uint64_t bitsMs = baud > 0 ? count * kBitsPerCharacter * 1000 / baud : 0;
  timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(kWriteWait.count() + 2 * bitsMs);
  return timeouts;
}

// How the port was when it was opened: everything Close puts back.
struct Found {
  DCB settings{};
  COMMTIMEOUTS timeouts{};
};

// Only tries: the handle is let go after it whatever happens.
void PutBack(HANDLE handle, const Found& found) {
  Serial().PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  DCB settings = found.settings;
  Serial().SetCommState(handle, &settings);
  COMMTIMEOUTS timeouts = found.timeouts;
  Serial().SetCommTimeouts(handle, &timeouts);
}

// Open lines for RestoreAll, which the console's control handler calls
// from its own thread.
std::mutex gOpenLinesMutex;
std::vector<std::pair<HANDLE, const Found*>> gOpenLines;

bool SevenEvenTaken(const DCB& dcb) { return dcb.ByteSize == 7 && dcb.Parity == EVENPARITY; }

class Win32Backend final : public LineBackend {
 public:
  ~Win32Backend() override { Close(); }
  bool Open(const std::string& path, std::string* error, bool* busy) override;
  void Close() override;
  bool Configure(praxline::LineSetting setting, bool* softwareParity, std::string* error) override;
  long ReadNow(char* chunk, size_t size, std::string* failure) override;
  WaitResult WaitForInput(std::chrono::nanoseconds duration, std::string* failure) override;
  bool Send(const uint8_t* data, size_t count, std::string* failure) override;
  bool Drain(std::string* failure) override;
  void DropInput() override {
    if (handle_ != INVALID_HANDLE_VALUE) Serial().PurgeComm(handle_, PURGE_RXCLEAR);
  }
  bool DrainReturnsEarly() const override { return virtualPort_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string path_;
  Found found_;
  uint32_t baud_ = 9600;
  bool virtualPort_ = false;
};

}  // namespace

std::unique_ptr<LineBackend> MakeSystemBackend() { return std::make_unique<Win32Backend>(); }

void RestoreSystemPorts() {
  std::lock_guard<std::mutex> hold(gOpenLinesMutex);
  for (auto& line : gOpenLines) {
    if (line.second == nullptr) continue;
    PutBack(line.first, *line.second);
    line.second = nullptr;
  }
}

void Win32Backend::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  bool putBack = false;
  {
    std::lock_guard<std::mutex> hold(gOpenLinesMutex);
    for (auto it = gOpenLines.begin(); it != gOpenLines.end(); ++it) {
      if (it->first != handle_) continue;
      putBack = it->second != nullptr;
      gOpenLines.erase(it);
      break;
    }
  }
  if (putBack) PutBack(handle_, found_);
  Serial().CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool Win32Backend::Open(const std::string& path, std::string* error, bool* busy) {
  Close();
  *busy = false;
  path_ = path;
  found_ = Found{};
  // No sharing: the port is this program's alone while it is open, also
  // against an administrator.
  HANDLE handle = Serial().CreateFileW(DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
      *busy = true;
      *error = path + " is busy: another program holds it";
    } else {
      *error = CallError("cannot open " + path, "CreateFileW", code);
    }
    return false;
  }
  found_.settings.DCBlength = sizeof(DCB);
  SetLastError(NO_ERROR);
  const DWORD type = Serial().GetFileType(handle);
  std::string refused;
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    refused = CallError("cannot open " + path, "GetFileType");
  } else if (type != FILE_TYPE_CHAR) {
    refused = path + " is not a serial port (not a character device)";
  } else if (!Serial().GetCommState(handle, &found_.settings)) {
    // A character device without a DCB (a console, NUL) fails here.
    refused = SystemError(path + " is not a serial port (GetCommState") + ")";
  } else if (!Serial().GetCommTimeouts(handle, &found_.timeouts)) {
    refused = SystemError(path + " is not a serial port (GetCommTimeouts") + ")";
  }
  if (!refused.empty()) {
    *error = refused;
    Serial().CloseHandle(handle);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(gOpenLinesMutex);
    gOpenLines.emplace_back(handle, &found_);
  }
  handle_ = handle;

  DCB raw = found_.settings;
  raw.fBinary = TRUE;
  raw.fOutxCtsFlow = FALSE;
  raw.fOutxDsrFlow = FALSE;
  raw.fDsrSensitivity = FALSE;
  raw.fOutX = FALSE;
  raw.fInX = FALSE;
  raw.fErrorChar = FALSE;
  raw.fNull = FALSE;
  raw.fAbortOnError = FALSE;
  // The modem lines stay as they were found; only their handshakes go.
  if (raw.fDtrControl == DTR_CONTROL_HANDSHAKE) raw.fDtrControl = DTR_CONTROL_ENABLE;
  if (raw.fRtsControl == RTS_CONTROL_HANDSHAKE || raw.fRtsControl == RTS_CONTROL_TOGGLE) {
    raw.fRtsControl = RTS_CONTROL_ENABLE;
  }
  // A port that keeps 8N1 when asked for 7E1 is a virtual one (Wine's COM
  // port on a pseudo-terminal): line changes then wait for the other side
  // as on a pseudo-terminal.
  DCB probe = raw;
  probe.BaudRate = CBR_9600;
  probe.ByteSize = 7;
  probe.Parity = EVENPARITY;
  probe.fParity = TRUE;
  probe.StopBits = ONESTOPBIT;
  DCB back{};
  back.DCBlength = sizeof back;
  const char* failed = !Serial().SetCommState(handle, &probe)   ? "SetCommState"
                       : !Serial().GetCommState(handle, &back) ? "GetCommState"
                                                               : nullptr;
  COMMTIMEOUTS timeouts = Immediate(9600, 0);
  if (failed == nullptr && !Serial().SetCommTimeouts(handle, &timeouts)) failed = "SetCommTimeouts";
  if (failed != nullptr) {
    *error = CallError("cannot set up " + path, failed);
    Close();
    return false;
  }
  virtualPort_ = !SevenEvenTaken(back);
  return true;
}

bool Win32Backend::Configure(praxline::LineSetting setting, bool* softwareParity, std::string* error) {
  const HANDLE handle = handle_;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!Serial().GetCommState(handle, &dcb)) {
    *error = CallError("cannot read the settings of " + path_, "GetCommState");
    return false;
  }
  const bool sevenEven = setting.framing == praxline::Framing::k7E1;
  dcb.BaudRate = setting.baud;
  dcb.ByteSize = sevenEven ? 7 : 8;
  dcb.Parity = sevenEven ? EVENPARITY : NOPARITY;
  // Parity errors on receive: the byte is kept; the caller sees what came.
  dcb.fParity = FALSE;
  dcb.StopBits = ONESTOPBIT;
  DCB back{};
  back.DCBlength = sizeof back;
  auto apply = [&]() -> const char* {
    if (!Serial().SetCommState(handle, &dcb)) return "SetCommState";
    if (!Serial().GetCommState(handle, &back)) return "GetCommState";
    return nullptr;
  };
  const char* failed = apply();
  *softwareParity = false;
  if (failed == nullptr && sevenEven && !SevenEvenTaken(back)) {
    // The port keeps eight data bits without parity: emulate 7E1 on it.
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    failed = apply();
    *softwareParity = true;
  }
  if (failed != nullptr) {
    *error = CallError("cannot set " + praxline::ToString(setting) + " on " + path_, failed);
    return false;
  }
  // A driver may put another rate in place without a word (Wine on a
  // pseudo-terminal turns 250000 into 38400).
  if (back.BaudRate != setting.baud) {
    *error = path_ + " does not allow the baud rate " + std::to_string(setting.baud) + " (it set " +
             std::to_string(back.BaudRate) + ")";
    return false;
  }
  baud_ = setting.baud;
  return true;
}

long Win32Backend::ReadNow(char* chunk, size_t size, std::string* failure) {
  DWORD got = 0;
  if (!Serial().ReadFile(handle_, chunk, static_cast<DWORD>(size), &got, nullptr)) {
    *failure = SystemError("ReadFile");
    return -1;
  }
  return static_cast<long>(got);
}

WaitResult Win32Backend::WaitForInput(std::chrono::nanoseconds duration, std::string* failure) {
  const Clock::time_point until = Clock::now() + duration;
  for (;;) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!Serial().ClearCommError(handle_, &errors, &status)) {
      *failure = SystemError("ClearCommError");
      return WaitResult::kFailed;
    }
    if (status.cbInQue > 0) return WaitResult::kInput;
    if (Clock::now() >= until) return WaitResult::kTimeUp;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(1), until - Clock::now()));
  }
}

bool Win32Backend::Send(const uint8_t* data, size_t count, std::string* failure) {
  const HANDLE handle = handle_;
  COMMTIMEOUTS timeouts = Immediate(baud_, count);
  // Without its own limit a write could stop short at the last one's.
  if (!Serial().SetCommTimeouts(handle, &timeouts)) {
    *failure = SystemError("SetCommTimeouts");
    return false;
  }
  size_t written = 0;
  while (written < count) {
    DWORD now = 0;
    if (!Serial().WriteFile(handle, data + written, static_cast<DWORD>(count - written), &now, nullptr)) {
      *failure = SystemError("WriteFile");
      return false;
    }
    if (now == 0) {
      *failure = "the port took no output for " + std::to_string(timeouts.WriteTotalTimeoutConstant / 1000) + " s";
      return false;
    }
    written += now;
  }
  return true;
}

bool Win32Backend::Drain(std::string* failure) {
  if (Serial().FlushFileBuffers(handle_)) return true;
  *failure = SystemError("FlushFileBuffers");
  return false;
}

}  // namespace praxserial
