// The platform's stream sockets: connecting by IPv4, IPv6 and name to a
// listener of the test's own on the loopback, and each way a connect or a
// send fails, some of them through the call table.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "platform/Socket.h"
#include "platform/SocketCalls.h"

namespace {

using namespace std::chrono_literals;
namespace net = praxload::platform::net;
using net::ConnectFailure;

// A listening socket on a free port of family's loopback address.
class Listener {
 public:
  // The address stays zeroed apart from family and loopback, so bind gets port 0 and the kernel
  // picks a free one, which getsockname then reports. On failure fd_ is -1 and Ok() is false;
  // check that before using Port() or Accept().
  explicit Listener(int family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&address);
      six->sin6_family = AF_INET6;
      six->sin6_addr = in6addr_loopback;
      length = sizeof *six;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&address);
      four->sin_family = AF_INET;
      four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *four;
    }
    // getsockname overwrites both address and length, so the port has to be read from address
    // after this chain.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  // Closes the listener: its port refuses from then on.
  void Stop() {
    close(fd_);
    // Without this the destructor would close the number again, which may belong to another
    // descriptor by then.
    fd_ = -1;
  }
  // The kernel completes a connection into the listen queue by itself, so a test can call Connect
  // first and Accept afterwards on the same thread.
  int Accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class SocketTest : public ::testing::Test {
 protected:
  // The call table outlives a single test; without the restore, a replaced call would stay in
  // force for the tests that follow.
  void TearDown() override { praxload::platform::RestoreSocketCalls(); }
};

// name becomes the suffix of the test's name, so it may hold letters and digits but no spaces or
// dashes. family is the listener's, host is what Connect is given.
struct ConnectCase {
  const char* name;
  int family;
  const char* host;
};

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class ConnectTo : public SocketTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTo, ReachesTheListenerAndCarriesBytesBothWays) {
  Listener listener(GetParam().family);
  // A machine without IPv6 on its loopback fails at bind, which skips the case instead of failing
  // it.
  if (!listener.Ok()) GTEST_SKIP() << "no loopback address of this family here";
  ConnectFailure failure = ConnectFailure::kNone;
  std::string error;
  net::SocketHandle s = net::Connect(GetParam().host, listener.Port(), 5s, &failure, &error);
  ASSERT_NE(s, net::kNoSocket) << error;
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  size_t count = 0;
  ASSERT_EQ(net::Send(s, "ping", 4, &count, &error), net::Io::kDone) << error;
  EXPECT_EQ(count, 4u);
  char buffer[8] = {};
  ASSERT_EQ(read(peer, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  // The peer has sent nothing yet: Receive comes back at once with kWouldBlock, so a caller waits
  // with WaitFor first.
  EXPECT_EQ(net::Receive(s, buffer, sizeof buffer, &count, &error), net::Io::kWouldBlock);
  ASSERT_EQ(write(peer, "pong", 4), 4);
  ASSERT_EQ(net::WaitFor(s, false, 5s, &error), net::Ready::kReady) << error;
  ASSERT_EQ(net::Receive(s, buffer, sizeof buffer, &count, &error), net::Io::kDone) << error;
  EXPECT_EQ(std::string(buffer, count), "pong");

  close(peer);
  // A closed peer makes the socket ready too; the Receive after it tells the end of the stream
  // apart from data by kClosed.
  ASSERT_EQ(net::WaitFor(s, false, 5s, &error), net::Ready::kReady) << error;
  EXPECT_EQ(net::Receive(s, buffer, sizeof buffer, &count, &error), net::Io::kClosed);
  net::Close(s);
}

INSTANTIATE_TEST_SUITE_P(Socket, ConnectTo,
                         ::testing::Values(ConnectCase{"IPv4", AF_INET, "127.0.0.1"},
                                           ConnectCase{"IPv6", AF_INET6, "::1"},
                                           ConnectCase{"Name", AF_INET, "localhost"}),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST_F(SocketTest, AClosedPortIsRefusedWithTheReason) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.Ok());
  const uint16_t port = listener.Port();
  // The port was free and is now closed again, so the loopback answers the connect with a refusal
  // and no timeout is needed.
  listener.Stop();
  ConnectFailure failure = ConnectFailure::kNone;
  std::string error;
  EXPECT_EQ(net::Connect("127.0.0.1", port, 5s, &failure, &error), net::kNoSocket);
  EXPECT_EQ(failure, ConnectFailure::kRefused);
  EXPECT_EQ(error, "the server refused the connection (connect: Connection refused)");
}

TEST_F(SocketTest, ANameThatDoesNotResolveSaysSo) {
  // Fails without asking a real resolver, so the outcome does not depend on the network.
  praxload::platform::Sockets().getaddrinfo = [](const char*, const char*, const addrinfo*, addrinfo**) {
    return EAI_NONAME;
  };
  ConnectFailure failure = ConnectFailure::kNone;
  std::string error;
  EXPECT_EQ(net::Connect("serial-server.example", 2217, 5s, &failure, &error), net::kNoSocket);
  EXPECT_EQ(failure, ConnectFailure::kResolve);
  // Compares just the beginning, because the text after "getaddrinfo: " comes from the C library.
  EXPECT_EQ(error.rfind("serial-server.example does not resolve (getaddrinfo: ", 0), 0u) << error;
}

TEST_F(SocketTest, AConnectWithoutAnswerEndsAtItsTimeLimit) {
  // The handshake never completes: every wait runs out at once.
  praxload::platform::Sockets().connect = [](int, const sockaddr*, socklen_t) {
    errno = EINPROGRESS;
    return -1;
  };
  // A return of 0 is how ppoll reports that its time ran out with no descriptor ready.
  praxload::platform::Sockets().ppoll = [](pollfd*, nfds_t, const timespec*, const sigset_t*) { return 0; };
  ConnectFailure failure = ConnectFailure::kNone;
  std::string error;
  // No packet leaves, since connect is replaced; the 1 ms given here is the figure that the
  // message repeats.
  EXPECT_EQ(net::Connect("127.0.0.1", 9, 1ms, &failure, &error), net::kNoSocket);
  EXPECT_EQ(failure, ConnectFailure::kTimedOut);
  EXPECT_EQ(error, "no answer from the server within 1 ms");
}

TEST_F(SocketTest, AFailedSendNamesTheCall) {
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.Ok());
  ConnectFailure failure = ConnectFailure::kNone;
  std::string error;
  // The connection is a real one, made before send is replaced.
  net::SocketHandle s = net::Connect("127.0.0.1", listener.Port(), 5s, &failure, &error);
  ASSERT_NE(s, net::kNoSocket) << error;
  // A peer gone is a close; anything else a failure. Both name the call.
  praxload::platform::Sockets().send = [](int, const void*, size_t, int) -> ssize_t {
    errno = EPIPE;
    return -1;
  };
  size_t count = 0;
  EXPECT_EQ(net::Send(s, "x", 1, &count, &error), net::Io::kClosed);
  EXPECT_EQ(error, "send: Broken pipe");
  // Replaces send again on the same open socket: ENOBUFS is no sign that the peer has gone, so the
  // result is kFailed rather than kClosed.
  praxload::platform::Sockets().send = [](int, const void*, size_t, int) -> ssize_t {
    errno = ENOBUFS;
    return -1;
  };
  EXPECT_EQ(net::Send(s, "x", 1, &count, &error), net::Io::kFailed);
  EXPECT_EQ(error, "send: No buffer space available");
  net::Close(s);
}

}  // namespace
