#include "sim/PtyServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "line/HexLines.h"
#include "platform/BaudRate.h"

namespace praxsim {

namespace {

// Without the kernel's word on line changes (a host cleared EXTPROC), the
// host's setting is looked at this often while a host is there.
const auto kLinePollInterval = std::chrono::microseconds(500);
// Without inotify, a host that opens the line is noticed this late.
const auto kHostPollInterval = std::chrono::milliseconds(20);
// Real milliseconds at least between a download command and its answer:
// well after a host's line change (SerialLine waits kPtyTurnaround), with
// room for a loaded machine. Other answers come at the device's pace.
const double kModeAnswerDelayMs = 60;
// Host bytes on their way to the device at most, as a UART driver's
// receive buffer holds them: beyond it they are dropped and counted, so
// that a host that writes and never waits costs bounded memory.
const size_t kMaxToDevice = 64 * 1024;
// Reads of the master in one go: the device is fed between them.
const int kReadsAtOnce = 16;
// The last stretch of a wait is spun rather than slept: a wake-up from
// sleep can come late by a good part of a byte's time at high rates.
const auto kSpinBefore = std::chrono::microseconds(60);

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

const char* StateName(DeviceState state) {
  switch (state) {
    case DeviceState::kAwaitErase:
      return "before the erase";
    case DeviceState::kTransfer:
      return "during the erase or transfer";
    case DeviceState::kSilent:
      return "while silent";
    default:
      return "in the bootloader";
  }
}

}  // namespace

PtyServer::PtyServer(PtyServerOptions options) : options_(std::move(options)) {}

PtyServer::~PtyServer() {
  if (slave_ >= 0) ::close(slave_);
  if (watch_ >= 0) ::close(watch_);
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
  int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    *error = SystemError("cannot open the pseudo-terminal's slave side");
    return false;
  }
  // Raw from the start: a cooked slave would echo the device's bytes back.
  // EXTPROC makes every later change of the slave's setting a packet-mode
  // event on the master. The setting outlives this descriptor.
  termios settings{};
  tcgetattr(slave, &settings);
  cfmakeraw(&settings);
  settings.c_lflag |= EXTPROC;
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  tcsetattr(slave, TCSANOW, &settings);
  int on = 1;
  if (ioctl(master_, TIOCPKT, &on) != 0) {
    *error = SystemError("cannot put the pseudo-terminal in packet mode");
    ::close(slave);
    return false;
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Opened before the watch, so that it is not counted as a host.
  slave_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ >= 0 && inotify_add_watch(watch_, path_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    ::close(watch_);
    watch_ = -1;
  }
  if (watch_ < 0 && slave_ >= 0) {
    // Without inotify only the master's hang-up tells that a host left.
    ::close(slave_);
    slave_ = -1;
  }
  // Closed only now, so that its own open is not taken for a host's.
  ::close(slave);
  return true;
}

double PtyServer::WallSeconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

double PtyServer::ScaledMillis() const { return WallSeconds() * 1e3 * options_.timeScale; }

void PtyServer::Trace(const std::string& text) const {
  if (!options_.trace) return;
  std::fprintf(stderr, "device %12.6f s  %s\n", WallSeconds(), text.c_str());
}

void PtyServer::TraceBytes(const char* direction, const std::string& bytes, LineSetting setting) const {
  if (!options_.trace) return;
  const std::vector<std::string> lines =
      praxline::HexLines(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = ToString(setting);
    line.resize(std::max<size_t>(line.size(), 12), ' ');
    line += ' ';
    line += i == 0 ? direction : "  ";
    line += ' ';
    Trace(line + lines[i]);
  }
}

void PtyServer::TakeLineSetting() {
  termios slave{};
  // On the master these read the slave's setting.
  if (tcgetattr(master_, &slave) == 0) lineChangesReported_ = (slave.c_lflag & EXTPROC) != 0;
  hostLine_ = LineSetting{praxload::platform::GetBaudRate(master_), Framing::k8N1};
}

PtyServer::Clock::time_point PtyServer::WireDone(Clock::time_point* lineFree, size_t count,
                                                 LineSetting setting) const {
  const Clock::time_point now = Clock::now();
  if (!lineRate_) return now;
  auto wire = std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(WireTimeMicros(count, setting)) * 1e3 / options_.timeScale));
  *lineFree = std::max(now, *lineFree) + wire;
  return *lineFree;
}

void PtyServer::TakeSentLine() {
  TakeLineSetting();
  if (hostLine_ == sentLine_) return;
  sentLine_ = hostLine_;
  if (options_.hostLineTaken) options_.hostLineTaken(sentLine_);
}

