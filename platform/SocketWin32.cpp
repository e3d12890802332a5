// Stream sockets over Winsock. select rather than WSAPoll: WSAPoll does
// not report a connect that failed on older Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/Socket.h"
#include "platform/SystemErrorWin32.h"

namespace praxload {
namespace platform {
namespace net {

namespace {

using Clock = std::chrono::steady_clock;

std::string CallError(const char* call, int code) {
  return std::string(call) + ": " + SystemErrorText(static_cast<DWORD>(code));
}

// Winsock is started once per process and left to its end.
bool Started(std::string* error) {
  static std::once_flag once;
  static int startError = 0;
  std::call_once(once, [] {
    WSADATA data;
    startError = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (startError != 0) *error = CallError("WSAStartup", startError);
  return startError == 0;
}

// Waits until socket is ready to read, write or has failed: 1 ready, 0 the
// time is up, -1 with the error code in *code.
int SelectUntil(SOCKET socket, bool forWrite, Clock::time_point deadline, int* code) {
  for (;;) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    const int64_t left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
    timeval tv{};
    tv.tv_sec = static_cast<long>(left / 1000000);
    tv.tv_usec = static_cast<long>(left % 1000000);
    const int rc = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &tv);
    if (rc == SOCKET_ERROR) {
      *code = WSAGetLastError();
      return -1;
    }
    if (rc > 0) return 1;
    if (Clock::now() >= deadline) return 0;
  }
}

ConnectFailure KindOf(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return ConnectFailure::kRefused;
    case WSAETIMEDOUT:
      return ConnectFailure::kTimedOut;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEADDRNOTAVAIL:
      return ConnectFailure::kUnreachable;
    default:
      return ConnectFailure::kOther;
  }
}

SOCKET ConnectOne(const addrinfo& address, Clock::time_point deadline, int* code, const char** call) {
  *call = "socket";
  SOCKET s = WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *code = WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long nonBlocking = 1;
  *call = "ioctlsocket";
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    *code = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  *call = "connect";
  if (connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    *code = WSAGetLastError();
    if (*code != WSAEWOULDBLOCK) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    const int seen = SelectUntil(s, true, deadline, code);
    if (seen == 0) *code = WSAETIMEDOUT;
    if (seen > 0) {
      int soError = 0;
      int length = sizeof soError;
      *code = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0
                  ? WSAGetLastError()
                  : soError;
    }
    if (*code != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  const BOOL on = TRUE;
  *call = "setsockopt";
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    *code = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

SocketHandle Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     ConnectFailure* failure, std::string* error) {
  if (!Started(error)) {
    *failure = ConnectFailure::kOther;
    return kNoSocket;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    *failure = ConnectFailure::kResolve;
    *error = host + " does not resolve (getaddrinfo: " + SystemErrorText(static_cast<DWORD>(rc)) + ")";
    return kNoSocket;
  }
  int lastCode = WSAETIMEDOUT;
  const char* lastCall = "connect";
  SOCKET s = INVALID_SOCKET;
  for (const addrinfo* address = list; address != nullptr && s == INVALID_SOCKET; address = address->ai_next) {
    if (Clock::now() >= deadline) break;
    s = ConnectOne(*address, deadline, &lastCode, &lastCall);
  }
  freeaddrinfo(list);
  if (s != INVALID_SOCKET) return static_cast<SocketHandle>(s);
  *failure = KindOf(lastCode);
  *error = ConnectFailureText(*failure, timeout, CallError(lastCall, lastCode));
  return kNoSocket;
}

Io Send(SocketHandle socket, const void* data, size_t size, size_t* count, std::string* error) {
  const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
  const int rc = send(static_cast<SOCKET>(socket), static_cast<const char*>(data), chunk, 0);
  if (rc > 0) {
    *count = static_cast<size_t>(rc);
    return Io::kDone;
  }
  const int code = rc == SOCKET_ERROR ? WSAGetLastError() : WSAECONNRESET;
  if (code == WSAEWOULDBLOCK) return Io::kWouldBlock;
  *error = CallError("send", code);
  return code == WSAECONNRESET || code == WSAECONNABORTED ? Io::kClosed : Io::kFailed;
}

Io Receive(SocketHandle socket, void* buffer, size_t size, size_t* count, std::string* error) {
  const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
  const int rc = recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), chunk, 0);
  if (rc > 0) {
    *count = static_cast<size_t>(rc);
    return Io::kDone;
  }
  if (rc == 0) return Io::kClosed;
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return Io::kWouldBlock;
  *error = CallError("recv", code);
  return code == WSAECONNRESET || code == WSAECONNABORTED ? Io::kClosed : Io::kFailed;
}

Ready WaitFor(SocketHandle socket, bool forWrite, std::chrono::nanoseconds duration, std::string* error) {
  int code = 0;
  const int seen = SelectUntil(static_cast<SOCKET>(socket), forWrite,
                               Clock::now() + std::chrono::duration_cast<Clock::duration>(duration), &code);
  if (seen < 0) {
    *error = CallError("select", code);
    return Ready::kFailed;
  }
  return seen == 0 ? Ready::kTimeUp : Ready::kReady;
}

void Close(SocketHandle socket) {
  if (socket != kNoSocket) closesocket(static_cast<SOCKET>(socket));
}

}  // namespace net
}  // namespace platform
}  // namespace praxload
