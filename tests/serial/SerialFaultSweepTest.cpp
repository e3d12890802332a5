// Every system call of the serial line failed in turn on a pseudo-terminal
// (tests/support/SerialFaultSweep.h drives the sweep and says what each
// failure must do).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OpenDescriptors.h"
#include "SerialFaultSweep.h"
#include "platform/SerialCalls.h"

namespace {

using praxload::platform::SerialCalls;

// Each value stands for one system call and ties three places together: its row in kKinds, its
// wrapper in FaultyCalls, and the check in Fails that the wrapper makes on every use. A further
// call needs all three, since a row whose wrapper never asks Fails could never see its fault fire.
enum class Call {
  kOpen, kClose, kIsatty, kFstat, kFlock, kIoctl, kTcgetattr, kTcsetattr,
  kCfsetispeed, kCfsetospeed, kPpoll, kRead, kWrite, kTcdrain, kTcflush
};

// At namespace scope because the wrappers are lambdas without captures: they can reach the fault
// and the real calls only through globals.
serialsweep::Fault<Call, int> g_fault;
// The calls the wrappers pass on to. It must be taken while the wrappers are not in place, or they
// would call themselves without end.
SerialCalls g_system;

// Sets errno only when the fault fires, so a call that is passed on keeps the errno the system
// gave it.
bool Fails(Call kind) {
  if (!g_fault.Fires(kind)) return false;
  errno = g_fault.error;
  return true;
}

// The call's name as the text gives it, or the words that stand for it;
// none where the line goes on without the call (the low-latency mode, the
// modem lines, a flush, a close). The settings go back by ioctl.
const serialsweep::Kind<Call, int> kKinds[] = {
    {"open", Call::kOpen, EACCES, "cannot open"},
    {"close", Call::kClose, EIO, nullptr},
    {"isatty", Call::kIsatty, EIO, "isatty"},
    {"fstat", Call::kFstat, EIO, "fstat"},
    {"flock", Call::kFlock, EIO, "flock"},
    {"ioctl", Call::kIoctl, EIO, "ioctl", true},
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

class SerialFaultSweep : public serialsweep::FaultSweep<Call, int> {
 protected:
  void SetUp() override {
    g_system = praxload::platform::Serial();
    // Non-blocking, so that ForgetOutput ends with EAGAIN once nothing is left instead of waiting
    // for more.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    path_ = ptsname(master_);
    // Keeps the port from hanging up between the runs.
    keeper_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(keeper_, 0);
    // Counted last, so that the master and the keeper belong to the baseline and LeftOpen does not
    // report them.
    before_ = OpenDescriptors();
  }
  void TearDown() override {
    FaultSweep::TearDown();
    // Either may still be -1: GoogleTest runs TearDown even after a failed assertion has ended
    // SetUp early.
    if (keeper_ >= 0) close(keeper_);
    if (master_ >= 0) close(master_);
  }

  std::string Port() const override { return path_; }
  // A rate only termios2 sets, 7E1, the download's.
  std::vector<praxline::LineSetting> LineSettings() const override {
    return {{250000, praxline::Framing::k8N1}, praxline::kBoot7E1, {115200, praxline::Framing::k8N1}};
  }
  // Apart from close, a wrapper whose fault fires does not make the real call: a failed write puts
  // no byte on the port, and a failed tcsetattr changes no setting.
  SerialCalls FaultyCalls() const override {
    SerialCalls calls{};
    calls.open = [](const char* path, int flags) { return Fails(Call::kOpen) ? -1 : g_system.open(path, flags); };
    // Linux releases the descriptor even when close reports an error.
    calls.close = [](int fd) {
      // Closed for real before the fault is asked. Skipping the real close would leave a
      // descriptor behind, and LeftOpen would count the fault itself as a leak.
      const int rc = g_system.close(fd);
      return Fails(Call::kClose) ? -1 : rc;
    };
    // isatty reports failure as 0; a -1 here would read as true, that is, as a terminal.
    calls.isatty = [](int fd) { return Fails(Call::kIsatty) ? 0 : g_system.isatty(fd); };
    calls.fstat = [](int fd, struct stat* info) { return Fails(Call::kFstat) ? -1 : g_system.fstat(fd, info); };
    calls.flock = [](int fd, int operation) { return Fails(Call::kFlock) ? -1 : g_system.flock(fd, operation); };
    // All requests share one kind, so a fault can fall on any ioctl the line makes, whatever it
    // asks for.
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
  // A failed TIOCNXCL in Close leaves the driver's exclusive mode on for as
  // long as another program holds the port: Close can only try.
  void FreshPort() override { ioctl(keeper_, TIOCNXCL); }
  void ForgetOutput() override {
    char buffer[256];
    while (read(master_, buffer, sizeof buffer) > 0) {
    }
  }
  // The wait of 2000 ms is for each piece, not for the whole. The result is shorter than count
  // when the line falls silent, and can be longer, as one read takes up to 256 bytes: with 5
  // waiting and 3 asked for, all 5 come back.
  std::string Output(size_t count) override {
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
  // What is written to the master arrives as input on the port. A partial write counts as failure.
  bool Answer(const std::string& bytes) override {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Read through the keeper, because settings belong to the terminal and not to a descriptor: it
  // sees what the line left behind even after the line has closed its own.
  std::string PortSettings() const override {
    termios settings{};
    if (tcgetattr(keeper_, &settings) != 0) return std::string("tcgetattr: ") + std::strerror(errno);
    char text[96];
    // With 32-bit fields the longest text is 87 characters and its terminator, so 96 bytes hold it
    // uncut.
    std::snprintf(text, sizeof text, "iflag %#x oflag %#x cflag %#x lflag %#x speed %u cc", settings.c_iflag,
                  settings.c_oflag, settings.c_cflag, settings.c_lflag, cfgetospeed(&settings));
    std::string words = text;
    // The control characters are written as numbers, since many are unprintable; VMIN and VTIME
    // are among them.
    for (const cc_t c : settings.c_cc) words += " " + std::to_string(c);
    return words;
  }
  // Both counts are made signed before the subtraction: 5 now against 6 before gives -1, not a
  // huge unsigned number.
  long LeftOpen() const override { return static_cast<long>(OpenDescriptors()) - static_cast<long>(before_); }
  std::string Reason(int error) const override { return std::strerror(error); }

  int master_ = -1;
  int keeper_ = -1;
  std::string path_;
  size_t before_ = 0;
};

TEST_P(SerialFaultSweep, EachFailureIsNamedLeavesNoDescriptorAndSendsNoWrongByte) { SweepEveryPoint(g_fault); }

INSTANTIATE_TEST_SUITE_P(EveryCall, SerialFaultSweep, ::testing::ValuesIn(serialsweep::Sweeps(kKinds)),
                         SerialFaultSweep::Name);

}  // namespace
