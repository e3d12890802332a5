// The serial-line library's C++ face: a SerialLine and the one LineHost,
// serving a CPraxDownload; and the far end of an in-process line.
#include "praxload/SerialPort.h"

#include <string>
#include <thread>

#include "serial/LineHost.h"
#include "serial/MemoryLine.h"
#include "serial/SerialLine.h"

namespace praxload {

LinePeer::~LinePeer() = default;
bool LinePeer::HungUp() { return false; }
LinePeer::Clock::time_point LinePeer::Now() { return Clock::now(); }
void LinePeer::SleepUntil(Clock::time_point until) { std::this_thread::sleep_until(until); }

namespace {

class CppDownloader final : public praxserial::DownloaderView {
 public:
  CPraxDownload* downloader = nullptr;
  const char* BootModeParameters() const override { return downloader ? downloader->GetBootModePara() : ""; }
  const char* DownloadBaudrate() const override { return downloader ? downloader->GetDownloadBaudrate() : ""; }
  int Phase() const override { return downloader ? static_cast<int>(downloader->CurrentPhase()) : 0; }
  bool CancelPending() const override { return downloader != nullptr && downloader->CancelPending(); }
  void PortFailed() override {
    if (downloader != nullptr) downloader->CancelBecause(Result::PortFailed);
  }
};

}  // namespace

struct SerialPort::State {
  praxserial::SerialLine line;
  praxserial::LineHost host{line};
  CppDownloader view;
  praxload_user user{};
  std::string openError;
  mutable std::string text;
};

SerialPort::SerialPort() : state_(std::make_unique<State>()) { state_->host.Serve(&state_->view); }

SerialPort::~SerialPort() = default;

praxload_result SerialPort::Open(const char* port) {
  state_->openError.clear();
  state_->line.Close();
  if (port == nullptr) {
    state_->openError = "no port named";
    return PRAXLOAD_INVALID_ARGUMENT;
  }
  bool busy = false;
  if (state_->line.Open(port, &state_->openError, &busy)) return PRAXLOAD_OK;
  return busy ? PRAXLOAD_PORT_BUSY : PRAXLOAD_PORT_CANNOT_OPEN;
}

praxload_result SerialPort::Open(LinePeer& peer) {
  state_->openError.clear();
  bool busy = false;
  if (state_->line.Open(std::make_unique<praxserial::MemoryLine>(peer), "in-process line", &state_->openError, &busy)) {
    return PRAXLOAD_OK;
  }
  return busy ? PRAXLOAD_PORT_BUSY : PRAXLOAD_PORT_CANNOT_OPEN;
}

void SerialPort::Close() { state_->line.Close(); }

bool SerialPort::IsOpen() const { return state_->line.IsOpen(); }

namespace {
SerialPort& Of(void* context) { return *static_cast<SerialPort*>(context); }
}  // namespace

CPraxDownload::ContextCallbacks SerialPort::Callbacks(const praxload_user& user) {
  state_->user = user;
  CPraxDownload::ContextCallbacks callbacks{};
  callbacks.context = this;
  callbacks.sendData = [](void* c, const uint8_t* data, uint32_t count) { return Of(c).Send(data, count); };
  callbacks.receiveData = [](void* c, uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
    return Of(c).Receive(buffer, maxCount, endChar);
  };
  callbacks.showProgress = [](void* c, const char* text, double value) {
    const praxload_user& u = Of(c).state_->user;
    if (u.show_progress != nullptr) u.show_progress(u.context, text, value);
  };
  callbacks.reportError = [](void* c, int32_t code) {
    const praxload_user& u = Of(c).state_->user;
    if (u.report_error != nullptr) u.report_error(u.context, code);
  };
  callbacks.setDriverMode = [](void* c, TyDriverMode mode) { Of(c).SetDriverMode(mode); };
  return callbacks;
}

void SerialPort::Serve(CPraxDownload* downloader) { state_->view.downloader = downloader; }

bool SerialPort::TryRate(const char* rate) {
  std::string error;
  const bool taken = state_->line.Configure(praxline::DownloadLineSetting(rate != nullptr ? rate : ""), &error) &&
                     state_->line.Configure(praxline::kBoot8N1, &error);
  state_->openError = error;
  return taken;
}

bool SerialPort::Send(const uint8_t* data, uint32_t count) { return state_->host.Send(data, count); }

int32_t SerialPort::Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  return state_->host.Receive(buffer, maxCount, endChar);
}

void SerialPort::SetDriverMode(TyDriverMode mode) { state_->host.SetDriverMode(mode); }

void SerialPort::SetPacketTimeout(uint32_t milliseconds) {
  state_->host.SetPacketTimeout(std::chrono::milliseconds(milliseconds));
}

void SerialPort::SetPollWait(uint32_t milliseconds) {
  state_->host.SetPollWait(std::chrono::milliseconds(milliseconds));
}

bool SerialPort::Failed() const { return state_->line.Failed(); }

const char* SerialPort::Message() const {
  const std::string line = state_->host.Message();
  state_->text = line.empty() ? state_->openError : line;
  return state_->text.c_str();
}

const char* SerialPort::SettingText() const {
  state_->text = praxline::ToString(state_->line.Setting());
  return state_->text.c_str();
}

const char* SerialPort::Warning() const {
  state_->text = state_->line.OpenWarning();
  return state_->text.c_str();
}

bool SerialPort::SoftwareParity() const { return state_->line.SoftwareParity(); }

const char* SerialPort::LowLatencyText() const { return praxserial::LowLatencyText(state_->line.LowLatencyMode()); }

}  // namespace praxload
