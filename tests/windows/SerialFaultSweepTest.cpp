// Every Win32 call of the serial line failed in turn on a port made of the
// call table itself: the N-th call of each kind, once or from then on.
// Each failure must stop the run with a text that names the port, the call
// and the system's reason (or be one the line rightly rides over), let go
// of every handle it was given, and never let a write that did not reach
// the port whole count as sent.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/SerialCalls.h"
#include "serial/SerialLine.h"

namespace {

using praxload::platform::SerialCalls;
using praxserial::SerialLine;

enum class Call {
  kCreateFileW, kCloseHandle, kGetFileType, kGetCommState, kSetCommState, kGetCommTimeouts, kSetCommTimeouts,
  kPurgeComm, kClearCommError, kReadFile, kWriteFile, kFlushFileBuffers
};

// The fault to inject: the nth call of kind (from 1) fails with error, and
// every later one too when sticky. A WriteFile that fails takes half of
// its bytes first; with error 0 it takes none and says it succeeded, as at
// its timeout.
struct Fault {
  Call kind = Call::kCreateFileW;
  int nth = 0;
  DWORD error = 0;
  bool sticky = false;
  int seen = 0;
  bool fired = false;
};
Fault g_fault;

bool Fails(Call kind) {
  if (kind != g_fault.kind) return false;
  ++g_fault.seen;
  if (g_fault.seen < g_fault.nth || (!g_fault.sticky && g_fault.seen > g_fault.nth)) return false;
  g_fault.fired = true;
  SetLastError(g_fault.error);
  return true;
}

// The port behind the handles: what it was set to, what came in, what went out.
struct Port {
  DCB settings{};
  COMMTIMEOUTS timeouts{};
  std::string input;
  std::string output;
  std::set<HANDLE> handles;
  uintptr_t next = 0x1000;
};
Port g_port;

bool Known(HANDLE handle) {
  if (g_port.handles.count(handle) != 0) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

SerialCalls PortCalls() {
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
  calls.GetCommState = [](HANDLE handle, LPDCB settings) -> BOOL {
    if (!Known(handle) || Fails(Call::kGetCommState)) return FALSE;
    *settings = g_port.settings;
    return TRUE;
  };
  calls.SetCommState = [](HANDLE handle, LPDCB settings) -> BOOL {
    if (!Known(handle) || Fails(Call::kSetCommState)) return FALSE;
    g_port.settings = *settings;
    return TRUE;
  };
  calls.GetCommTimeouts = [](HANDLE handle, LPCOMMTIMEOUTS timeouts) -> BOOL {
    if (!Known(handle) || Fails(Call::kGetCommTimeouts)) return FALSE;
    *timeouts = g_port.timeouts;
    return TRUE;
  };
  calls.SetCommTimeouts = [](HANDLE handle, LPCOMMTIMEOUTS timeouts) -> BOOL {
    if (!Known(handle) || Fails(Call::kSetCommTimeouts)) return FALSE;
    g_port.timeouts = *timeouts;
    return TRUE;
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

// The system's text for error, as the line gives it.
std::string SystemText(DWORD error) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

struct Kind {
  const char* name;
  Call call;
  DWORD error;
  // What a failure's text holds; null where the line goes on without the
  // call (a purge, a close).
  const char* named;
};

const Kind kKinds[] = {
    {"CreateFileW", Call::kCreateFileW, ERROR_FILE_NOT_FOUND, "cannot open COM7: CreateFileW: "},
    {"CloseHandle", Call::kCloseHandle, ERROR_INVALID_HANDLE, nullptr},
    {"GetFileType", Call::kGetFileType, ERROR_GEN_FAILURE, "GetFileType: "},
    {"GetCommState", Call::kGetCommState, ERROR_GEN_FAILURE, "GetCommState: "},
    {"SetCommState", Call::kSetCommState, ERROR_GEN_FAILURE, "SetCommState: "},
    {"GetCommTimeouts", Call::kGetCommTimeouts, ERROR_GEN_FAILURE, "GetCommTimeouts: "},
    {"SetCommTimeouts", Call::kSetCommTimeouts, ERROR_GEN_FAILURE, "SetCommTimeouts: "},
    {"PurgeComm", Call::kPurgeComm, ERROR_GEN_FAILURE, nullptr},
    {"ClearCommError", Call::kClearCommError, ERROR_OPERATION_ABORTED, "ClearCommError: "},
    {"ReadFile", Call::kReadFile, ERROR_GEN_FAILURE, "ReadFile: "},
    {"WriteFile", Call::kWriteFile, ERROR_GEN_FAILURE, "WriteFile: "},
    {"WriteFileTimesOut", Call::kWriteFile, 0, "took no output"},
    {"FlushFileBuffers", Call::kFlushFileBuffers, ERROR_GEN_FAILURE, "FlushFileBuffers: "},
};

struct Sweep {
  Kind kind;
  bool sticky;
};

void PrintTo(const Sweep& sweep, std::ostream* out) {
  *out << sweep.kind.name << (sweep.sticky ? " from then on" : " once");
}

std::string SweepName(const ::testing::TestParamInfo<Sweep>& info) {
  return std::string(info.param.kind.name) + (info.param.sticky ? "FromThenOn" : "Once");
}

class Win32SerialFaultSweep : public ::testing::TestWithParam<Sweep> {
 protected:
  void TearDown() override { praxload::platform::RestoreSerialCalls(); }

  // Open, three line settings (7E1 among them), a packet and its answer,
  // close. The first step that fails ends the run; its text is returned,
  // empty when none failed.
  static std::string Run(bool* wroteWhole) {
    *wroteWhole = true;
    SerialLine line;
    std::string error;
    if (!line.Open("COM7", &error)) return error.empty() ? "(no text)" : error;
    const praxline::LineSetting settings[] = {
        {57600, praxline::Framing::k8N1}, praxline::kBoot7E1, {115200, praxline::Framing::k8N1}};
    for (const praxline::LineSetting& setting : settings) {
      if (!line.Configure(setting, &error)) return error.empty() ? "(no text)" : error;
    }
    const std::string packet("\x02packet\x00\xff\x03", 11);
    g_port.output.clear();
    const bool sent = line.Write(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    if (!sent) return line.Failed() ? line.FailureText() : "(a write failed without a text)";
    *wroteWhole = g_port.output == packet;
    const std::string answer = "OK\r";
    g_port.input += answer;
    uint8_t buffer[16];
    const size_t count = line.Read(buffer, sizeof buffer, '\r', std::chrono::seconds(2));
    if (std::string(reinterpret_cast<char*>(buffer), count) != answer) {
      return line.Failed() ? line.FailureText() : "(the answer was lost without a text)";
    }
    line.Close();
    return std::string();
  }
};

TEST_P(Win32SerialFaultSweep, EachFailureIsNamedLetsGoOfTheHandleAndSendsNoWrongByte) {
  const Sweep sweep = GetParam();
  int failures = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("call " + std::to_string(nth));
    g_port = Port{};
    g_port.settings.DCBlength = sizeof(DCB);
    g_port.settings.BaudRate = CBR_9600;
    g_port.settings.ByteSize = 8;
    g_fault = Fault{sweep.kind.call, nth, sweep.kind.error, sweep.sticky};
    praxload::platform::Serial() = PortCalls();
    bool wroteWhole = true;
    const std::string failure = Run(&wroteWhole);
    praxload::platform::RestoreSerialCalls();
    const bool fired = g_fault.fired;
    EXPECT_TRUE(wroteWhole) << "a write counted as sent that the port did not get whole";
    EXPECT_TRUE(g_port.handles.empty()) << "a handle left open: " << failure;
    if (!failure.empty()) {
      ++failures;
      EXPECT_TRUE(fired) << "failed without a fault: " << failure;
      ASSERT_NE(sweep.kind.named, nullptr) << "a failure of a call the line rides over: " << failure;
      EXPECT_NE(failure.find("COM7"), std::string::npos) << failure;
      EXPECT_NE(failure.find(sweep.kind.named), std::string::npos) << failure;
      if (sweep.kind.error != 0) {
        EXPECT_NE(failure.find(SystemText(sweep.kind.error)), std::string::npos) << failure;
      }
    }
    if (!fired || nth > 200) break;
  }
  EXPECT_GT(g_fault.seen, 0) << "the run never made this call";
  if (sweep.kind.named != nullptr) {
    EXPECT_GT(failures, 0) << "no fault of this call was noticed";
  }
}

std::vector<Sweep> Sweeps() {
  std::vector<Sweep> sweeps;
  for (const Kind& kind : kKinds) {
    sweeps.push_back({kind, false});
    sweeps.push_back({kind, true});
  }
  return sweeps;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, Win32SerialFaultSweep, ::testing::ValuesIn(Sweeps()), SweepName);

}  // namespace
