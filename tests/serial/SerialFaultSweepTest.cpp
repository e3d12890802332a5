// Every system call of the serial line failed in turn on a pseudo-terminal:
// the N-th call of each kind, once or from then on. Each failure must stop
// the run with a text that names the port and the call (or be one the line
// rightly rides over), leave no descriptor open, and never let a write that
// did not reach the other side whole count as sent.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "platform/SerialCalls.h"
#include "serial/SerialLine.h"

namespace {

using praxload::platform::SerialCalls;
using praxserial::SerialLine;

enum class Call {
  kOpen, kClose, kIsatty, kFstat, kFlock, kIoctl, kTcgetattr, kTcsetattr,
  kCfsetispeed, kCfsetospeed, kPpoll, kRead, kWrite, kTcdrain, kTcflush
};

// The fault to inject: the nth call of kind (from 1) fails with error,
// and every later one too when sticky.
struct Fault {
  Call kind = Call::kOpen;
  int nth = 0;
  int error = 0;
  bool sticky = false;
  int seen = 0;
  bool fired = false;
};
Fault g_fault;
SerialCalls g_system;

bool Fails(Call kind) {
  if (kind != g_fault.kind) return false;
  ++g_fault.seen;
  if (g_fault.seen < g_fault.nth || (!g_fault.sticky && g_fault.seen > g_fault.nth)) return false;
  g_fault.fired = true;
  errno = g_fault.error;
  return true;
}

SerialCalls FaultyCalls() {
  SerialCalls calls{};
  calls.open = [](const char* path, int flags) { return Fails(Call::kOpen) ? -1 : g_system.open(path, flags); };
  // Linux releases the descriptor even when close reports an error.
  calls.close = [](int fd) {
    const int rc = g_system.close(fd);
    return Fails(Call::kClose) ? -1 : rc;
  };
  calls.isatty = [](int fd) { return Fails(Call::kIsatty) ? 0 : g_system.isatty(fd); };
  calls.fstat = [](int fd, struct stat* info) { return Fails(Call::kFstat) ? -1 : g_system.fstat(fd, info); };
  calls.flock = [](int fd, int operation) { return Fails(Call::kFlock) ? -1 : g_system.flock(fd, operation); };
  calls.ioctl = [](int fd, unsigned long request, void* argument) {
    return Fails(Call::kIoctl) ? -1 : g_system.ioctl(fd, request, argument);
  };
  calls.tcgetattr = [](int fd, struct termios* settings) {
    return Fails(Call::kTcgetattr) ? -1 : g_system.tcgetattr(fd, settings);
  };
  calls.tcsetattr = [](int fd, int when, const struct termios* settings) {
    return Fails(Call::kTcsetattr) ? -1 : g_system.tcsetattr(fd, when, settings);
  };
  calls.cfsetispeed = [](struct termios* settings, unsigned int speed) {
    return Fails(Call::kCfsetispeed) ? -1 : g_system.cfsetispeed(settings, speed);
  };
  calls.cfsetospeed = [](struct termios* settings, unsigned int speed) {
    return Fails(Call::kCfsetospeed) ? -1 : g_system.cfsetospeed(settings, speed);
  };
  calls.ppoll = [](struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
    return Fails(Call::kPpoll) ? -1 : g_system.ppoll(fds, count, timeout, mask);
  };
  calls.read = [](int fd, void* buffer, size_t count) {
    return Fails(Call::kRead) ? ssize_t{-1} : g_system.read(fd, buffer, count);
  };
  calls.write = [](int fd, const void* data, size_t count) {
    return Fails(Call::kWrite) ? ssize_t{-1} : g_system.write(fd, data, count);
  };
  calls.tcdrain = [](int fd) { return Fails(Call::kTcdrain) ? -1 : g_system.tcdrain(fd); };
  calls.tcflush = [](int fd, int queue) { return Fails(Call::kTcflush) ? -1 : g_system.tcflush(fd, queue); };
  return calls;
}

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

struct Kind {
  const char* name;
  Call call;
  int error;
  // What a failure's text holds; null where the line goes on without the
  // call (the low-latency mode, the modem lines, a flush, a close).
  const char* named;
};

// The call's name as the text gives it, or the words that stand for it.
const Kind kKinds[] = {
    {"open", Call::kOpen, EACCES, "cannot open"},
    {"close", Call::kClose, EIO, nullptr},
    {"isatty", Call::kIsatty, EIO, "isatty"},
    {"fstat", Call::kFstat, EIO, "fstat"},
    {"flock", Call::kFlock, EIO, "flock"},
    {"ioctl", Call::kIoctl, EIO, "ioctl"},
    {"tcgetattr", Call::kTcgetattr, EIO, "tcgetattr"},
    {"tcsetattr", Call::kTcsetattr, EIO, "tcsetattr"},
    {"cfsetispeed", Call::kCfsetispeed, EINVAL, "cfsetispeed"},
    {"cfsetospeed", Call::kCfsetospeed, EINVAL, "cfsetospeed"},
    {"ppoll", Call::kPpoll, ENOMEM, "ppoll"},
    {"read", Call::kRead, EIO, "read"},
    {"write", Call::kWrite, EIO, "write"},
    {"tcdrain", Call::kTcdrain, EIO, "tcdrain"},
    {"tcflush", Call::kTcflush, EIO, nullptr},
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

class SerialFaultSweep : public ::testing::TestWithParam<Sweep> {
 protected:
  void SetUp() override {
    g_system = praxload::platform::Serial();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    path_ = ptsname(master_);
    // Keeps the port from hanging up between the runs.
    keeper_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(keeper_, 0);
  }
  void TearDown() override {
    praxload::platform::RestoreSerialCalls();
    if (keeper_ >= 0) close(keeper_);
    if (master_ >= 0) close(master_);
  }
  // What the device side took, waiting up to a generous bound for count bytes.
  std::string DeviceReceives(size_t count) {
    std::string got;
    while (got.size() < count) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  void DropDeviceInput() {
    char buffer[256];
    while (read(master_, buffer, sizeof buffer) > 0) {
    }
  }

  // Open, three line settings (a rate only termios2 sets, 7E1, the
  // download's), a packet and its answer, close. The first step that
  // fails ends the run; its text is returned, empty when none failed.
  std::string Run(bool* wroteWhole) {
    *wroteWhole = true;
    SerialLine line;
    std::string error;
    if (!line.Open(path_, &error)) return error.empty() ? "(no text)" : error;
    const praxline::LineSetting settings[] = {
        {250000, praxline::Framing::k8N1}, praxline::kBoot7E1, {115200, praxline::Framing::k8N1}};
    for (const praxline::LineSetting& setting : settings) {
      if (!line.Configure(setting, &error)) return error.empty() ? "(no text)" : error;
    }
    const std::string packet("\x02packet\x00\xff\x03", 11);
    DropDeviceInput();
    const bool sent = line.Write(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    const std::string took = DeviceReceives(sent ? packet.size() : 0);
    if (!sent) return line.Failed() ? line.FailureText() : "(a write failed without a text)";
    *wroteWhole = took == packet;
    const std::string answer = "OK\r";
    if (write(master_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return "(device)";
    uint8_t buffer[16];
    const size_t count = line.Read(buffer, sizeof buffer, '\r', std::chrono::seconds(2));
    if (std::string(reinterpret_cast<char*>(buffer), count) != answer) {
      return line.Failed() ? line.FailureText() : "(the answer was lost without a text)";
    }
    line.Close();
    return std::string();
  }

  int master_ = -1;
  int keeper_ = -1;
  std::string path_;
};

TEST_P(SerialFaultSweep, EachFailureIsNamedLeavesNoDescriptorAndSendsNoWrongByte) {
  const Sweep sweep = GetParam();
  const size_t before = OpenDescriptors();
  int failures = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("call " + std::to_string(nth));
    g_fault = Fault{sweep.kind.call, nth, sweep.kind.error, sweep.sticky};
    praxload::platform::Serial() = FaultyCalls();
    bool wroteWhole = true;
    const std::string failure = Run(&wroteWhole);
    praxload::platform::RestoreSerialCalls();
    // A failed TIOCNXCL in Close leaves the driver's exclusive mode on for
    // as long as another program holds the port: Close can only try.
    ioctl(keeper_, TIOCNXCL);
    const bool fired = g_fault.fired;
    EXPECT_TRUE(wroteWhole) << "a write counted as sent that the device did not get whole";
    EXPECT_EQ(OpenDescriptors(), before) << failure;
    if (!failure.empty()) {
      ++failures;
      EXPECT_TRUE(fired) << "failed without a fault: " << failure;
      ASSERT_NE(sweep.kind.named, nullptr) << "a failure of a call the line rides over: " << failure;
      EXPECT_NE(failure.find(path_), std::string::npos) << failure;
      EXPECT_NE(failure.find(sweep.kind.named), std::string::npos) << failure;
      EXPECT_NE(failure.find(std::strerror(sweep.kind.error)), std::string::npos) << failure;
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

INSTANTIATE_TEST_SUITE_P(EveryCall, SerialFaultSweep, ::testing::ValuesIn(Sweeps()), SweepName);

}  // namespace
