// The serial line through POSIX termios and the Linux tty ioctls.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/SerialCalls.h"
#include "platform/BaudRate.h"
#include "serial/LineBackend.h"
#include "serial/SerialLine.h"

namespace praxserial {

namespace {

using Clock = std::chrono::steady_clock;
using praxload::platform::PortSettings;
using praxload::platform::ReadPortSettings;
using praxload::platform::Serial;
using praxload::platform::SetBaudRate;
using praxload::platform::WritePortSettings;

struct StandardRate {
  uint32_t baud;
  speed_t code;
};

const StandardRate kStandardRates[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {4000000, B4000000},
};

bool StandardCode(uint32_t baud, speed_t* code) {
  for (const StandardRate& rate : kStandardRates) {
    if (rate.baud == baud) {
      *code = rate.code;
      return true;
    }
  }
  return false;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }
// "cannot set up /dev/ttyUSB0: tcsetattr: Input/output error".
std::string CallError(const std::string& what, const char* call) {
  return what + ": " + call + ": " + std::strerror(errno);
}

timespec ToTimespec(std::chrono::nanoseconds duration) {
  if (duration.count() < 0) duration = std::chrono::nanoseconds(0);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(duration.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(duration.count() % 1000000000);
  return ts;
}

// Waits until fd is ready for events, hung up or failed, or the time is
// up; returns what poll saw (0: the time is up), -1 with errno when the
// wait itself failed.
short WaitFor(int fd, short events, std::chrono::nanoseconds duration) {
  const Clock::time_point deadline = Clock::now() + duration;
  for (;;) {
    pollfd p{fd, events, 0};
    timespec ts = ToTimespec(deadline - Clock::now());
    int rc = Serial().ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    return rc > 0 ? p.revents : 0;
  }
}

constexpr short kBroken = POLLHUP | POLLERR | POLLNVAL;

// Unix98 pseudo-terminal slaves have the majors 136 to 143.
bool PseudoTerminalSlave(dev_t device) { return major(device) >= 136 && major(device) <= 143; }

// The pty index that an open /dev/ptmx descriptor of process pid serves
// (its fdinfo's "tty-index:"), or -1.
long PtyIndexOf(const std::string& pid, const char* fd) {
  const std::string path = "/proc/" + pid + "/fdinfo/" + fd;
  FILE* info = std::fopen(path.c_str(), "r");
  if (info == nullptr) return -1;
  char line[128];
  long index = -1;
  while (std::fgets(line, sizeof line, info) != nullptr) {
    if (std::strncmp(line, "tty-index:", 10) == 0) index = std::strtol(line + 10, nullptr, 10);
  }
  std::fclose(info);
  return index;
}

// Another process that has the terminal device open, as /proc tells it on
// Linux: "pid 1234, cat". None where /proc cannot tell (no /proc, another
// user's processes). A process that also holds a pseudo-terminal's master
// is that terminal's other end (a simulator), not a rival for its answers.
std::optional<std::string> OtherHolder(dev_t device) {
  const long ptyIndex = PseudoTerminalSlave(device)
                            ? static_cast<long>((major(device) - 136) * 256 + minor(device))
                            : -2;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  const std::string self = std::to_string(getpid());
  std::optional<std::string> found;
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;
    bool holds = false;
    bool master = false;
    while (dirent* fd = readdir(dir)) {
      if (fd->d_name[0] == '.') continue;
      struct stat info {};
      if (stat((fds + "/" + fd->d_name).c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
      if (info.st_rdev == device) holds = true;
      // /dev/ptmx is 5,2.
      if (major(info.st_rdev) == 5 && minor(info.st_rdev) == 2 && PtyIndexOf(pid, fd->d_name) == ptyIndex) {
        master = true;
      }
    }
    closedir(dir);
    if (holds && !master) {
      std::string name;
      if (FILE* comm = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
        char text[64] = "";
        if (std::fgets(text, sizeof text, comm) != nullptr) name = text;
        std::fclose(comm);
        while (!name.empty() && name.back() == '\n') name.pop_back();
      }
      found = "pid " + pid + (name.empty() ? "" : ", " + name);
      break;
    }
  }
  closedir(proc);
  return found;
}

// How the port was when it was opened: everything Close puts back.
struct Found {
  PortSettings settings{};
  int modemLines = 0;
  bool modemKnown = false;
  serial_struct serial{};
  bool lowLatencyChanged = false;
};

// Async-signal-safe: ioctl, tcflush and nothing else.
void PutBack(int fd, const Found& found) {
  Serial().tcflush(fd, TCIOFLUSH);
  if (found.lowLatencyChanged) Serial().ioctl(fd, TIOCSSERIAL, const_cast<serial_struct*>(&found.serial));
  WritePortSettings(fd, found.settings);
  if (found.modemKnown) Serial().ioctl(fd, TIOCMSET, const_cast<int*>(&found.modemLines));
  // Open refuses a port already held exclusively: it was not.
  Serial().ioctl(fd, TIOCNXCL, nullptr);
}

// Open lines for RestoreAll, reachable from a signal handler: fixed slots
// handed over by atomic state changes only.
enum SlotState : int { kFree, kFilling, kArmed, kRestoring, kRestored, kClosing };

struct Slot {
  std::atomic<int> state{kFree};
  int fd = -1;
  const Found* found = nullptr;
};

constexpr size_t kSlots = 64;
Slot gSlots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "slots are claimed from signal handlers");

Slot* Register(int fd, const Found* found) {
  for (Slot& slot : gSlots) {
    int expected = kFree;
    if (slot.state.compare_exchange_strong(expected, kFilling)) {
      slot.fd = fd;
      slot.found = found;
      slot.state.store(kArmed, std::memory_order_release);
      return &slot;
    }
  }
  return nullptr;  // more lines than slots: those are put back by Close only
}

class PosixBackend final : public LineBackend {
 public:
  ~PosixBackend() override { Close(); }
  bool Open(const std::string& path, std::string* error, bool* busy) override;
  void Close() override;
  bool Configure(praxline::LineSetting setting, bool* softwareParity, std::string* error) override;
  long ReadNow(char* chunk, size_t size, std::string* failure) override;
  WaitResult WaitForInput(std::chrono::nanoseconds duration, std::string* failure) override;
  bool Send(const uint8_t* data, size_t count, std::string* failure) override;
  bool Drain(std::string* failure) override;
  void DropInput() override {
    if (fd_ >= 0) Serial().tcflush(fd_, TCIFLUSH);
  }
  bool DrainReturnsEarly() const override { return pseudoTerminal_; }
  LowLatency LowLatencyMode() const override { return lowLatency_; }
  std::string OpenWarning() const override { return warning_; }

 private:
  int fd_ = -1;
  std::string warning_;
  std::string path_;
  Found found_;
  Slot* slot_ = nullptr;
  short seen_ = 0;  // what the last wait saw, until the next read
  uint32_t baud_ = 9600;
  bool pseudoTerminal_ = false;
  LowLatency lowLatency_ = LowLatency::kUnavailable;
};

}  // namespace

std::unique_ptr<LineBackend> MakeSystemBackend() { return std::make_unique<PosixBackend>(); }

void RestoreSystemPorts() {
  for (Slot& slot : gSlots) {
    int expected = kArmed;
    if (!slot.state.compare_exchange_strong(expected, kRestoring, std::memory_order_acquire)) continue;
    PutBack(slot.fd, *slot.found);
    slot.state.store(kRestored, std::memory_order_release);
  }
}

void PosixBackend::Close() {
  if (fd_ < 0) return;
  bool putBack = true;
  if (Slot* slot = slot_) {
    int expected = kArmed;
    if (!slot->state.compare_exchange_strong(expected, kClosing)) {
      // A signal handler has put it back, or is doing so in another thread.
      while (slot->state.load(std::memory_order_acquire) == kRestoring) {
      }
      putBack = false;
    }
  }
  if (putBack) PutBack(fd_, found_);
  // The descriptor is gone whatever close says; nothing is left to undo.
  Serial().close(fd_);
  if (slot_ != nullptr) slot_->state.store(kFree, std::memory_order_release);
  slot_ = nullptr;
  fd_ = -1;
}

bool PosixBackend::Open(const std::string& path, std::string* error, bool* busy) {
  Close();
  *busy = false;
  path_ = path;
  found_ = Found{};
  lowLatency_ = LowLatency::kUnavailable;
  const auto refuseBusy = [&](int fd) {
    if (fd >= 0) Serial().close(fd);
    *busy = true;
    *error = path + " is busy: another program holds it";
    return false;
  };
  const auto fail = [&](int fd, const std::string& what, const char* call) {
    *error = CallError(what + " " + path, call);
    if (fd >= 0) Serial().close(fd);
    return false;
  };
  int fd = Serial().open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // The driver's exclusive mode, set by another program.
    if (errno == EBUSY) return refuseBusy(-1);
    *error = SystemError("cannot open " + path);
    return false;
  }
  if (Serial().isatty(fd) == 0) {
    // Only ENOTTY says what the file is; another errno is the call's.
    if (errno != ENOTTY && errno != EINVAL) return fail(fd, "cannot use", "isatty");
    Serial().close(fd);
    *error = path + " is not a serial port (not a terminal)";
    return false;
  }
  // Before anything touches the port. The lock holds against root, which
  // passes the exclusive mode; the lock goes with the descriptor. A file
  // system without locks (ENOLCK) leaves the exclusive mode alone to guard.
  if (Serial().flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return refuseBusy(fd);
    if (errno != ENOLCK && errno != EINVAL) return fail(fd, "cannot lock", "flock");
  }
  // Kernels before 3.8 have no TIOCGEXCL: the open goes on without asking.
  int exclusive = 0;
  if (Serial().ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return refuseBusy(fd);
  struct stat node {};
  if (Serial().fstat(fd, &node) != 0) return fail(fd, "cannot look at", "fstat");
  // A program that reads the port without a lock (cat PORT &) would take
  // the device's answers away. Where the system can tell, the open says
  // so; it goes on, as a program that only looks at the port's settings
  // (a terminal, a test) holds it the same way.
  warning_.clear();
  if (const std::optional<std::string> holder = OtherHolder(node.st_rdev)) {
    warning_ = path + " is open in another program without a lock (" + *holder +
               "): if it reads the port, it takes the device's answers away";
  }
  if (!ReadPortSettings(fd, &found_.settings)) return fail(fd, "cannot read the settings of", "ioctl TCGETS2");
  found_.modemKnown = Serial().ioctl(fd, TIOCMGET, &found_.modemLines) == 0;
  if (Serial().ioctl(fd, TIOCEXCL, nullptr) != 0) return fail(fd, "cannot get exclusive use of", "ioctl TIOCEXCL");
  fd_ = fd;
  slot_ = Register(fd, &found_);

  const auto failOpen = [&](const std::string& what, const char* call) {
    *error = CallError(what + " " + path, call);
    Close();
    return false;
  };
  termios settings{};
  if (Serial().tcgetattr(fd, &settings) != 0) return failOpen("cannot read the settings of", "tcgetattr");
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB);
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (Serial().tcsetattr(fd, TCSANOW, &settings) != 0) return failOpen("cannot set up", "tcsetattr");
  // Drivers without TIOCGSERIAL (pseudo-terminals, many USB adapters)
  // simply have no low-latency mode.
  serial_struct serial{};
  if (Serial().ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    found_.serial = serial;
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) {
      lowLatency_ = LowLatency::kAlreadyOn;
    } else {
      serial.flags |= ASYNC_LOW_LATENCY;
      // Marked before the change, so that a signal right after it puts it back.
      found_.lowLatencyChanged = true;
      if (Serial().ioctl(fd, TIOCSSERIAL, &serial) == 0) lowLatency_ = LowLatency::kTurnedOn;
      else found_.lowLatencyChanged = false;
    }
  }
  pseudoTerminal_ = PseudoTerminalSlave(node.st_rdev);
  return true;
}

