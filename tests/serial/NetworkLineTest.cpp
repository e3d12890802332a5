// Network port names: what rfc2217://HOST:PORT takes apart into, and why
// any other form is refused; and a SerialLine on such a port against a
// scripted server in this process: how the open ends for each way a
// server may answer it, and a flood that must hold up neither a write nor
// a read. Downloads are tested end to end against ser2net and hostile
// servers (tests/network).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>


#include "OpenDescriptors.h"
#include "platform/SocketCalls.h"
#include "serial/NetworkLine.h"
#include "serial/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using praxserial::NetworkAddress;
using praxserial::SerialLine;

struct NameCase {
  const char* name;
  const char* path;
  const char* host;  // nullptr: refused
  uint16_t port;
  const char* why;  // a part of the refusal
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class NetworkPortName : public ::testing::TestWithParam<NameCase> {};

TEST_P(NetworkPortName, TakesHostAndPortOrSaysWhyNot) {
  const NameCase& c = GetParam();
  NetworkAddress address;
  std::string error;
  const bool taken = praxserial::ParseNetworkPortName(c.path, &address, &error);
  if (c.host != nullptr) {
    ASSERT_TRUE(taken) << error;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  } else {
    EXPECT_FALSE(taken);
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(error.rfind(c.path, 0), 0u) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NetworkPortName,
    ::testing::Values(NameCase{"IPv4", "rfc2217://127.0.0.1:2217", "127.0.0.1", 2217, ""},
                      NameCase{"IPv6InBrackets", "rfc2217://[::1]:4000", "::1", 4000, ""},
                      NameCase{"Name", "rfc2217://serial-server.local:65535", "serial-server.local", 65535, ""},
                      NameCase{"SchemeInCapitals", "RFC2217://host:1", "host", 1, ""},
                      NameCase{"NoPort", "rfc2217://host", nullptr, 0, "no port"},
                      NameCase{"EmptyPort", "rfc2217://host:", nullptr, 0, "not a number"},
                      NameCase{"PortZero", "rfc2217://host:0", nullptr, 0, "not a number from 1 to 65535"},
                      NameCase{"PortTooLarge", "rfc2217://host:65536", nullptr, 0, "not a number from 1 to 65535"},
                      NameCase{"Options", "rfc2217://host:2217?logging=debug", nullptr, 0, "not a number"},
                      NameCase{"NoHost", "rfc2217://:2217", nullptr, 0, "no host"},
                      NameCase{"BareIPv6", "rfc2217://::1:2217", nullptr, 0, "in brackets"},
                      NameCase{"UnclosedBracket", "rfc2217://[::1:2217", nullptr, 0, "no ]"},
                      NameCase{"NoColonAfterBracket", "rfc2217://[::1]2217", nullptr, 0, "no :PORT"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(NetworkPortNameTest, OnlyTheSchemePicksTheNetwork) {
  EXPECT_TRUE(praxserial::IsNetworkPortName("rfc2217://x:1"));
  EXPECT_TRUE(praxserial::IsNetworkPortName("Rfc2217://x:1"));
  EXPECT_FALSE(praxserial::IsNetworkPortName("/dev/ttyUSB0"));
  EXPECT_FALSE(praxserial::IsNetworkPortName("COM3"));
  EXPECT_FALSE(praxserial::IsNetworkPortName("rfc2217:/x:1"));
  EXPECT_FALSE(praxserial::IsNetworkPortName("socket://x:1"));
}

// How the scripted server answers an open.
enum class Script {
  kFaithful,        // agrees, answers each setting as asked
  kRefusesBinary,   // WONT BINARY
  kTurnsAway,       // agrees, then says why and closes
  kSevenDataBits,   // answers every data size with 7
  kOtherBaudRate,   // answers every baud rate with 1200
  kFloods           // faithful, then sends data without end
};

// One client on a free port of 127.0.0.1, answered after its script.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(script) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    name_ = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  const std::string& Name() const { return name_; }

 private:
  void Send(int client, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size() && !stop_) {
      const ssize_t rc = send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (rc > 0) sent += static_cast<size_t>(rc);
      else if (rc < 0 && errno != EAGAIN) return;
      else std::this_thread::yield();
    }
  }

  // Answers each IAC SB 44 command ... IAC SE; no value is escaped here.
  std::string Answers(const std::string& in, bool* purged) {
    std::string out;
    for (size_t at = in.find("\xff\xfa\x2c"); at != std::string::npos; at = in.find("\xff\xfa\x2c", at + 1)) {
      const size_t end = in.find("\xff\xf0", at);
      if (end == std::string::npos || end < at + 4) break;
      const auto command = static_cast<uint8_t>(in[at + 3]);
      std::string value = in.substr(at + 4, end - at - 4);
      if (command == 1 && script_ == Script::kOtherBaudRate) value = std::string("\0\0\x04\xb0", 4);
      if (command == 1 && value == std::string(4, '\0')) value = std::string("\0\0\x25\x80", 4);
      if (command == 2 && script_ == Script::kSevenDataBits) value = "\x07";
      if (command >= 2 && command <= 5 && value == std::string(1, '\0')) value = command == 2 ? "\x08" : "\x01";
      if (command == 12) *purged = true;
      out += std::string("\xff\xfa\x2c") + static_cast<char>(command + 100) + value + "\xff\xf0";
    }
    return out;
  }

  void Serve() {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    if (script_ == Script::kRefusesBinary) {
      Send(client, "\xff\xfc\x00"s);
    } else {
      Send(client, "\xff\xfd\x00\xff\xfb\x00\xff\xfd\x2c"s);
    }
    bool purged = false;
    std::string in;
    if (script_ == Script::kTurnsAway) {
      // Once the client's first command is in: closed with nothing unread,
      // so that it gets the words before the end.
      while (in.find("\xff\xf0") == std::string::npos && !stop_) {
        char buffer[256];
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        in.append(buffer, static_cast<size_t>(got));
      }
      Send(client, "Port already in use\r\n");
      close(client);
      return;
    }
    // An ACK in each piece: a read that meets it returns, and the next
    // write drops what follows.
    std::string flood;
    for (int i = 0; i < 256; ++i) flood += "\x06" + std::string(4095, 'x');
    while (!stop_) {
      char buffer[4096];
      const ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) break;
      if (got > 0) {
        in.append(buffer, static_cast<size_t>(got));
        const size_t last = in.rfind("\xff\xf0");
        if (last != std::string::npos) {
          Send(client, Answers(in.substr(0, last + 2), &purged));
          in.erase(0, last + 2);
        }
      }
      // Blocking sends of a megabyte: faster than any reader.
      if (script_ == Script::kFloods && purged) send(client, flood.data(), flood.size(), MSG_NOSIGNAL);
      else if (got < 0) std::this_thread::sleep_for(1ms);
    }
    close(client);
  }

  Script script_;
  int listener_ = -1;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct OpenCase {
  const char* name;
  Script script;
  bool opens;
  bool busy;
  const char* why;  // a part of the error
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class NetworkOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(NetworkOpen, EndsAsTheServerAnswers) {
  const OpenCase& c = GetParam();
  ScriptedServer server(c.script);
  SerialLine line;
  std::string error;
  bool busy = false;
  EXPECT_EQ(line.Open(server.Name(), &error, &busy), c.opens) << error;
  EXPECT_EQ(busy, c.busy);
  EXPECT_NE(error.find(c.why), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NetworkOpen,
    ::testing::Values(OpenCase{"Faithful", Script::kFaithful, true, false, ""},
                      OpenCase{"RefusesBinary", Script::kRefusesBinary, false, false, "refuses binary transmission"},
                      OpenCase{"TurnsAway", Script::kTurnsAway, false, true,
                               "is busy: the server turned the connection away (\"Port already in use\")"},
                      OpenCase{"SevenDataBits", Script::kSevenDataBits, false, false, "does not set 8 data bits"},
                      OpenCase{"OtherBaudRate", Script::kOtherBaudRate, false, false,
                               "the server set 1200 baud instead of 9600"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST(NetworkLineTest, AFloodHoldsUpNeitherAWriteNorARead) {
  ScriptedServer server(Script::kFloods);
  SerialLine line;
  std::string error;
  ASSERT_TRUE(line.Open(server.Name(), &error)) << error;
  const uint8_t packet[] = {0x02, 0xFF, 0x0D};
  // More than one piece of input: the read returns at the ACK.
  uint8_t buffer[1024];
  // Each write first drops what has come; under a flood that must end.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(line.Write(packet, sizeof packet)) << line.FailureText();
    EXPECT_GT(line.Read(buffer, sizeof buffer, '\r', 1s), 0u);
  }
  // A generous bound: the writes and reads take tens of milliseconds; a
  // write that drained the flood until a pause took seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The socket calls a session makes, each failed in turn at its N-th use.
enum class Call { kSend, kRecv, kPpoll };

struct CallFault {
  Call call = Call::kSend;
  int failAt = 0;  // the use that fails, from 1
  int uses = 0;
  bool closing = false;    // the line is being closed
  bool hitClosing = false;  // the failure came then: Close has no one to tell
};
CallFault gFault;
bool Fails(Call call) {
  if (gFault.call != call || ++gFault.uses != gFault.failAt) return false;
  gFault.hitClosing = gFault.closing;
  return true;
}

ssize_t FailingSend(int fd, const void* data, size_t size, int flags) {
  if (Fails(Call::kSend)) return errno = EIO, -1;
  return ::send(fd, data, size, flags);
}
ssize_t FailingRecv(int fd, void* buffer, size_t size, int flags) {
  if (Fails(Call::kRecv)) return errno = EIO, -1;
  return ::recv(fd, buffer, size, flags);
}
int FailingPpoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  if (Fails(Call::kPpoll)) return errno = EIO, -1;
  return ::ppoll(fds, count, timeout, mask);
}

struct SweepCase {
  const char* name;
  Call call;
  const char* text;  // how the failure names the call
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

class SocketFaultSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  void TearDown() override { praxload::platform::RestoreSocketCalls(); }
};

// Each use of the call fails once, in the open, a write or a read: the line
// fails with the call named, is not taken for busy, and leaves no socket.
TEST_P(SocketFaultSweep, EveryUseFailsWithItsNameAndLeavesNothingOpen) {
  const SweepCase& c = GetParam();
  praxload::platform::SocketCalls& calls = praxload::platform::Sockets();
  calls.send = FailingSend;
  calls.recv = FailingRecv;
  calls.ppoll = FailingPpoll;
  const uint8_t packet[] = {0x02, 0xFF, 0x0D};
  int reached = 0;
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE("use " + std::to_string(failAt));
    const size_t before = OpenDescriptors();
    std::string error;
    bool busy = false;
    {
      ScriptedServer server(Script::kFaithful);
      gFault = CallFault{c.call, failAt, 0};
      SerialLine line;
      if (line.Open(server.Name(), &error, &busy)) {
        uint8_t buffer[16];
        if (line.Write(packet, sizeof packet)) line.Read(buffer, sizeof buffer, '\r', 20ms);
        error = line.FailureText();
      }
      gFault.closing = true;
      line.Close();
      gFault.call = static_cast<Call>(-1);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    if (gFault.uses < failAt) break;  // the session is over before this use
    ++reached;
    EXPECT_FALSE(busy) << error;
    if (!gFault.hitClosing) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
  EXPECT_GT(reached, 1);
}

INSTANTIATE_TEST_SUITE_P(Calls, SocketFaultSweep,
                         ::testing::Values(SweepCase{"Send", Call::kSend, "send: Input/output error"},
                                           SweepCase{"Recv", Call::kRecv, "recv: Input/output error"},
                                           SweepCase{"Ppoll", Call::kPpoll, "ppoll: Input/output error"}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
