#include "tools/Station.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "line/LineSetting.h"
#include "praxload/PraxDownload.h"
#include "praxload/Result.h"
#include "praxload/SerialPort.h"
#include "tools/Escape.h"
#include "tools/ExitCodes.h"
#include "tools/Json.h"
#include "tools/Reporter.h"
#include "tools/Session.h"
#include "tools/StationFile.h"
#include "tools/StationLog.h"
#include "tools/Stop.h"
#include "tools/TimeScale.h"

namespace praxtool {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A port that cannot be opened (absent, busy, refused) is tried again this
// often: a few times a second at most.
constexpr auto kReopenInterval = 400ms;
// A waiting port reads in slices this long, so that a stop or the end of
// the batch is seen within one.
constexpr auto kListenSlice = 100ms;
// Reads of a waiting port before it looks at its line again.
constexpr auto kListenTurn = 500ms;
// --all-usb looks for new ports this often.
constexpr auto kUsbScanInterval = 1s;
// The terminal table is drawn this often.
constexpr auto kDrawInterval = 250ms;
// The tail of a waiting port's input kept to find "No Program" in.
constexpr size_t kHeardTail = 32;

const char kNoProgram[] = "No Program";

std::string UtcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char seconds[32];
  std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%s.%03ldZ", seconds, now.tv_nsec / 1000000);
  return text;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Why an attempt failed, as the summary counts it.
std::string ReasonOf(const DeviceResult& result, praxload::Result code) {
  if (result.ok) return {};
  if (result.stopped) return "stopped";
  if (result.exitCode == kExitPortFailed) return "port failed";
  if (result.exitCode == kExitBadFile) return "file refused";
  return praxload::ResultText(code);
}

// What the table and the summary show of a port.
struct PortView {
  std::string port;
  std::string state = "opening";
  std::string phase;
  uint64_t bytes = 0;
  uint64_t total = 0;
  uint64_t ok = 0;
  uint64_t failed = 0;
  std::map<std::string, uint64_t> failures;
};

// What every port shares: the options, the file, the log, the output,
// the batch count and the end.
class Station {
 public:
  Station(const StationOptions& options, const StationFile& file, StationLog* log, OutputStyle style)
      : options_(options), file_(file), log_(log), style_(style) {}

  const StationOptions& Options() const { return options_; }
  const StationFile& File() const { return file_; }
  OutputStyle Style() const { return style_; }
  double Elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  bool Ending() const { return ending_.load() || StopRequested(); }
  // The first reason to end wins.
  void End(int code, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ending_.load()) return;
    endCode_ = code;
    endReason_ = reason;
    ending_.store(true);
  }
  int EndCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return endCode_;
  }
  std::string EndReason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return endReason_;
  }

  // Whether a download may start now: with --count, the successful ones
  // and those under way stay within the batch.
  bool Reserve() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ending_.load() || BatchTaken()) return false;
    ++running_;
    return true;
  }
  // With --count: the downloads under way would complete the batch.
  bool BatchFull() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return BatchTaken();
  }
  void Release(bool ok) {
    bool complete = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      if (ok) ++ok_;
      complete = options_.count != 0 && ok_ >= options_.count;
    }
    if (complete) End(kExitOk, "");
  }

  // The record goes to the log, on the disk, before its port goes on; a
  // record that cannot be written ends the station, and is said whole on
  // stderr so that it is not lost.
  bool Record(const std::string& port, const std::string& record) {
    if (style_ == OutputStyle::kJson) {
      Emit(JsonObject().Add("event", "record").Add("port", port).AddRaw("record", record).Str());
    }
    if (log_ == nullptr) return true;
    std::string error;
    if (log_->Append(record, &error)) return true;
    {
      std::lock_guard<std::mutex> lock(outputMutex_);
      std::fprintf(stderr, "praxload station: %s; the record not written: %s\n", error.c_str(), record.c_str());
    }
    End(kExitOutput, error);
    return false;
  }

  // A port's state, as a line of its own where no table shows it.
  void Say(const std::string& port, const char* state, const std::string& text) {
    if (style_ == OutputStyle::kJson) {
      Emit(JsonObject().Add("event", "station").Add("port", port).Add("state", state).Add("text", text).Str());
    } else if (style_ == OutputStyle::kPlain) {
      std::lock_guard<std::mutex> lock(outputMutex_);
      std::printf("%s: %s\n", Escaped(port).c_str(), text.c_str());
      std::fflush(stdout);
    }
  }
  void Emit(const std::string& json) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    std::printf("%s\n", json.c_str());
    std::fflush(stdout);
  }
  std::mutex& OutputMutex() { return outputMutex_; }

 private:
  const StationOptions& options_;
  const StationFile& file_;
  StationLog* log_;
  OutputStyle style_;
  const Clock::time_point start_ = Clock::now();
  mutable std::mutex mutex_;
  std::atomic<bool> ending_{false};
  int endCode_ = kExitOk;
  std::string endReason_;
  bool BatchTaken() const { return options_.count != 0 && ok_ + running_ >= options_.count; }

  uint64_t ok_ = 0;
  uint64_t running_ = 0;
  std::mutex outputMutex_;
};