bool PosixBackend::Configure(praxline::LineSetting setting, bool* softwareParity, std::string* error) {
  const int fd = fd_;
  const std::string what = "cannot set " + praxline::ToString(setting) + " on " + path_;
  termios settings{};
  if (Serial().tcgetattr(fd, &settings) != 0) {
    *error = CallError("cannot read the settings of " + path_, "tcgetattr");
    return false;
  }
  const bool sevenEven = setting.framing == praxline::Framing::k7E1;
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD);
  settings.c_cflag |= sevenEven ? (CS7 | PARENB) : CS8;
  // Parity errors on receive: the byte is kept; the caller sees what came.
  settings.c_iflag &= ~static_cast<tcflag_t>(INPCK | ISTRIP | PARMRK);
  speed_t code = B38400;
  const bool standard = StandardCode(setting.baud, &code);
  if (Serial().cfsetispeed(&settings, code) != 0) {
    *error = CallError(what, "cfsetispeed");
    return false;
  }
  if (Serial().cfsetospeed(&settings, code) != 0) {
    *error = CallError(what, "cfsetospeed");
    return false;
  }
  bool applied = Serial().tcsetattr(fd, TCSANOW, &settings) == 0;
  *softwareParity = false;
  if (sevenEven) {
    termios actual{};
    if (applied && Serial().tcgetattr(fd, &actual) != 0) {
      *error = CallError("cannot read the settings of " + path_, "tcgetattr");
      return false;
    }
    if (!applied || (actual.c_cflag & CSIZE) != CS7 || (actual.c_cflag & PARENB) == 0) {
      // The port keeps eight data bits without parity: emulate 7E1 on it.
      settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
      settings.c_cflag |= CS8;
      applied = Serial().tcsetattr(fd, TCSANOW, &settings) == 0;
      *softwareParity = true;
    }
  }
  if (!applied) {
    *error = CallError(what, "tcsetattr");
    return false;
  }
  if (!standard && !SetBaudRate(fd, setting.baud)) {
    // A driver refuses a rate with EINVAL, or keeps another one.
    *error = errno != 0 && errno != EINVAL ? CallError(what, "ioctl TCSETS2")
                                           : path_ + " does not allow the baud rate " + std::to_string(setting.baud);
    return false;
  }
  baud_ = setting.baud;
  return true;
}