LineSetting PtyServer::WaitingSentAt() const {
  if (hostLine_ == sentLine_) return sentLine_;
  // A change not yet taken: before it or after it (see the header).
  const uint32_t device = device_->DeviceLine().baud;
  return hostLine_.baud == device && sentLine_.baud != device ? hostLine_ : sentLine_;
}

void PtyServer::ReadHost() {
  TakeLineSetting();
  char buffer[4096];
  for (int reads = 0; reads < kReadsAtOnce;) {
    if (options_.beforeReadingHost) options_.beforeReadingHost();
    ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got > 0) {
      ++reads;
      // Packet mode: a data packet starts with TIOCPKT_DATA (0); any other
      // first byte is a status report (a line change, a flush), the new
      // setting taken once what waits behind it is read.
      if (buffer[0] != TIOCPKT_DATA || got == 1) {
        TakeLineSetting();
        continue;
      }
      lastTraffic_ = Clock::now();
      const size_t count = static_cast<size_t>(got) - 1;
      const size_t kept = std::min(count, kMaxToDevice - std::min(kMaxToDevice, toDeviceBytes_));
      if (kept < count) {
        if (dropping_ == 0) Trace("input full (" + std::to_string(kMaxToDevice) + " bytes): dropping the host's bytes");
        dropping_ += count - kept;
      }
      if (kept == 0) continue;
      const LineSetting sentAt = WaitingSentAt();
      toDevice_.push_back(InFlight{std::string(buffer + 1, kept), sentAt, WireDone(&toDeviceFree_, kept, sentAt)});
      toDeviceBytes_ += kept;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A read that finds nothing has first flushed what the host wrote on
    // its way to the master.
    if (got < 0 && errno == EAGAIN) TakeSentLine();
    return;
  }
}

void PtyServer::TraceDropped() {
  if (dropping_ > 0) {
    droppedToDevice_ += dropping_;
    Trace(std::to_string(dropping_) + " bytes from the host dropped, the input being full (" +
          std::to_string(droppedToDevice_) + " in all)");
    dropping_ = 0;
  }
  if (losingToHost_ > 0) {
    lostToHost_ += losingToHost_;
    Trace(std::to_string(losingToHost_) + " bytes to the host lost, the host not reading (" +
          std::to_string(lostToHost_) + " in all)");
    losingToHost_ = 0;
  }
}

void PtyServer::FeedDevice() {
  while (!toDevice_.empty() && toDevice_.front().due <= Clock::now()) {
    const InFlight& bytes = toDevice_.front();
    TraceBytes("->", bytes.bytes, bytes.setting);
    // Decoded at the setting they were sent at, though the host may have
    // moved on since, and at the device's own.
    const LineSetting before = device_->DeviceLine();
    std::string heard;
    TransmitBytes(reinterpret_cast<const uint8_t*>(bytes.bytes.data()), bytes.bytes.size(), bytes.setting,
                           before, heard);
    const uint32_t full = device_->Stats().flashFull;
    if (options_.deviceHeard) options_.deviceHeard(heard, bytes.setting);
    device_->HostSend(reinterpret_cast<const uint8_t*>(heard.data()), heard.size());
    if (full == 0 && device_->Stats().flashFull != 0) {
      std::fprintf(stderr, "praxload simulate: the flash is full (%" PRIu64 " bytes): packet %" PRIu32 " refused\n",
                   options_.flashBytes, device_->Stats().packets);
    }
    if (device_->DeviceLine() != before) {
      device_->SetHostLine(device_->DeviceLine());
      Trace("line " + ToString(device_->DeviceLine()));
    }
    toDeviceBytes_ -= bytes.bytes.size();
    toDevice_.pop_front();
  }
  // Room again: the drops of the full spell are told.
  if (toDeviceBytes_ < kMaxToDevice) TraceDropped();
}

void PtyServer::TakeDeviceOutput() {
  char buffer[4096];
  for (;;) {
    size_t count = device_->HostRead(reinterpret_cast<uint8_t*>(buffer), sizeof buffer, false);
    if (count == 0) return;
    const LineSetting setting = device_->DeviceLine();
    toHost_.push_back(InFlight{std::string(buffer, count), setting, WireDone(&toHostFree_, count, setting)});
  }
}