// Sleeps for duration, in slices, until the station ends.
void SleepUnlessEnding(const Station& station, Clock::duration duration) {
  const Clock::time_point until = Clock::now() + duration;
  while (!station.Ending()) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, 50ms));
  }
}

class PortWorker;

// The port's link as the session uses it, which also takes the download's
// phase and count for the table, on the port's own thread.
class StationLink : public Link {
 public:
  StationLink(praxload::SerialPort& line, PortWorker& worker) : serial_(line), worker_(worker) {}
  void Serve(CPraxDownload* downloader) override {
    downloader_ = downloader;
    serial_.Serve(downloader);
  }
  void Send(const uint8_t* data, size_t count) override {
    serial_.Send(data, count);
    Note();
  }
  size_t Receive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar) override {
    const size_t count = serial_.Receive(buffer, maxCount, endChar);
    Note();
    return count;
  }
  void SetDriverMode(TyDriverMode mode) override { serial_.SetDriverMode(mode); }
  praxline::LineSetting Setting() const override { return serial_.Setting(); }
  std::string LineNote() const override { return serial_.LineNote(); }
  std::string Failure() const override { return serial_.Failure(); }
  std::string LineError() const override { return serial_.LineError(); }

 private:
  void Note();

  SerialLink serial_;
  PortWorker& worker_;
  const CPraxDownload* downloader_ = nullptr;
};

class PortWorker {
 public:
  // scanned: found by --all-usb, and no longer served once it is gone.
  PortWorker(Station& station, std::string port, bool scanned)
      : station_(station), port_(std::move(port)), scanned_(scanned) {
    view_.port = port_;
  }
  ~PortWorker() { Join(); }
  PortWorker(const PortWorker&) = delete;
  PortWorker& operator=(const PortWorker&) = delete;

  void Start() {
    thread_ = std::thread([this] {
      Serve();
      done_.store(true);
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(); }
  const std::string& Port() const { return port_; }
  PortView View() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return view_;
  }
  void Progress(praxload::Phase phase, uint64_t bytes, uint64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* name = PhaseName(phase);
    view_.phase = name != nullptr ? name : "";
    view_.bytes = bytes;
    view_.total = total;
  }

 private:
  void Serve();
  bool OpenLine();
  bool Present() const {
    struct stat st {};
    return ::stat(port_.c_str(), &st) == 0;
  }
  // Listens at the boot setting for up to duration; true as soon as "No
  // Program" is heard, in either form (bit 7 is not looked at).
  bool HearsBootloader(Clock::duration duration);
  // Says a state when it changes (said: the reporter said it already).
  void SetState(const char* key, const std::string& text, bool said = false);
  DeviceResult Flash(Reporter& reporter, praxload::Result* code, bool* oldBootloader);
  std::string RecordOf(const DeviceResult& result, praxload::Result code, bool oldBootloader) const;

  Station& station_;
  const std::string port_;
  const bool scanned_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  PortView view_;
  praxload::SerialPort line_;
  std::string heard_;
  uint64_t attempts_ = 0;
};

void StationLink::Note() {
  if (downloader_ != nullptr) {
    worker_.Progress(downloader_->CurrentPhase(), downloader_->BytesAcknowledged(), downloader_->BytesTotal());
  }
}

void PortWorker::SetState(const char* key, const std::string& text, bool said) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (view_.state == text) return;
    view_.state = text;
    view_.phase.clear();
  }
  if (!said) station_.Say(port_, key, text);
}

