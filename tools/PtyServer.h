// Serves a simulated device on a new pseudo-terminal, so that any host can
// be tested against it through the slave side's path.
//
// The master side sees the host's bytes as 8N1 (a pseudo-terminal has no
// parity) and the baud rate the host set on the slave; a host that does
// 7E1 in software puts the parity bit in bit 7, and the device's line
// model decodes that at the device's own setting.
//
// With line rate on, the server holds every byte for the ten bit times it
// takes on the wire, in both directions, at microsecond precision. (The
// device's own line-rate mode runs on its millisecond clock, which would
// round every packet-and-answer cycle up to whole milliseconds.)
#ifndef PRAXLOAD_TOOLS_PTYSERVER_H
#define PRAXLOAD_TOOLS_PTYSERVER_H

#include <signal.h>

#include <chrono>
#include <deque>
#include <string>

#include "sim/Device.h"

namespace praxtool {

struct PtyServerOptions {
  // Its clock is set by the server, and its lineRate is done by the server.
  praxsim::DeviceConfig device;
  // Written with every byte of the flashed data after each complete download.
  std::string flashedFile;
};

class PtyServer {
 public:
  explicit PtyServer(PtyServerOptions options);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // Creates the pseudo-terminal; false with *error set on failure.
  bool Open(std::string* error);
  // The path a host opens.
  const std::string& Path() const { return path_; }
  // Serves until *stop becomes non-zero (set from a signal handler; the
  // signals in `wake` are unblocked only while waiting). Reports each
  // complete download on stdout.
  void Run(volatile sig_atomic_t* stop, const sigset_t& wake);

 private:
  using Clock = std::chrono::steady_clock;
  // Bytes on the wire: they are through at `due`, sent at `setting`.
  struct InFlight {
    std::string bytes;
    praxsim::LineSetting setting;
    Clock::time_point due;
  };

  void TakeLineSetting();
  void ReadHost();
  void FeedDevice();
  void TakeDeviceOutput();
  void WriteHost();
  void OnComplete();
  Clock::time_point WireDone(Clock::time_point* lineFree, size_t count, praxsim::LineSetting setting) const;
  Clock::time_point NextEvent() const;

  PtyServerOptions options_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never sees a hangup between hosts
  std::string path_;
  praxsim::Device* device_ = nullptr;
  praxsim::LineSetting hostLine_ = praxsim::kBoot8N1;
  bool lineRate_ = false;
  std::deque<InFlight> toDevice_;
  std::deque<InFlight> toHost_;
  Clock::time_point toDeviceFree_{};  // the wire to the device is busy until then
  Clock::time_point toHostFree_{};
  uint32_t downloads_ = 0;
};

}  // namespace praxtool

#endif
