// The system calls behind platform/SocketPosix.cpp, one function pointer
// each, as platform/SysCalls.h holds the file layer's. Only platform/ and
// white-box tests include this: a test may swap an entry (a send that
// fails with EPIPE, a connect that never completes) and must put the
// defaults back with RestoreSocketCalls().
#ifndef PRAXLOAD_PLATFORM_SOCKETCALLS_H
#define PRAXLOAD_PLATFORM_SOCKETCALLS_H

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace praxload {
namespace platform {

struct SocketCalls {
  int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result);
  void (*freeaddrinfo)(struct addrinfo* list);
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const struct sockaddr* address, socklen_t length);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  int (*ppoll)(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask);
  ssize_t (*send)(int fd, const void* data, size_t size, int flags);
  ssize_t (*recv)(int fd, void* buffer, size_t size, int flags);
  int (*close)(int fd);
};

// The table in use; entries may be replaced by tests.
SocketCalls& Sockets();
// Puts every entry back to the system's own function.
void RestoreSocketCalls();

}  // namespace platform
}  // namespace praxload

#endif
