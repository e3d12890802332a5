// The serial line through a Win32 communications handle: CreateFileW on
// \\.\COMn (exclusive), a DCB for 8N1 or 7E1 read back with GetCommState,
// COMMTIMEOUTS that make every read return at once, PurgeComm. Waits poll
// the input queue: a read that returns at its first byte (ReadIntervalTimeout
// MAXDWORD with both totals set) returns only at its total timeout under
// Wine.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "serial/LineBackend.h"
#include "serial/SerialLine.h"

namespace praxserial {

namespace {

using Clock = std::chrono::steady_clock;

std::string SystemError(const std::string& what, DWORD error = GetLastError()) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return what + ": " + message;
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

void PutBack(HANDLE handle, const Found& found) {
  PurgeComm(handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  DCB settings = found.settings;
  SetCommState(handle, &settings);
  COMMTIMEOUTS timeouts = found.timeouts;
  SetCommTimeouts(handle, &timeouts);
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
    if (handle_ != INVALID_HANDLE_VALUE) PurgeComm(handle_, PURGE_RXCLEAR);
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
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool Win32Backend::Open(const std::string& path, std::string* error, bool* busy) {
  Close();
  *busy = false;
  path_ = path;
  found_ = Found{};
  // No sharing: the port is this program's alone while it is open, also
  // against an administrator.
  HANDLE handle = CreateFileW(DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
      *busy = true;
      *error = path + " is busy: another program holds it";
    } else {
      *error = SystemError("cannot open " + path, code);
    }
    return false;
  }
  found_.settings.DCBlength = sizeof(DCB);
  if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &found_.settings) ||
      !GetCommTimeouts(handle, &found_.timeouts)) {
    *error = path + " is not a serial port";
    CloseHandle(handle);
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
  if (!SetCommState(handle, &probe) || !GetCommState(handle, &back)) {
    *error = SystemError("cannot set up " + path);
    Close();
    return false;
  }
  virtualPort_ = !SevenEvenTaken(back);
  COMMTIMEOUTS timeouts = Immediate(9600, 0);
  if (!SetCommTimeouts(handle, &timeouts)) {
    *error = SystemError("cannot set the timeouts of " + path);
    Close();
    return false;
  }
  return true;
}

bool Win32Backend::Configure(praxline::LineSetting setting, bool* softwareParity, std::string* error) {
  const HANDLE handle = handle_;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) {
    *error = SystemError("cannot read the settings of " + path_);
    return false;
  }
  const bool sevenEven = setting.framing == praxline::Framing::k7E1;
  dcb.BaudRate = setting.baud;
  dcb.ByteSize = sevenEven ? 7 : 8;
  dcb.Parity = sevenEven ? EVENPARITY : NOPARITY;
  // Parity errors on receive: the byte is kept; the caller sees what came.
  dcb.fParity = FALSE;
  dcb.StopBits = ONESTOPBIT;
  bool applied = SetCommState(handle, &dcb) != 0;
  DCB back{};
  back.DCBlength = sizeof back;
  applied = applied && GetCommState(handle, &back);
  *softwareParity = false;
  if (applied && sevenEven && !SevenEvenTaken(back)) {
    // The port keeps eight data bits without parity: emulate 7E1 on it.
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    applied = SetCommState(handle, &dcb) && GetCommState(handle, &back);
    *softwareParity = true;
  }
  if (!applied) {
    *error = SystemError("cannot set " + praxline::ToString(setting) + " on " + path_);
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
  if (!ReadFile(handle_, chunk, static_cast<DWORD>(size), &got, nullptr)) {
    *failure = SystemError("read");
    return -1;
  }
  return static_cast<long>(got);
}

WaitResult Win32Backend::WaitForInput(std::chrono::nanoseconds duration, std::string* failure) {
  const Clock::time_point until = Clock::now() + duration;
  for (;;) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) {
      *failure = SystemError("read");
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
  SetCommTimeouts(handle, &timeouts);
  size_t written = 0;
  while (written < count) {
    DWORD now = 0;
    if (!WriteFile(handle, data + written, static_cast<DWORD>(count - written), &now, nullptr)) {
      *failure = SystemError("write");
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
  if (FlushFileBuffers(handle_)) return true;
  *failure = SystemError("drain");
  return false;
}

}  // namespace praxserial