void PtyServer::WriteHost() {
  while (!toHost_.empty() && toHost_.front().due <= Clock::now()) {
    const InFlight& out = toHost_.front();
    TraceBytes("<-", out.bytes, out.setting);
    // Decoded at the host's setting when they reach it, not when the device
    // sent them: the host may change its line while they are on the wire.
    std::string heard;
    TransmitBytes(reinterpret_cast<const uint8_t*>(out.bytes.data()), out.bytes.size(), out.setting,
                           hostLine_, heard);
    size_t written = 0;
    while (written < heard.size()) {
      ssize_t rc = ::write(master_, heard.data() + written, heard.size() - written);
      if (rc > 0) written += static_cast<size_t>(rc);
      else if (rc < 0 && errno == EINTR) continue;
      else break;  // the host does not read: the bytes are lost, as on a UART
    }
    losingToHost_ += heard.size() - written;
    toHost_.pop_front();
    lastTraffic_ = Clock::now();
  }
}

bool PtyServer::MidProtocol() const {
  const DeviceState state = device_->State();
  return state != DeviceState::kBoot && state != DeviceState::kComplete;
}

bool PtyServer::Quiet() const {
  return options_.quietMs != 0 && MidProtocol() && toDevice_.empty() && toHost_.empty() &&
         !device_->NextOutputTime();
}

PtyServer::Clock::time_point PtyServer::NextEvent() const {
  Clock::time_point next = Clock::time_point::max();
  if (!lineChangesReported_) next = Clock::now() + kLinePollInterval;
  if (!toDevice_.empty()) next = std::min(next, toDevice_.front().due);
  if (!toHost_.empty()) next = std::min(next, toHost_.front().due);
  if (std::optional<uint64_t> output = device_->NextOutputTime()) {
    double ms = static_cast<double>(*output) - ScaledMillis();
    next = std::min(next, Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(
                                             std::max(0.0, ms) * 1e6 / options_.timeScale)));
  }
  if (Quiet()) next = std::min(next, lastTraffic_ + std::chrono::milliseconds(options_.quietMs));
  return next;
}

void PtyServer::OnComplete() {
  ++downloads_;
  const Device& device = *device_;
  if (!options_.flashedFile.empty() && device.Config().record == RecordMode::kData) {
    std::ofstream out(options_.flashedFile, std::ios::binary | std::ios::trunc);
    out.write(device.Flashed().data(), static_cast<std::streamsize>(device.Flashed().size()));
  }
  std::printf("download %" PRIu32 " complete: entry %s, baud %s, host line %s, erase %s, %" PRIu64
              " bytes, %" PRIu32 " packets, %" PRIu32 " refused, fnv1a64 %016" PRIx64 "\n",
              downloads_, device.AcceptedEntry().c_str(), device.AcceptedBaudText().c_str(),
              ToString(hostLine_).c_str(), device.EraseCommand().c_str(), device.FlashedBytes(),
              device.Stats().packets, device.Stats().naks, device.FlashedChecksum());
  std::fflush(stdout);
  Trace(options_.runAfterDownload ? "download complete: running the new program" : "download complete: back in the bootloader");
}

void PtyServer::BackToBootloader(const char* why) {
  const bool mid = MidProtocol();
  if (mid || options_.trace) {
    std::fprintf(stderr, "praxload simulate: %s %s: back in the bootloader\n", why, StateName(device_->State()));
  }
  ResetDevice();
  TraceDropped();
  // Swapped, not cleared: what a flood took goes back.
  std::deque<InFlight>().swap(toDevice_);
  std::deque<InFlight>().swap(toHost_);
  toDeviceBytes_ = 0;
  toDeviceFree_ = toHostFree_ = lastTraffic_ = Clock::now();
}