long PosixBackend::ReadNow(char* chunk, size_t size, std::string* failure) {
  for (;;) {
    ssize_t rc = Serial().read(fd_, chunk, size);
    if (rc > 0) {
      seen_ = 0;
      return static_cast<long>(rc);
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *failure = SystemError("read");
      return -1;
    }
    // With VMIN 0 an empty read gives 0, not EAGAIN; right after poll said
    // "readable" it means hang-up.
    const bool hungUp = (seen_ & kBroken) != 0 || (rc == 0 && (seen_ & POLLIN) != 0);
    seen_ = 0;
    if (hungUp) {
      *failure = "hung up";
      return -1;
    }
    return 0;
  }
}

WaitResult PosixBackend::WaitForInput(std::chrono::nanoseconds duration, std::string* failure) {
  seen_ = WaitFor(fd_, POLLIN, duration);
  if (seen_ < 0) {
    seen_ = 0;
    *failure = SystemError("ppoll");
    return WaitResult::kFailed;
  }
  return seen_ != 0 ? WaitResult::kInput : WaitResult::kTimeUp;
}

bool PosixBackend::Send(const uint8_t* data, size_t count, std::string* failure) {
  const int fd = fd_;
  // Room in the driver's buffer comes as fast as the line takes bytes.
  const auto roomWait = std::max<std::chrono::nanoseconds>(
      kWriteWait, std::chrono::nanoseconds(2 * 512 * kBitsPerCharacter * 1'000'000'000LL / std::max(baud_, 1u)));
  size_t written = 0;
  while (written < count) {
    ssize_t rc = Serial().write(fd, data + written, count - written);
    if (rc > 0) {
      written += static_cast<size_t>(rc);
    } else if (rc < 0 && errno == EINTR) {
      continue;
    } else if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      short seen = WaitFor(fd, POLLOUT, roomWait);
      if (seen < 0) {
        *failure = SystemError("ppoll");
        return false;
      }
      if ((seen & POLLOUT) != 0) continue;
      *failure = seen != 0 ? "hung up"
                           : "the port took no output for " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(roomWait).count()) +
                                 " s";
      return false;
    } else {
      *failure = SystemError("write");
      return false;
    }
  }
  return true;
}

bool PosixBackend::Drain(std::string* failure) {
  for (;;) {
    if (Serial().tcdrain(fd_) == 0) return true;
    if (errno == EINTR) continue;
    *failure = SystemError("tcdrain");
    return false;
  }
}

}  // namespace praxserial
