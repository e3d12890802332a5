// The serial-line library's C interface: a port held by a SerialLine, and
// downloaders of the core's C interface whose host side is that line.
#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "line/LineSetting.h"
#include "praxload/serial.h"
#include "serial/SerialLine.h"

namespace {

using praxserial::SerialLine;

// One downloader's host side. It reads the boot setting and the download
// rate from its downloader at each line change: a probe may change the
// former, the host the latter.
struct Host {
  SerialLine* line = nullptr;
  praxload_user user{};
  praxload_downloader* downloader = nullptr;
};

Host& Of(void* context) { return *static_cast<Host*>(context); }

bool Send(void* context, const uint8_t* data, uint32_t count) {
  SerialLine& line = *Of(context).line;
  return line.Write(data, count);
}

int32_t Receive(void* context, uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  const Host& host = Of(context);
  // The erase reads back to back and looks for a cancel between reads:
  // short reads let a cancel through at once. After a packet the one read
  // must wait for its answer.
  const bool erasing = praxload_current_phase(host.downloader) == PRAXLOAD_PHASE_ERASE;
  const auto wait = endChar == 0 || erasing ? praxserial::kPollWait : praxserial::kPacketTimeout;
  return static_cast<int32_t>(host.line->ReadAnswer(buffer, maxCount, endChar, wait));
}

void ShowProgress(void* context, const char* text, double progress) {
  const praxload_user& user = Of(context).user;
  if (user.show_progress != nullptr) user.show_progress(user.context, text, progress);
}

void ReportError(void* context, int32_t code) {
  const praxload_user& user = Of(context).user;
  if (user.report_error != nullptr) user.report_error(user.context, code);
}

void SetDriverMode(void* context, int mode) {
  Host& host = Of(context);
  const praxline::LineSetting setting =
      mode == PRAXLOAD_MODE_BOOT
          ? praxline::ParseLineSetting(praxload_boot_mode_parameters(host.downloader)).value_or(praxline::kBoot8N1)
          : praxline::DownloadLineSetting(praxload_download_baudrate(host.downloader));
  // A setting the port refuses shows as answers that do not come.
  std::string error;
  host.line->Configure(setting, &error);
}

}  // namespace

struct praxload_serial {
  SerialLine line;
  // Freed with the line: the core frees a downloader without a word to
  // its host.
  std::vector<std::unique_ptr<Host>> hosts;
};

praxload_result praxload_serial_open(const char* port, praxload_serial** line) {
  if (line != nullptr) *line = nullptr;
  if (port == nullptr || line == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  try {
    auto serial = std::make_unique<praxload_serial>();
    std::string error;
    bool busy = false;
    if (!serial->line.Open(port, &error, &busy)) return busy ? PRAXLOAD_PORT_BUSY : PRAXLOAD_PORT_CANNOT_OPEN;
    *line = serial.release();
    return PRAXLOAD_OK;
  } catch (const std::bad_alloc&) {
    return PRAXLOAD_OUT_OF_MEMORY;
  }
}

void praxload_serial_close(praxload_serial* line) { delete line; }

praxload_downloader* praxload_serial_downloader_new(praxload_serial* line, const praxload_user* user) {
  if (line == nullptr) return nullptr;
  try {
    line->hosts.reserve(line->hosts.size() + 1);
    auto host = std::make_unique<Host>();
    host->line = &line->line;
    if (user != nullptr) host->user = *user;
    const praxload_host callbacks{host.get(), &Send, &Receive, &ShowProgress, &ReportError, &SetDriverMode};
    host->downloader = praxload_downloader_new(&callbacks);
    if (host->downloader == nullptr) return nullptr;
    line->hosts.push_back(std::move(host));
    return line->hosts.back()->downloader;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