bool PtyServer::HostGone() const {
  pollfd p{master_, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0;
}

void PtyServer::ResetDevice() {
  device_->Reset();
  // The device hears and sends at its own setting; the server decodes
  // both ways (FeedDevice, WriteHost).
  device_->SetHostLine(device_->DeviceLine());
}

void PtyServer::HostArrived() {
  hostPresent_ = true;
  // The device starts with the host: no "No Program" piles up unread. A
  // device that runs its program goes on running.
  if (!running_) ResetDevice();
  lastTraffic_ = Clock::now();
  TakeLineSetting();
  sentLine_ = hostLine_;
  if (options_.hostLineTaken) options_.hostLineTaken(sentLine_);
  Trace("a host opened the line");
}

void PtyServer::ClearExclusive() {
  if (slave_ >= 0) ioctl(slave_, TIOCNXCL);
}

void PtyServer::HostLeft() {
  hostPresent_ = false;
  ClearExclusive();
  if (running_) {
    Trace("the host closed the line: the device runs its program");
    return;
  }
  BackToBootloader("the host closed the line");
}

void PtyServer::TakeOpensAndCloses() {
  if (watch_ < 0) {
    // Without inotify the master's hang-up state tells, if it is looked at
    // before the next host opens the line.
    if (hostPresent_ && HostGone()) HostLeft();
    else if (!hostPresent_ && !HostGone()) HostArrived();
    return;
  }
  // Each open of the path and each last close of what it opened, in
  // order: a host that closes and one that opens at once are both seen.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t got = ::read(watch_, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        opens_ = HostGone() ? 0 : std::max(opens_, 1u);
      } else if ((event->mask & IN_OPEN) != 0) {
        ++opens_;
      } else if ((event->mask & IN_CLOSE) != 0 && opens_ > 0) {
        --opens_;
      }
      if (opens_ == 0 && hostPresent_) HostLeft();
      else if (opens_ > 0 && !hostPresent_) HostArrived();
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // The kernel tells the close before the hang-up: a hung-up master with
  // opens counted means events were lost.
  if (hostPresent_ && HostGone()) {
    opens_ = 0;
    HostLeft();
  }
}

void PtyServer::WaitForHost(const sigset_t& wake) {
  if (watch_ >= 0) {
    pollfd p{watch_, POLLIN, 0};
    ppoll(&p, 1, nullptr, &wake);
    return;
  }
  timespec ts{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kHostPollInterval).count()};
  ppoll(nullptr, 0, &ts, &wake);
}

void PtyServer::Run(volatile sig_atomic_t* stop, volatile sig_atomic_t* reset, const sigset_t& wake) {
  DeviceConfig config = options_.device;
  config.clock = [this] { return static_cast<uint64_t>(ScaledMillis()); };
  lineRate_ = config.lineRate;
  config.lineRate = false;
  // A host changes its line a moment after its command; the answer must
  // come later than that, in real time, whatever the wire time.
  const uint32_t modeDelay = static_cast<uint32_t>(std::ceil(kModeAnswerDelayMs * options_.timeScale));
  config.modeAnswerDelayMs = std::max(config.modeAnswerDelayMs, modeDelay);
  // What no one will read is not kept.
  config.record = options_.flashedFile.empty() ? RecordMode::kChecksum : RecordMode::kData;
  config.flashBytes = options_.flashBytes;
  Device device(config);
  device_ = &device;
  ResetDevice();
  // Wake on time: the default slack of 50 us per wait would be a good part
  // of a byte's own time at high rates.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  while (*stop == 0) {
    if (*reset != 0) {
      *reset = 0;
      if (running_) {
        running_ = false;
        std::fprintf(stderr, "praxload simulate: SIGUSR1: the next device, empty, in its bootloader\n");
      }
      BackToBootloader("reset by SIGUSR1");
    }
    TakeOpensAndCloses();
    if (!hostPresent_) {
      WaitForHost(wake);
      continue;
    }
    TakeLineSetting();
    // Seen changed before the kernel's report (or without one): what waits
    // is read before the change is taken.
    if (hostLine_ != sentLine_) ReadHost();
    FeedDevice();
    TakeDeviceOutput();
    WriteHost();
    if (!running_ && device.State() == DeviceState::kComplete && !device.NextOutputTime() && toHost_.empty()) {
      OnComplete();
      // Silent and deaf while it runs: a complete device takes nothing.
      if (options_.runAfterDownload) running_ = true;
      else ResetDevice();
      continue;
    }
    if (Quiet() && Clock::now() - lastTraffic_ >= std::chrono::milliseconds(options_.quietMs)) {
      BackToBootloader(("the line was quiet for " + std::to_string(options_.quietMs) + " ms").c_str());
      continue;
    }
    const Clock::time_point next = NextEvent();
    pollfd p[2] = {{master_, POLLIN, 0}, {watch_, POLLIN, 0}};
    timespec ts{};
    timespec* timeout = nullptr;
    if (next != Clock::time_point::max()) {
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now());
      if (wait < kSpinBefore) {
        while (Clock::now() < next) {
        }
        continue;
      }
      wait -= kSpinBefore;
      ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
      timeout = &ts;
    }
    int rc = ppoll(p, watch_ >= 0 ? 2 : 1, timeout, &wake);
    // A hang-up (EIO, POLLHUP) is taken from the opens and closes above.
    if (rc > 0 && (p[0].revents & POLLIN) != 0) ReadHost();
  }
  device_ = nullptr;
}

}  // namespace praxsim
