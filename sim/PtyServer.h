// Serves a simulated device on a new pseudo-terminal, so that any host can
// be tested against it through the slave side's path.
//
// The master side sees the host's bytes as 8N1 (a pseudo-terminal has no
// parity) and the baud rate the host set on the slave; a host that does
// 7E1 in software puts the parity bit in bit 7. The server decodes with
// the line model both ways: the host's bytes at the setting they were sent
// at and the device's, the device's bytes at the host's setting when they
// have reached it. The master runs in
// packet mode with the slave's EXTPROC flag set, so that the kernel tells
// it of every line change and the server sleeps until something happens.
//
// The pty keeps no order between a line change and the bytes around it:
// the change is a flag, read ahead of bytes queued before it, and the
// setting can only be read as it is now. Bytes read while the setting the
// server last took holds are taken at it, so a host that changes its line
// and then writes at the wrong rate is not heard. Bytes still waiting when
// the server first sees a change may have been written before it (a
// download command, then the turnaround, then the download rate) or after
// it (a retry at the boot setting once an answer did not come); a device
// on a wire would have heard them at one of the two, so they are taken at
// the one the device listens at. The new setting holds from the first
// read that finds nothing waiting. A server scheduled late thus hears
// what the device would have heard.
//
// Bytes on their way to the device are bounded (a UART driver's 64 KiB):
// a host that writes faster than the wire takes them, or never waits for
// an answer, has the rest dropped, and the trace counts them, as it counts
// answers the host did not read.
//
// The device goes back to its bootloader when the host closes the line,
// when the line stays quiet mid-protocol, and when asked (Run's reset);
// when the host closes the line, the exclusive use it set goes too.
//
// With line rate on, the server holds every byte for the ten bit times it
// takes on the wire, in both directions, at microsecond precision. (The
// device's own line-rate mode runs on its millisecond clock, which would
// round every packet-and-answer cycle up to whole milliseconds.)
#ifndef PRAXSIM_PTYSERVER_H
#define PRAXSIM_PTYSERVER_H

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "sim/Device.h"

namespace praxsim {

struct PtyServerOptions {
  // Its clock is set by the server, and its lineRate is done by the server.
  DeviceConfig device;
  // Written with every byte of the flashed data after each complete download.
  // Without it the device keeps only a count and a checksum.
  std::string flashedFile;
  // Bytes of data area the device's flash takes (DeviceConfig::flashBytes);
  // 0: no bound.
  uint64_t flashBytes = 16u << 20;
  // After a complete download the device runs its new program: silent and
  // deaf, whoever opens or closes the line, until Run's reset plugs in the
  // next, empty device. Otherwise it is back in its bootloader at once.
  bool runAfterDownload = false;
  // Real milliseconds of silence on both sides, after the download command
  // was taken and before the download completed, that put the device back
  // in its bootloader; 0 for never.
  uint32_t quietMs = 2000;
  // Every byte the device takes and sends, and every return to the
  // bootloader, on stderr.
  bool trace = false;
  // Protocol time runs this many times faster than real time (the
  // device's clock, its pauses, the wire time of its bytes).
  double timeScale = 1.0;
  // Seams for tests, called on the serving thread: before each read of the
  // host's bytes (a test may hold the server back there); when the server
  // takes a setting for the host's next bytes (on a host's arrival and
  // after a change); for each run of host bytes given to the device, as
  // the device heard them, with the setting they were taken as sent at.
  std::function<void()> beforeReadingHost;
  std::function<void(LineSetting)> hostLineTaken;
  std::function<void(const std::string&, LineSetting)> deviceHeard;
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
  // Serves until *stop becomes non-zero; a non-zero *reset puts the device
  // back in its bootloader and is cleared. Both are set from signal
  // handlers; the signals in `wake` are unblocked only while waiting.
  // Reports each complete download on stdout.
  void Run(volatile sig_atomic_t* stop, volatile sig_atomic_t* reset, const sigset_t& wake);

 private:
  using Clock = std::chrono::steady_clock;
  // Bytes on the wire, as the sender sent them: they are through at `due`,
  // sent at `setting`.
  struct InFlight {
    std::string bytes;
    LineSetting setting;
    Clock::time_point due;
  };

  void TakeLineSetting();
  // Nothing of the host's waits: its next bytes are at its setting of now.
  void TakeSentLine();
  // The setting the bytes read now were sent at.
  LineSetting WaitingSentAt() const;
  void ReadHost();
  void FeedDevice();
  void TakeDeviceOutput();
  void WriteHost();
  void OnComplete();
  void BackToBootloader(const char* why);
  bool MidProtocol() const;
  // Mid-protocol, with nothing on its way either way: the quiet time runs.
  bool Quiet() const;
  // No descriptor of the slave is open: the master is hung up.
  bool HostGone() const;
  // Follows hosts opening and closing the line; the device goes back to
  // its bootloader when the last one closes it.
  void TakeOpensAndCloses();
  void ResetDevice();
  void HostArrived();
  void HostLeft();
  // Sleeps until a host may have opened the line or a signal comes.
  void WaitForHost(const sigset_t& wake);
  void Trace(const std::string& text) const;
  // Traces the bytes dropped or lost since the last call, if any.
  void TraceDropped();
  void TraceBytes(const char* direction, const std::string& bytes, LineSetting setting) const;
  Clock::time_point WireDone(Clock::time_point* lineFree, size_t count, LineSetting setting) const;
  // Takes back the exclusive use a host set and did not clear (it was
  // killed): as a real port's last close does.
  void ClearExclusive();
  // The next moment something is due; Clock::time_point::max() for none.
  Clock::time_point NextEvent() const;
  // Since the server was made: real seconds, and scaled milliseconds (the
  // device's clock).
  double WallSeconds() const;
  double ScaledMillis() const;

  PtyServerOptions options_;
  Clock::time_point start_ = Clock::now();
  int master_ = -1;
  int watch_ = -1;  // inotify on the slave's path: hosts open and close it
  // The server's own descriptor of the slave, write-only, held while
  // inotify tells the opens (a hang-up of the master cannot be seen with
  // it held): it takes back a host's exclusive use.
  int slave_ = -1;
  uint32_t opens_ = 0;  // open descriptions of the path, by its events
  std::string path_;
  Device* device_ = nullptr;
  LineSetting hostLine_ = kBoot8N1;
  // The setting the host's bytes read next are taken as sent at.
  LineSetting sentLine_ = kBoot8N1;
  // The kernel reports the host's line changes (EXTPROC is set); else the
  // setting is looked at every little while.
  bool lineChangesReported_ = true;
  bool hostPresent_ = false;
  bool lineRate_ = false;
  std::deque<InFlight> toDevice_;
  size_t toDeviceBytes_ = 0;
  // Host bytes dropped with the input full, and device bytes the host did
  // not take: in the current spell, and in all.
  uint64_t dropping_ = 0;
  uint64_t droppedToDevice_ = 0;
  uint64_t losingToHost_ = 0;
  uint64_t lostToHost_ = 0;
  std::deque<InFlight> toHost_;
  Clock::time_point toDeviceFree_{};  // the wire to the device is busy until then
  Clock::time_point toHostFree_{};
  Clock::time_point lastTraffic_{};
  uint32_t downloads_ = 0;
  // The flashed program runs (runAfterDownload) until the next reset.
  bool running_ = false;
};

}  // namespace praxsim

#endif