bool PortWorker::OpenLine() {
  const std::string& baud = station_.Options().baud;
  // The download rate is tried before any device is served: a rate the
  // driver refuses would fail every device.
  const praxload_result opened = line_.Open(port_.c_str());
  if (opened == PRAXLOAD_OK) {
    if (line_.TryRate(baud.c_str())) {
      heard_.clear();
      return true;
    }
  }
  const std::string error = line_.Message();
  line_.Close();
  SetState(opened == PRAXLOAD_PORT_BUSY ? "busy" : "cannot-open", Escaped(error) + "; trying again");
  return false;
}

bool PortWorker::HearsBootloader(Clock::duration duration) {
  // With no downloader served, the boot setting is 9600 8N1.
  line_.SetDriverMode(DriverModeBoot);
  const Clock::time_point until = Clock::now() + duration;
  uint8_t buffer[64];
  while (!station_.Ending() && !line_.Failed()) {
    if (Clock::now() >= until) return false;
    // Each read waits a poll wait at most for its first byte.
    const int32_t got = line_.Receive(buffer, sizeof buffer, 0);
    const size_t count = got > 0 ? static_cast<size_t>(got) : 0;
    for (size_t i = 0; i < count; ++i) heard_.push_back(static_cast<char>(buffer[i] & 0x7F));
    if (heard_.find(kNoProgram) != std::string::npos) {
      heard_.clear();
      return true;
    }
    if (heard_.size() > kHeardTail) heard_.erase(0, heard_.size() - (sizeof kNoProgram - 2));
  }
  return false;
}

DeviceResult PortWorker::Flash(Reporter& reporter, praxload::Result* code, bool* oldBootloader) {
  const StationOptions& options = station_.Options();
  const StationFile& file = station_.File();
  SessionSettings settings;
  settings.file = file.OpenPath();
  settings.baud = options.baud;
  settings.oldBootloader = options.oldBootloader;
  settings.trace = options.trace;
  settings.dataSize = file.DataSize();
  settings.flashSize = file.FlashSize();
  StationLink link(line_, *this);
  Session session(link, reporter, 0, settings);
  DeviceResult result = session.Download();
  *code = session.Downloader().LastResult();
  *oldBootloader = session.Downloader().GetOldBootloaderMode();
  return result;
}

std::string PortWorker::RecordOf(const DeviceResult& result, praxload::Result code, bool oldBootloader) const {
  const StationFile& file = station_.File();
  JsonObject record;
  record.Add("time", UtcNow()).Add("port", port_).Add("file", file.Path()).Add("sha256", file.Sha256());
  record.Add("result", static_cast<int>(code)).Add("result_text", praxload::ResultText(code));
  record.Add("ok", result.ok).Add("exit_code", result.exitCode);
  if (!result.ok) record.Add("message", result.message);
  if (result.stopped) record.Add("cancelled", true);
  record.Add("bootloader", oldBootloader ? "old" : "new").Add("baud", result.baud);
  if (!result.line.empty()) record.Add("line", result.line).Add("line_reason", result.lineReason);
  record.Add("bytes_acknowledged", result.bytesAcknowledged).Add("bytes_total", file.FlashSize());
  record.Add("seconds", result.seconds);
  record.Add("OrderNumber", file.OrderNumber()).Add("SWRevision", file.SWRevision()).Add("DeviceType", file.DeviceType());
  record.Add("attempt", attempts_).Add("station", static_cast<int64_t>(::getpid()));
  return record.Str();
}

