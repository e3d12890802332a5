// Every Win32 call of the serial line failed in turn on a port made of the
// call table itself (tests/support/SerialFaultSweep.h drives the sweep and
// says what each failure must do).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "SerialFaultSweep.h"
#include "platform/SerialCalls.h"

namespace {

using praxload::platform::SerialCalls;

enum class Call {
  kCreateFileW, kCloseHandle, kGetFileType, kGetCommState, kSetCommState, kGetCommTimeouts, kSetCommTimeouts,
  kPurgeComm, kClearCommError, kReadFile, kWriteFile, kFlushFileBuffers
};

// A WriteFile that fails takes half of its bytes first; with error 0 it
// takes none and says it succeeded, as at its timeout.
serialsweep::Fault<Call, DWORD> g_fault;

bool Fails(Call kind) {
  if (!g_fault.Fires(kind)) return false;
  SetLastError(g_fault.error);
  return true;
}

// The port behind the handles: what it was set to, what came in, what went out.
struct FakePort {
  DCB settings{};
  COMMTIMEOUTS timeouts{};
  std::string input;
  std::string output;
  std::set<HANDLE> handles;
  uintptr_t next = 0x1000;
};
FakePort g_port;

bool Known(HANDLE handle) {
  if (g_port.handles.count(handle) != 0) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

// A call that reads or sets one of the port's records.
template <typename Record>
BOOL Copied(HANDLE handle, Call call, const Record& from, Record* to) {
  if (!Known(handle) || Fails(call)) return FALSE;
  *to = from;
  return TRUE;
}

// The system's text for error, as the line gives it.
std::string SystemText(DWORD error) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// None named where the line goes on without the call (a purge, a close).
// The settings go back by SetCommState and SetCommTimeouts.
const serialsweep::Kind<Call, DWORD> kKinds[] = {
    {"CreateFileW", Call::kCreateFileW, ERROR_FILE_NOT_FOUND, "cannot open COM7: CreateFileW: "},
    {"CloseHandle", Call::kCloseHandle, ERROR_INVALID_HANDLE, nullptr},
    {"GetFileType", Call::kGetFileType, ERROR_GEN_FAILURE, "GetFileType: "},
    {"GetCommState", Call::kGetCommState, ERROR_GEN_FAILURE, "GetCommState: "},
    {"SetCommState", Call::kSetCommState, ERROR_GEN_FAILURE, "SetCommState: ", true},
    {"GetCommTimeouts", Call::kGetCommTimeouts, ERROR_GEN_FAILURE, "GetCommTimeouts: "},
    {"SetCommTimeouts", Call::kSetCommTimeouts, ERROR_GEN_FAILURE, "SetCommTimeouts: ", true},
    {"PurgeComm", Call::kPurgeComm, ERROR_GEN_FAILURE, nullptr},
    {"ClearCommError", Call::kClearCommError, ERROR_OPERATION_ABORTED, "ClearCommError: "},
    {"ReadFile", Call::kReadFile, ERROR_GEN_FAILURE, "ReadFile: "},
    {"WriteFile", Call::kWriteFile, ERROR_GEN_FAILURE, "WriteFile: "},
    {"WriteFileTimesOut", Call::kWriteFile, 0, "took no output"},
    {"FlushFileBuffers", Call::kFlushFileBuffers, ERROR_GEN_FAILURE, "FlushFileBuffers: "},
};

class Win32SerialFaultSweep : public serialsweep::FaultSweep<Call, DWORD> {
 protected:
  std::string Port() const override { return "COM7"; }
  std::vector<praxline::LineSetting> LineSettings() const override {
    return {{57600, praxline::Framing::k8N1}, praxline::kBoot7E1, {115200, praxline::Framing::k8N1}};
  }
  SerialCalls FaultyCalls() const override {
    SerialCalls calls{};
    calls.CreateFileW = [](LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
      if (Fails(Call::kCreateFileW)) return INVALID_HANDLE_VALUE;
      HANDLE handle = reinterpret_cast<HANDLE>(g_port.next += 4);
      g_port.handles.insert(handle);
      return handle;
    };
    // Windows lets the handle go also when CloseHandle reports an error.
    calls.CloseHandle = [](HANDLE handle) -> BOOL {
      if (!Known(handle)) return FALSE;
      g_port.handles.erase(handle);
      return !Fails(Call::kCloseHandle);
    };
    calls.GetFileType = [](HANDLE handle) -> DWORD {
      if (!Known(handle) || Fails(Call::kGetFileType)) return FILE_TYPE_UNKNOWN;
      SetLastError(NO_ERROR);
      return FILE_TYPE_CHAR;
    };
    calls.GetCommState = [](HANDLE handle, LPDCB settings) {
      return Copied(handle, Call::kGetCommState, g_port.settings, settings);
    };
    calls.SetCommState = [](HANDLE handle, LPDCB settings) {
      return Copied(handle, Call::kSetCommState, *settings, &g_port.settings);
    };
    calls.GetCommTimeouts = [](HANDLE handle, LPCOMMTIMEOUTS timeouts) {
      return Copied(handle, Call::kGetCommTimeouts, g_port.timeouts, timeouts);
    };
    calls.SetCommTimeouts = [](HANDLE handle, LPCOMMTIMEOUTS timeouts) {
      return Copied(handle, Call::kSetCommTimeouts, *timeouts, &g_port.timeouts);
    };
    calls.PurgeComm = [](HANDLE handle, DWORD what) -> BOOL {
      if (!Known(handle) || Fails(Call::kPurgeComm)) return FALSE;
      if ((what & PURGE_RXCLEAR) != 0) g_port.input.clear();
      return TRUE;
    };
    calls.ClearCommError = [](HANDLE handle, LPDWORD errors, LPCOMSTAT status) -> BOOL {
      if (!Known(handle) || Fails(Call::kClearCommError)) return FALSE;
      *errors = 0;
      *status = COMSTAT{};
      status->cbInQue = static_cast<DWORD>(g_port.input.size());
      return TRUE;
    };
    calls.ReadFile = [](HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED) -> BOOL {
      *got = 0;
      if (!Known(handle) || Fails(Call::kReadFile)) return FALSE;
      *got = static_cast<DWORD>(std::min<size_t>(count, g_port.input.size()));
      g_port.input.copy(static_cast<char*>(buffer), *got);
      g_port.input.erase(0, *got);
      return TRUE;
    };
    calls.WriteFile = [](HANDLE handle, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED) -> BOOL {
      *written = 0;
      if (!Known(handle)) return FALSE;
      if (Fails(Call::kWriteFile)) {
        if (g_fault.error == 0) return TRUE;
        *written = count / 2;
        g_port.output.append(static_cast<const char*>(data), *written);
        return FALSE;
      }
      g_port.output.append(static_cast<const char*>(data), count);
      *written = count;
      return TRUE;
    };
    calls.FlushFileBuffers = [](HANDLE handle) -> BOOL { return Known(handle) && !Fails(Call::kFlushFileBuffers); };
    return calls;
  }
  // A port at 9600 8N1 that holds no handle yet.
  void FreshPort() override {
    g_port = FakePort{};
    g_port.settings.DCBlength = sizeof(DCB);
    g_port.settings.BaudRate = CBR_9600;
    g_port.settings.ByteSize = 8;
  }
  void ForgetOutput() override { g_port.output.clear(); }
  std::string Output(size_t) override { return g_port.output; }
  bool Answer(const std::string& bytes) override {
    g_port.input += bytes;
    return true;
  }
  // Every byte of the DCB and the time limits: the fields the line
  // changes are many, bit fields among them.
  std::string PortSettings() const override {
    std::string words = "DCB";
    const auto bytes = [&words](const void* data, size_t size) {
      for (size_t i = 0; i < size; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", static_cast<const unsigned char*>(data)[i]);
        words += hex;
      }
    };
    bytes(&g_port.settings, sizeof g_port.settings);
    words += ", time limits";
    bytes(&g_port.timeouts, sizeof g_port.timeouts);
    return words;
  }
  long LeftOpen() const override { return static_cast<long>(g_port.handles.size()); }
  // The timed-out write gives no system text.
  std::string Reason(DWORD error) const override { return error != 0 ? SystemText(error) : std::string(); }
};

TEST_P(Win32SerialFaultSweep, EachFailureIsNamedLetsGoOfTheHandleAndSendsNoWrongByte) { SweepEveryPoint(g_fault); }

INSTANTIATE_TEST_SUITE_P(EveryCall, Win32SerialFaultSweep, ::testing::ValuesIn(serialsweep::Sweeps(kKinds)),
                         Win32SerialFaultSweep::Name);

}  // namespace
