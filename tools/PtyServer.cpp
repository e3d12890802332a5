#include "tools/PtyServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "tools/BaudRate.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

// The host may change its line at any moment and the master side is not
// told: look at the slave's setting this often while waiting.
const auto kLinePollInterval = std::chrono::microseconds(500);
// Real milliseconds between a command and its answer when bytes take no
// time on the line: well after a host's line change (SerialLine waits
// kPtyTurnaround), with room for a loaded machine.
const double kAnswerDelayMs = 40;

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PtyServer::PtyServer(PtyServerOptions options) : options_(std::move(options)) {}

PtyServer::~PtyServer() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

bool PtyServer::Open(std::string* error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    *error = SystemError("cannot create a pseudo-terminal");
    return false;
  }
  const char* name = ptsname(master_);
  if (name == nullptr) {
    *error = SystemError("cannot name the pseudo-terminal");
    return false;
  }
  path_ = name;
  slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    *error = SystemError("cannot open the pseudo-terminal's slave side");
    return false;
  }
  // Raw from the start: a cooked slave would echo the device's bytes back.
  termios settings{};
  tcgetattr(slave_, &settings);
  cfmakeraw(&settings);
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  tcsetattr(slave_, TCSANOW, &settings);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return true;
}

void PtyServer::TakeLineSetting() {
  praxsim::LineSetting line{GetBaudRate(master_), praxsim::Framing::k8N1};
  if (line != hostLine_) {
    hostLine_ = line;
    device_->SetHostLine(line);
  }
}

PtyServer::Clock::time_point PtyServer::WireDone(Clock::time_point* lineFree, size_t count,
                                                 praxsim::LineSetting setting) const {
  const Clock::time_point now = Clock::now();
  if (!lineRate_) return now;
  auto wire = std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(praxsim::WireTimeMicros(count, setting)) * 1e3 / TimeScale()));
  *lineFree = std::max(now, *lineFree) + wire;
  return *lineFree;
}

void PtyServer::ReadHost() {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got > 0) {
      // The bytes were sent at the host's setting of now, whenever they arrive.
      TakeLineSetting();
      const size_t count = static_cast<size_t>(got);
      toDevice_.push_back(InFlight{std::string(buffer, count), hostLine_,
                                   WireDone(&toDeviceFree_, count, hostLine_)});
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

void PtyServer::FeedDevice() {
  while (!toDevice_.empty() && toDevice_.front().due <= Clock::now()) {
    const InFlight& bytes = toDevice_.front();
    // The device decodes them at the setting they were sent at, though the
    // host may have moved on since.
    const bool moved = bytes.setting != hostLine_;
    if (moved) device_->SetHostLine(bytes.setting);
    device_->HostSend(reinterpret_cast<const uint8_t*>(bytes.bytes.data()), bytes.bytes.size());
    if (moved) device_->SetHostLine(hostLine_);
    toDevice_.pop_front();
  }
}

void PtyServer::TakeDeviceOutput() {
  char buffer[4096];
  for (;;) {
    size_t count = device_->HostRead(reinterpret_cast<uint8_t*>(buffer), sizeof buffer, false);
    if (count == 0) return;
    const praxsim::LineSetting setting = device_->DeviceLine();
    toHost_.push_back(InFlight{std::string(buffer, count), setting, WireDone(&toHostFree_, count, setting)});
  }
}

void PtyServer::WriteHost() {
  while (!toHost_.empty() && toHost_.front().due <= Clock::now()) {
    const std::string& bytes = toHost_.front().bytes;
    size_t written = 0;
    while (written < bytes.size()) {
      ssize_t rc = ::write(master_, bytes.data() + written, bytes.size() - written);
      if (rc > 0) written += static_cast<size_t>(rc);
      else if (rc < 0 && errno == EINTR) continue;
      else break;  // the host does not read: the bytes are lost, as on a UART
    }
    toHost_.pop_front();
  }
}

PtyServer::Clock::time_point PtyServer::NextEvent() const {
  Clock::time_point next = Clock::now() + kLinePollInterval;
  if (!toDevice_.empty()) next = std::min(next, toDevice_.front().due);
  if (!toHost_.empty()) next = std::min(next, toHost_.front().due);
  if (std::optional<uint64_t> output = device_->NextOutputTime()) {
    double ms = static_cast<double>(*output) - ScaledMillisPrecise();
    next = std::min(next, Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(
                                             std::max(0.0, ms) * 1e6 / TimeScale())));
  }
  return next;
}

void PtyServer::OnComplete() {
  ++downloads_;
  const praxsim::Device& device = *device_;
  if (!options_.flashedFile.empty()) {
    std::ofstream out(options_.flashedFile, std::ios::binary | std::ios::trunc);
    out.write(device.Flashed().data(), static_cast<std::streamsize>(device.Flashed().size()));
  }
  std::printf("download %" PRIu32 " complete: entry %s, baud %s, host line %s, erase %s, %" PRIu64
              " bytes, %" PRIu32 " packets, %" PRIu32 " refused, fnv1a64 %016" PRIx64 "\n",
              downloads_, device.AcceptedEntry().c_str(), device.AcceptedBaudText().c_str(),
              praxsim::ToString(hostLine_).c_str(), device.EraseCommand().c_str(), device.FlashedBytes(),
              device.Stats().packets, device.Stats().naks, device.FlashedChecksum());
  std::fflush(stdout);
}

void PtyServer::Run(volatile sig_atomic_t* stop, const sigset_t& wake) {
  praxsim::DeviceConfig config = options_.device;
  config.clock = [] { return ScaledMillis(); };
  lineRate_ = config.lineRate;
  config.lineRate = false;
  if (!lineRate_ || TimeScale() > 1.0) {
    // A host changes its line a moment after its command; the answer must
    // come later than that, in real time. At real time the wire time of
    // the command does it.
    config.responseDelayMs =
        std::max(config.responseDelayMs, static_cast<uint32_t>(std::ceil(kAnswerDelayMs * TimeScale())));
  }
  praxsim::Device device(config);
  device_ = &device;
  // Wake on time: the default slack of 50 us per wait would be a good part
  // of a byte's own time at high rates.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  while (*stop == 0) {
    TakeLineSetting();
    FeedDevice();
    TakeDeviceOutput();
    WriteHost();
    if (device.State() == praxsim::DeviceState::kComplete && !device.NextOutputTime() && toHost_.empty()) {
      OnComplete();
      device.Reset();
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(NextEvent() - Clock::now());
    if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
    pollfd p{master_, POLLIN, 0};
    timespec ts{0, static_cast<long>(wait.count())};
    int rc = ppoll(&p, 1, &ts, &wake);
    if (rc > 0 && (p.revents & POLLIN) != 0) ReadHost();
  }
  device_ = nullptr;
}

}  // namespace praxtool
