/*
 * Moves bytes over a termios descriptor in non-blocking mode, so reads and writes come back at
 * once and the waiting is done apart from them, in ppoll, tcdrain or SleepFor. Open checks and
 * claims the port, then hands it to Configure for framing and rate. Configure leaves
 * softwareParity_ behind, and Write and Read follow it to add or strip the parity bit. Read
 * collects input in pending_ and Take hands it out, so bytes past an end character survive until
 * the next call.
 */
#include "tools/SerialLine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/BaudRate.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

using Clock = std::chrono::steady_clock;

struct StandardRate {
  uint32_t baud;
  speed_t code;
};

// Rates that have a termios constant. Configure sends any other rate through SetBaudRate.
const StandardRate kStandardRates[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {4000000, B4000000},
};

// Leaves *code untouched for an unlisted rate, so the caller's default stays in force.
bool StandardCode(uint32_t baud, speed_t* code) {
  for (const StandardRate& rate : kStandardRates) {
    if (rate.baud == baud) {
      *code = rate.code;
      return true;
    }
  }
  return false;
}

// Reads errno, so it has to run before a call that may change it: the failure paths of Open build
// the message first and close afterwards.
std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A negative duration becomes zero, because ppoll rejects a negative time with EINVAL. 1.5 s gives
// tv_sec 1 and tv_nsec 500000000.
timespec ToTimespec(std::chrono::nanoseconds duration) {
  if (duration.count() < 0) duration = std::chrono::nanoseconds(0);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(duration.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(duration.count() % 1000000000);
  return ts;
}

// Waits until fd is ready for events, hung up or failed; false when the
// time is up.
bool WaitFor(int fd, short events, std::chrono::nanoseconds duration) {
  pollfd p{fd, events, 0};
  timespec ts = ToTimespec(duration);
  for (;;) {
    int rc = ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

}  // namespace

SerialLine::~SerialLine() { Close(); }

// May be called repeatedly: fd_ is -1 after the first call, which also makes Write and Read return
// at once.
void SerialLine::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

// Works on a local descriptor until the raw settings hold, so an early failure closes just that
// one and leaves fd_ at -1.
bool SerialLine::Open(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps the open from
  // waiting for a carrier.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = SystemError("cannot open " + path);
    return false;
  }
  if (!isatty(fd)) {
    ::close(fd);
    *error = path + " is not a serial port (not a terminal)";
    return false;
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    *error = SystemError("cannot get exclusive use of " + path);
    ::close(fd);
    return false;
  }
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) {
    *error = SystemError("cannot read the settings of " + path);
    ::close(fd);
    return false;
  }
  cfmakeraw(&settings);
  // CLOCAL ignores the modem control lines and CREAD turns the receiver on; a three-wire cable
  // needs both.
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB);
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With VMIN and VTIME at 0 a read returns at once with what is there, or 0. Read depends on
  // that.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    *error = SystemError("cannot set up " + path);
    ::close(fd);
    return false;
  }
  // Configure works on fd_ and looks at pseudoTerminal_, so both are set before it is called.
  fd_ = fd;
  struct stat info {};
  // Unix98 pseudo-terminal slaves have the majors 136 to 143.
  pseudoTerminal_ = fstat(fd, &info) == 0 && major(info.st_rdev) >= 136 && major(info.st_rdev) <= 143;
  if (!Configure(praxline::kBoot8N1, error)) {
    Close();
    return false;
  }
  // Drops what arrived before the line was set up, and below what was left from a port opened
  // earlier.
  tcflush(fd_, TCIOFLUSH);
  pending_.clear();
  return true;
}

bool SerialLine::Configure(praxline::LineSetting setting, std::string* error) {
  // With the last write 4 ms ago, 6 ms of the 10 remain.
  if (pseudoTerminal_) SleepFor(lastWrite_ + kPtyTurnaround - Clock::now());
  termios settings{};
  if (tcgetattr(fd_, &settings) != 0) {
    *error = SystemError("cannot read the settings of " + path_);
    return false;
  }
  const bool sevenEven = setting.framing == praxline::Framing::k7E1;
  // CSIZE is a mask of several bits, so it is cleared before a size is set. With PARODD off,
  // PARENB means even parity.
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD);
  settings.c_cflag |= sevenEven ? (CS7 | PARENB) : CS8;
  // Parity errors on receive: the byte is kept; the caller sees what came.
  settings.c_iflag &= ~static_cast<tcflag_t>(INPCK | ISTRIP | PARMRK);
  // A stand-by code for rates without a constant; SetBaudRate replaces it below.
  speed_t code = B38400;
  const bool standard = StandardCode(setting.baud, &code);
  cfsetispeed(&settings, code);
  cfsetospeed(&settings, code);
  bool applied = tcsetattr(fd_, TCSANOW, &settings) == 0;
  softwareParity_ = false;
  if (sevenEven) {
    termios actual{};
    // tcsetattr reports success when it could make any one of the changes, so the settings are
    // read back to see whether 7E1 took hold.
    tcgetattr(fd_, &actual);
    if (!applied || (actual.c_cflag & CSIZE) != CS7 || (actual.c_cflag & PARENB) == 0) {
      // The port keeps eight data bits without parity: emulate 7E1 on it.
      settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
      settings.c_cflag |= CS8;
      applied = tcsetattr(fd_, TCSANOW, &settings) == 0;
      softwareParity_ = true;
    }
  }
  if (!applied) {
    *error = SystemError("cannot set " + praxline::ToString(setting) + " on " + path_);
    return false;
  }
  // Comes after the last tcsetattr, which would put the stand-by code back over the custom rate.
  if (!standard && !SetBaudRate(fd_, setting.baud)) {
    *error = path_ + " does not allow the baud rate " + std::to_string(setting.baud);
    return false;
  }
  setting_ = setting;
  return true;
}

