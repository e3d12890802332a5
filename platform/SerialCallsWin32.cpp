// The serial line's Win32 calls, through the table.
#include "platform/SerialCalls.h"

namespace praxload {
namespace platform {

namespace {

// The table's entries take the default calling convention; on 32-bit
// Windows the system's functions do not.
HANDLE SystemCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE model) {
  return ::CreateFileW(name, access, share, security, disposition, flags, model);
}
BOOL SystemCloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
DWORD SystemGetFileType(HANDLE handle) { return ::GetFileType(handle); }
BOOL SystemGetCommState(HANDLE handle, LPDCB settings) { return ::GetCommState(handle, settings); }
BOOL SystemSetCommState(HANDLE handle, LPDCB settings) { return ::SetCommState(handle, settings); }
BOOL SystemGetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) { return ::GetCommTimeouts(handle, timeouts); }
BOOL SystemSetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts) { return ::SetCommTimeouts(handle, timeouts); }
BOOL SystemPurgeComm(HANDLE handle, DWORD what) { return ::PurgeComm(handle, what); }
BOOL SystemClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
  return ::ClearCommError(handle, errors, status);
}
BOOL SystemReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED overlapped) {
  return ::ReadFile(handle, buffer, count, got, overlapped);
}
BOOL SystemWriteFile(HANDLE handle, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
  return ::WriteFile(handle, data, count, written, overlapped);
}
BOOL SystemFlushFileBuffers(HANDLE handle) { return ::FlushFileBuffers(handle); }

SerialCalls DefaultSerialCalls() {
  SerialCalls calls{};
  calls.CreateFileW = SystemCreateFileW;
  calls.CloseHandle = SystemCloseHandle;
  calls.GetFileType = SystemGetFileType;
  calls.GetCommState = SystemGetCommState;
  calls.SetCommState = SystemSetCommState;
  calls.GetCommTimeouts = SystemGetCommTimeouts;
  calls.SetCommTimeouts = SystemSetCommTimeouts;
  calls.PurgeComm = SystemPurgeComm;
  calls.ClearCommError = SystemClearCommError;
  calls.ReadFile = SystemReadFile;
  calls.WriteFile = SystemWriteFile;
  calls.FlushFileBuffers = SystemFlushFileBuffers;
  return calls;
}

SerialCalls g_calls = DefaultSerialCalls();

}  // namespace

SerialCalls& Serial() { return g_calls; }

void RestoreSerialCalls() { g_calls = DefaultSerialCalls(); }

}  // namespace platform
}  // namespace praxload