void PortWorker::Serve() {
  const OutputStyle style = station_.Style();
  // The table shows the session's progress itself; elsewhere the session
  // reports as a download does.
  Reporter reporter(style, {port_}, style == OutputStyle::kTerminal ? Verbosity::kQuiet : Verbosity::kNormal);
  reporter.SetDigests(station_.File().Crc32(), station_.File().Sha256());
  const auto settle = ScaledTimeout(station_.Options().settleMs, std::chrono::milliseconds(1));
  // The device last served is still there, for all the station knows.
  bool served = false;
  bool servedOk = false;
  while (!station_.Ending()) {
    if (line_.IsOpen() && line_.Failed()) {
      const std::string why = line_.Message();
      line_.Close();
      if (served) {
        served = false;
        SetState("left", "the device left (" + Escaped(why) + ")");
      }
    }
    if (!line_.IsOpen()) {
      if (scanned_ && !Present()) {
        SetState("gone", "the port is gone: no longer served");
        return;
      }
      if (!OpenLine()) {
        SleepUnlessEnding(station_, kReopenInterval);
        continue;
      }
    }
    if (served) {
      if (HearsBootloader(settle)) {
        SetState("take-off", servedOk ? "still in its bootloader after a complete download: take it off"
                                      : "still in its bootloader after a failed download: take it off");
        continue;
      }
      if (line_.Failed() || station_.Ending()) continue;
      served = false;
      SetState("left", "the device left");
      continue;
    }
    if (station_.BatchFull()) {
      SetState("waiting", "waiting: the rest of the batch is under way on other ports");
      SleepUnlessEnding(station_, kListenSlice);
      continue;
    }
    SetState("waiting", "waiting for a device");
    if (!HearsBootloader(kListenTurn) || !station_.Reserve()) continue;
    ++attempts_;
    SetState("flashing", "flashing");
    praxload::Result code = praxload::Result::Ok;
    bool oldBootloader = false;
    const DeviceResult result = Flash(reporter, &code, &oldBootloader);
    if (style != OutputStyle::kTerminal) reporter.Result(0, result);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (result.ok) {
        ++view_.ok;
      } else {
        ++view_.failed;
        ++view_.failures[ReasonOf(result, code)];
      }
    }
    const bool recorded = station_.Record(port_, RecordOf(result, code, oldBootloader));
    station_.Release(result.ok && recorded);
    served = true;
    servedOk = result.ok;
    const bool said = style != OutputStyle::kTerminal;
    if (result.ok) {
      SetState("done", "done: " + HumanBytes(static_cast<double>(result.flashSize)) + " in " +
                           Format("%.1f s", result.seconds), said);
    } else {
      SetState("failed", "failed: " + result.message, said);
    }
  }
  line_.Close();
}

// One row per port, drawn over the last one on a terminal.
class Table {
 public:
  void Draw(const std::vector<PortView>& views) {
    std::string out;
    if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A";
    for (const PortView& view : views) {
      std::string state = view.state;
      if (state == "flashing" && !view.phase.empty()) {
        state = "flashing: " + view.phase;
        if (view.phase == "transfer" && view.total > 0) {
          state += " " + HumanBytes(static_cast<double>(view.bytes)) + " of " +
                   HumanBytes(static_cast<double>(view.total));
        }
      }
      if (state.size() > 72) state = state.substr(0, 69) + "...";
      char line[256];
      std::snprintf(line, sizeof line, "\x1b[2K%-20s %-72s ok %llu  failed %llu\n", Escaped(view.port).c_str(),
                    state.c_str(), static_cast<unsigned long long>(view.ok),
                    static_cast<unsigned long long>(view.failed));
      out += line;
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    drawn_ = views.size();
  }

 private:
  size_t drawn_ = 0;
};

std::string FailuresText(const std::map<std::string, uint64_t>& failures) {
  std::string text;
  for (const auto& [reason, count] : failures) {
    text += (text.empty() ? "" : ", ") + reason + " " + std::to_string(count);
  }
  return text;
}

void PrintSummary(const Station& station, const std::vector<PortView>& views) {
  const double seconds = station.Elapsed();
  uint64_t ok = 0;
  uint64_t failed = 0;
  std::map<std::string, uint64_t> failures;
  for (const PortView& view : views) {
    ok += view.ok;
    failed += view.failed;
    for (const auto& [reason, count] : view.failures) failures[reason] += count;
  }
  const double perHour = seconds > 0 ? static_cast<double>(ok) * 3600.0 / seconds : 0.0;
  if (station.Style() == OutputStyle::kJson) {
    std::string ports = "[";
    for (const PortView& view : views) {
      JsonObject port;
      port.Add("port", view.port).Add("ok", view.ok).Add("failed", view.failed);
      JsonObject reasons;
      for (const auto& [reason, count] : view.failures) reasons.Add(reason, count);
      port.AddRaw("failures", reasons.Str());
      ports += (ports.size() > 1 ? "," : "") + port.Str();
    }
    ports += "]";
    JsonObject reasons;
    for (const auto& [reason, count] : failures) reasons.Add(reason, count);
    std::printf("%s\n", JsonObject()
                            .Add("event", "summary")
                            .Add("ok", ok)
                            .Add("failed", failed)
                            .AddRaw("failures", reasons.Str())
                            .Add("seconds", seconds)
                            .Add("devices_per_hour", perHour)
                            .AddRaw("ports", ports)
                            .Str()
                            .c_str());
    return;
  }
  for (const PortView& view : views) {
    std::printf("%s: %llu ok, %llu failed%s%s%s\n", Escaped(view.port).c_str(),
                static_cast<unsigned long long>(view.ok), static_cast<unsigned long long>(view.failed),
                view.failures.empty() ? "" : " (", FailuresText(view.failures).c_str(),
                view.failures.empty() ? "" : ")");
  }
  std::printf("in all: %llu ok, %llu failed%s%s%s in %.0f s, %.1f devices per hour\n",
              static_cast<unsigned long long>(ok), static_cast<unsigned long long>(failed),
              failures.empty() ? "" : " (", FailuresText(failures).c_str(), failures.empty() ? "" : ")", seconds,
              perHour);
}

}  // namespace

