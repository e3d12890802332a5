// The simulated device in this process, for download --simulate: kept out
// of Session.h so that the production session does not see the simulator.
#ifndef PRAXLOAD_TOOLS_SIMULATEDLINK_H
#define PRAXLOAD_TOOLS_SIMULATEDLINK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "praxload/PraxDownload.h"
#include "sim/Device.h"
#include "sim/InProcessHost.h"
#include "tools/Session.h"

namespace praxtool {

// On the device's virtual clock, paced so that its virtual time passes as
// real time (divided by --time-scale).
class SimulatedLink : public Link {
 public:
  // device must be made with praxsim::InProcessHost::DeviceClock().
  explicit SimulatedLink(praxsim::Device& device);
  // The downloader whose boot setting and rate the device side reads.
  void Serve(CPraxDownload* downloader) override;
  void Send(const uint8_t* data, size_t count) override;
  size_t Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) override;
  void SetDriverMode(TyDriverMode mode) override;
  praxline::LineSetting Setting() const override { return hostLine_; }

 private:
  void Pace();
  praxsim::InProcessHost host_;
  uint64_t virtualStart_;
  double wallStart_;
  praxline::LineSetting hostLine_ = praxline::kBoot8N1;
  CPraxDownload* downloader_ = nullptr;
};

}  // namespace praxtool

#endif