std::chrono::nanoseconds SerialLine::QuietGap() const {
  // Ten bits per character: at 9600 baud 1041666 ns, so a gap of about 4.2 ms. At 230400 four
  // characters take 173608 ns and the lower bound of 200000 applies.
  const int64_t charNanos = setting_.baud > 0 ? 10'000'000'000LL / setting_.baud : 0;
  return std::chrono::nanoseconds(std::max<int64_t>(4 * charNanos, 200'000));
}

bool SerialLine::Write(const uint8_t* data, size_t count) {
  if (fd_ < 0) return false;
  std::vector<uint8_t> framed;
  // The bytes go out with bit 7 as parity: 0x41 has two ones and stays, 0x43 has three and becomes
  // 0xC3.
  if (softwareParity_) {
    framed.reserve(count);
    for (size_t i = 0; i < count; ++i) framed.push_back(praxline::EvenParityForm(data[i]));
    data = framed.data();
  }
  size_t written = 0;
  while (written < count) {
    ssize_t rc = ::write(fd_, data + written, count - written);
    if (rc > 0) {
      written += static_cast<size_t>(rc);
    } else if (rc < 0 && errno == EINTR) {
      continue;
    } else if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The driver's buffer is full. The five seconds limit each such stall, not the whole write.
      if (!WaitFor(fd_, POLLOUT, std::chrono::seconds(5))) return false;
    } else {
      return false;
    }
  }
  while (tcdrain(fd_) != 0 && errno == EINTR) {
  }
  // Taken after the drain; Configure counts the pseudo-terminal's turnaround from here.
  lastWrite_ = Clock::now();
  return true;
}

// count must not exceed maxCount, since the subtraction is unsigned. With "AB\rCD" pending, ample
// room and CR as endChar, n becomes 3 and "CD" stays.
size_t SerialLine::Take(uint8_t* buffer, size_t count, size_t maxCount, uint8_t endChar, bool* ended) {
  size_t n = std::min(pending_.size(), maxCount - count);
  if (endChar != 0) {
    size_t end = pending_.find(static_cast<char>(endChar));
    // An end character beyond the room left does not end the read; it stays pending.
    if (end != std::string::npos && end < n) {
      n = end + 1;
      *ended = true;
    }
  }
  std::memcpy(buffer + count, pending_.data(), n);
  pending_.erase(0, n);
  return count + n;
}

size_t SerialLine::Read(uint8_t* buffer, size_t maxCount, uint8_t endChar, std::chrono::nanoseconds timeout) {
  if (fd_ < 0) return 0;
  const Clock::time_point deadline = Clock::now() + timeout;
  bool ended = false;
  // Bytes after an earlier end character come first.
  size_t count = Take(buffer, 0, maxCount, endChar, &ended);
  bool polledReady = false;
  while (count < maxCount && !ended) {
    char chunk[256];
    // A chunk may hold more than the buffer has room for; the excess stays in pending_.
    ssize_t rc = ::read(fd_, chunk, sizeof chunk);
    if (rc > 0) {
      if (softwareParity_) {
        for (ssize_t i = 0; i < rc; ++i) chunk[i] = static_cast<char>(chunk[i] & 0x7F);
      }
      pending_.append(chunk, static_cast<size_t>(rc));
      count = Take(buffer, count, maxCount, endChar, &ended);
      polledReady = false;
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    // With VMIN 0 an empty read gives 0, not EAGAIN; right after poll said
    // "readable" it means hangup, as does an error.
    const bool nothingYet = rc == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    if (!nothingYet || (rc == 0 && polledReady)) {
      // Nothing more will come: wait the time out rather than let the
      // caller's loop spin on a dead line.
      if (count == 0) SleepFor(deadline - Clock::now());
      break;
    }
    // The deadline bounds the wait for the first byte only. After that each chunk starts a new
    // quiet gap, so a steady stream may run past the timeout.
    std::chrono::nanoseconds wait = count == 0 ? std::chrono::nanoseconds(deadline - Clock::now()) : QuietGap();
    if (wait.count() <= 0) break;
    if (!WaitFor(fd_, POLLIN, wait)) break;
    polledReady = true;
  }
  return count;
}

}  // namespace praxtool
