// Stream sockets for the network serial line: connect to a host by name
// or address (IPv4 or IPv6) within a time limit, then send, receive and
// wait without blocking. This header includes no OS header;
// SocketPosix.cpp and SocketWin32.cpp implement it (BSD sockets, Winsock).
// On POSIX each system call goes through platform/SocketCalls.h, which a
// test may swap to fail one.
//
// Failures come back as a value with a text that names the call and the
// system's reason ("send: Broken pipe"); nothing is thrown or printed.
// A socket serves one thread at a time.
#ifndef PRAXLOAD_PLATFORM_SOCKET_H
#define PRAXLOAD_PLATFORM_SOCKET_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace praxload {
namespace platform {
namespace net {

// A descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = std::intptr_t;
constexpr SocketHandle kNoSocket = -1;

enum class ConnectFailure {
  kNone,
  kResolve,      // the name does not resolve
  kRefused,      // nothing listens there (or a firewall said so)
  kTimedOut,     // no answer within the time limit
  kUnreachable,  // no route to the network or the host
  kOther
};

// Connects to host (a name, "127.0.0.1" or "::1", without brackets) at
// port, trying each address the name resolves to in turn, all within
// timeout. The socket is non-blocking, sends each write at once
// (TCP_NODELAY) and is not inherited by child processes. kNoSocket on
// failure, with *failure its kind and *error the reason, e.g. "the server
// refused the connection (connect: Connection refused)".
SocketHandle Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                     ConnectFailure* failure, std::string* error);

// The reason Connect gives: the kind in words, then the failing call.
std::string ConnectFailureText(ConnectFailure kind, std::chrono::milliseconds timeout, const std::string& callError);

enum class Io {
  kDone,        // *count bytes moved (never 0)
  kWouldBlock,  // nothing now: no room, or nothing has come
  kClosed,      // the peer closed or reset the connection; for a reset
                // *error names the call ("recv: Connection reset by peer")
  kFailed       // anything else; *error says why
};
Io Send(SocketHandle socket, const void* data, size_t size, size_t* count, std::string* error);
Io Receive(SocketHandle socket, void* buffer, size_t size, size_t* count, std::string* error);

enum class Ready { kReady, kTimeUp, kFailed };
// Waits up to duration until the socket can be read (forWrite: written);
// an error or a hang-up counts as ready, the next Receive or Send tells.
Ready WaitFor(SocketHandle socket, bool forWrite, std::chrono::nanoseconds duration, std::string* error);

void Close(SocketHandle socket);

}  // namespace net
}  // namespace platform
}  // namespace praxload

#endif
