// Connects a CPraxDownload's five callbacks to a simulated device in the
// same process, on virtual time. The host side is libPraxLoadSerial's
// (praxload::SerialPort: send, the answer rules and time limits, the
// mode-to-setting table) over its in-process line to the device.
//
// The downloader calls it through callbacks that carry the host as their
// context, so any number of hosts and downloaders may run at once, in one
// thread or in several; a callback reaches only its own host's device,
// downloader and observers.
//
//   praxsim::VirtualClock::Reset();
//   praxsim::DeviceConfig config;
//   config.clock = praxsim::InProcessHost::DeviceClock();
//   praxsim::Device device(config);
//   praxsim::InProcessHost host(device);
//   CPraxDownload& dl = host.Downloader();
//   dl.OpenDownloadFile("firmware.prg", false);
//   host.SetDownloadBaudrate("115200");
//   bool ok = dl.ExecuteDownload();   // device.Flashed() holds what arrived
#ifndef PRAXSIM_INPROCESSHOST_H
#define PRAXSIM_INPROCESSHOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "praxload/PraxDownload.h"
#include "sim/Device.h"
#include "sim/Line.h"

namespace praxsim {

enum class Direction {
  kToDevice,  ///< bytes the host sent
  kToHost     ///< bytes a ReceiveData call handed to the library
};

struct HostOptions {
  /// Virtual milliseconds a poll (a read for no end character, or an
  /// erase read) waits when nothing has arrived; never below the serial
  /// line's poll wait. After a packet the line's packet timeout holds.
  uint32_t receiveTimeoutMs = 0;
  /// Routes the library's clock to the virtual clock (sim/VirtualClock.h)
  /// while any InProcessHost that asked for it exists.
  bool installVirtualClock = true;
};

class InProcessHost {
 public:
  using ProgressObserver = std::function<void(const char* text, double value)>;
  using ErrorObserver = std::function<void(int32_t code)>;
  using TrafficObserver = std::function<void(Direction direction, const uint8_t* data, size_t count)>;

  /// Creates the downloader, wired to device through this host. The
  /// host's line starts at 9600 8N1.
  explicit InProcessHost(Device& device, HostOptions options = {});
  ~InProcessHost();
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  /// A downloader made with this adapter's callbacks; it lives as long as
  /// this object.
  CPraxDownload& Downloader() { return *downloader_; }
  /// Points the adapter at another downloader made with Callbacks() (for
  /// its boot setting and download rate); null goes back to the own one.
  ///
  ///   CPraxDownload mine(host.Callbacks());
  ///   host.Attach(&mine);
  void Attach(CPraxDownload* downloader);
  /// Sets the download baud-rate text on the attached downloader, as
  /// SetDownloadBaudrate there does; DriverModeDownload reads it back from
  /// the downloader, so either way of setting it holds.
  void SetDownloadBaudrate(const char* baudrate);

  /// Observers, called on this thread from inside the callbacks; any may
  /// be empty.
  void OnProgress(ProgressObserver observer) { progress_ = std::move(observer); }
  void OnError(ErrorObserver observer) { error_ = std::move(observer); }
  void OnTraffic(TrafficObserver observer) { traffic_ = std::move(observer); }

  Device& GetDevice() { return device_; }

  /// A device clock reading the calling thread's virtual clock.
  static ClockFunction DeviceClock();

  /// The callbacks with this host as their context, for a downloader made
  /// by the caller; valid while this host lives.
  CPraxDownload::ContextCallbacks Callbacks();

  /// The host's side of each callback, also for a host that drives the
  /// device by hand.
  bool SendData(const uint8_t* data, uint32_t count);
  int32_t ReceiveData(uint8_t* buffer, uint32_t maxCount, uint8_t endChar);
  void ShowProgress(const char* text, double value);
  void ReportError(int32_t code);
  void SetDriverMode(TyDriverMode mode);

 private:
  struct Line;
  Device& device_;
  HostOptions options_;
  std::unique_ptr<Line> line_;
  std::unique_ptr<CPraxDownload> downloader_;
  CPraxDownload* attached_ = nullptr;
  ProgressObserver progress_;
  ErrorObserver error_;
  TrafficObserver traffic_;
};

}  // namespace praxsim

#endif