int RunStation(const StationOptions& options) {
  SetTimeScale(options.timeScale);
  // A full disk under a file size limit is a write error, not a signal.
  signal(SIGXFSZ, SIG_IGN);
  StationFile file;
  std::string error;
  int exitCode = kExitOk;
  if (!file.Load(options.file, &error, &exitCode)) {
    std::fprintf(stderr, "praxload station: %s\n", error.c_str());
    return exitCode;
  }
  StationLog log;
  if (!options.log.empty() && !log.Open(options.log, &error)) {
    std::fprintf(stderr, "praxload station: %s; nothing was sent\n", error.c_str());
    return kExitOutput;
  }
  const OutputStyle style = options.json                                ? OutputStyle::kJson
                            : options.trace || !isatty(STDOUT_FILENO) ? OutputStyle::kPlain
                                                                       : OutputStyle::kTerminal;
  InstallStopHandlers();
  Station station(options, file, log.IsOpen() ? &log : nullptr, style);
  std::vector<std::unique_ptr<PortWorker>> workers;
  std::mutex workersMutex;
  auto serve = [&](const std::string& port, bool scanned) {
    std::lock_guard<std::mutex> lock(workersMutex);
    if (workers.size() >= kMaxStoppable) return;
    workers.push_back(std::make_unique<PortWorker>(station, port, scanned));
    workers.back()->Start();
  };
  auto views = [&] {
    std::lock_guard<std::mutex> lock(workersMutex);
    std::vector<PortView> all;
    for (const auto& worker : workers) all.push_back(worker->View());
    return all;
  };
  for (const std::string& port : options.ports) serve(port, false);
  Table table;
  Clock::time_point nextScan{};
  while (!station.Ending()) {
    if (options.allUsb && Clock::now() >= nextScan) {
      nextScan = Clock::now() + kUsbScanInterval;
      for (const praxserial::UsbPort& usb : praxserial::UsbSerialPorts(options.roots)) {
        bool served = false;
        {
          // A port that went and came back is served anew, on a row of
          // its own: the old one keeps its counts for the summary.
          std::lock_guard<std::mutex> lock(workersMutex);
          for (const auto& worker : workers) served = served || (worker->Port() == usb.path && !worker->Done());
        }
        if (!served) serve(usb.path, true);
      }
    }
    if (style == OutputStyle::kTerminal) table.Draw(views());
    std::this_thread::sleep_for(style == OutputStyle::kTerminal ? kDrawInterval : 50ms);
  }
  {
    std::lock_guard<std::mutex> lock(workersMutex);
    for (const auto& worker : workers) worker->Join();
  }
  const std::vector<PortView> all = views();
  if (style == OutputStyle::kTerminal) table.Draw(all);
  std::fflush(stdout);
  if (station.EndCode() == kExitOutput) {
    std::fprintf(stderr, "praxload station: stopped: %s\n", station.EndReason().c_str());
  } else if (StopRequested()) {
    std::fprintf(stderr, "praxload station: stopped by %s\n", StopName().c_str());
  }
  PrintSummary(station, all);
  std::fflush(stdout);
  if (station.EndCode() != kExitOk) return station.EndCode();
  if (StopRequested()) return StopExitCode();
  return kExitOk;
}

}  // namespace praxtool
