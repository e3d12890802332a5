// Serves a simulated device on a new pseudo-terminal, so that any host can
// be tested against it through the slave side's path.
//
// The master side sees the host's bytes as 8N1 (a pseudo-terminal has no
// parity) and the baud rate the host set on the slave; a host that does
// 7E1 in software puts the parity bit in bit 7, and the device's line
// model decodes that at the device's own setting.
#ifndef PRAXLOAD_TOOLS_PTYSERVER_H
#define PRAXLOAD_TOOLS_PTYSERVER_H

#include <signal.h>

#include <string>

#include "sim/Device.h"

namespace praxtool {

struct PtyServerOptions {
  praxsim::DeviceConfig device;  // its clock is set by the server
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
  void TakeLineSetting();
  void ReadHost();
  void WriteHost();
  void OnComplete();

  PtyServerOptions options_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never sees a hangup between hosts
  std::string path_;
  praxsim::Device* device_ = nullptr;
  praxsim::LineSetting hostLine_ = praxsim::kBoot8N1;
  uint32_t downloads_ = 0;
};

}  // namespace praxtool

#endif
