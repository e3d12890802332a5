// Stream sockets over BSD sockets, every call through the table.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/Socket.h"
#include "platform/SocketCalls.h"

namespace praxload {
namespace platform {

namespace {

SocketCalls DefaultSocketCalls() {
  SocketCalls calls{};
  calls.getaddrinfo = ::getaddrinfo;
  calls.freeaddrinfo = ::freeaddrinfo;
  calls.socket = ::socket;
  calls.connect = ::connect;
  calls.getsockopt = ::getsockopt;
  calls.setsockopt = ::setsockopt;
  calls.ppoll = ::ppoll;
  calls.send = ::send;
  calls.recv = ::recv;
  calls.close = ::close;
  return calls;
}

SocketCalls g_calls = DefaultSocketCalls();

}  // namespace

SocketCalls& Sockets() { return g_calls; }

void RestoreSocketCalls() { g_calls = DefaultSocketCalls(); }

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

std::string CallError(const char* call, int error) { return std::string(call) + ": " + std::strerror(error); }

timespec TimeLeft(Clock::time_point deadline) {
  const int64_t left = std::max<int64_t>(0, std::chrono::nanoseconds(deadline - Clock::now()).count());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(left / 1000000000);
  ts.tv_nsec = static_cast<long>(left % 1000000000);
  return ts;
}

// Polls fd until it is ready for events or the deadline passes: its
// revents, 0 when the time is up, -1 with errno.
int PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const timespec left = TimeLeft(deadline);
    const int rc = g_calls.ppoll(&p, 1, &left, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc > 0) return p.revents;
    if (Clock::now() >= deadline) return 0;
  }
}

ConnectFailure KindOf(int error) {
  switch (error) {
    case ECONNREFUSED:
      return ConnectFailure::kRefused;
    case ETIMEDOUT:
      return ConnectFailure::kTimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
      return ConnectFailure::kUnreachable;
    default:
      return ConnectFailure::kOther;
  }
}

// One address: a connected socket, or kNoSocket with *error set to the
// failing call's errno (ETIMEDOUT when the deadline passed).
int ConnectOne(const addrinfo& address, Clock::time_point deadline, int* error, const char** call) {
  *call = "socket";
  const int fd = g_calls.socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address.ai_protocol);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  *call = "connect";
  int rc = g_calls.connect(fd, address.ai_addr, address.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    *error = errno;
    g_calls.close(fd);
    return -1;
  }
  if (rc != 0) {
    const int seen = PollUntil(fd, POLLOUT, deadline);
    int soError = 0;
    socklen_t length = sizeof soError;
    if (seen < 0) {
      *call = "ppoll";
      *error = errno;
    } else if (seen == 0) {
      *error = ETIMEDOUT;
    } else if (g_calls.getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
      *call = "getsockopt";
      *error = errno;
    } else {
      *error = soError;
    }
    if (*error != 0) {
      g_calls.close(fd);
      return -1;
    }
  }
  // Each packet leaves at once: the device waits for all of it anyway.
  const int on = 1;
  if (g_calls.setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    *call = "setsockopt";
    *error = errno;
    g_calls.close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SocketHandle Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     ConnectFailure* failure, std::string* error) {
  const Clock::time_point deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = g_calls.getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_AGAIN) {
    // Without a configured address of its family, AI_ADDRCONFIG drops a
    // literal address as well ("::1" on a host with only IPv4 loopback).
    hints.ai_flags = AI_NUMERICSERV;
    rc = g_calls.getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  }
  if (rc != 0) {
    *failure = ConnectFailure::kResolve;
    *error = host + " does not resolve (getaddrinfo: " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)) + ")";
    return kNoSocket;
  }
  int lastError = ETIMEDOUT;
  const char* lastCall = "connect";
  int fd = -1;
  for (const addrinfo* address = list; address != nullptr && fd < 0; address = address->ai_next) {
    if (Clock::now() >= deadline) break;
    fd = ConnectOne(*address, deadline, &lastError, &lastCall);
  }
  g_calls.freeaddrinfo(list);
  if (fd >= 0) return fd;
  *failure = KindOf(lastError);
  *error = ConnectFailureText(*failure, timeout, CallError(lastCall, lastError));
  return kNoSocket;
}

Io Send(SocketHandle socket, const void* data, size_t size, size_t* count, std::string* error) {
  for (;;) {
    // A peer that has gone is an error here, not a SIGPIPE.
    const ssize_t rc = g_calls.send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    if (rc > 0) {
      *count = static_cast<size_t>(rc);
      return Io::kDone;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::kWouldBlock;
    const int code = rc < 0 ? errno : EPIPE;
    *error = CallError("send", code);
    return code == EPIPE || code == ECONNRESET ? Io::kClosed : Io::kFailed;
  }
}

Io Receive(SocketHandle socket, void* buffer, size_t size, size_t* count, std::string* error) {
  for (;;) {
    const ssize_t rc = g_calls.recv(static_cast<int>(socket), buffer, size, 0);
    if (rc > 0) {
      *count = static_cast<size_t>(rc);
      return Io::kDone;
    }
    if (rc == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWouldBlock;
    *error = CallError("recv", errno);
    return errno == ECONNRESET ? Io::kClosed : Io::kFailed;
  }
}

Ready WaitFor(SocketHandle socket, bool forWrite, std::chrono::nanoseconds duration, std::string* error) {
  const int seen = PollUntil(static_cast<int>(socket), forWrite ? POLLOUT : POLLIN,
                             Clock::now() + std::chrono::duration_cast<Clock::duration>(duration));
  if (seen < 0) {
    *error = CallError("ppoll", errno);
    return Ready::kFailed;
  }
  return seen == 0 ? Ready::kTimeUp : Ready::kReady;
}

void Close(SocketHandle socket) {
  if (socket != kNoSocket) g_calls.close(static_cast<int>(socket));
}

}  // namespace net
}  // namespace platform
}  // namespace praxload
