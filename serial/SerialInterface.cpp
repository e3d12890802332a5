// The serial-line library's C interface: a port held by a SerialLine, and
// downloaders of the core's C interface whose host side is the one
// LineHost.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "praxload/serial.h"
#include "serial/LineHost.h"
#include "serial/SerialLine.h"

namespace {

using praxserial::SerialLine;

// Copies text into buffer as snprintf does; returns its full length.
size_t CopyOut(const std::string& text, char* buffer, size_t size) {
  // A null buffer or a size of 0 copies nothing, so a caller can ask for the length first. With
  // size 4, "hello" gives n = min(5, 3) = 3: the buffer gets "hel" and its terminator, and the
  // return value is still 5, which shows the caller that the text was cut.
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

// The C downloader as the line side sees it.
class CDownloader final : public praxserial::DownloaderView {
 public:
  // Null until praxload_serial_downloader_new stores the core's downloader here: the core takes
  // the callbacks when it creates one, so the Host has to exist first.
  praxload_downloader* downloader = nullptr;
  const char* BootModeParameters() const override { return praxload_boot_mode_parameters(downloader); }
  const char* DownloadBaudrate() const override { return praxload_download_baudrate(downloader); }
  int Phase() const override { return praxload_current_phase(downloader); }
  bool CancelPending() const override { return praxload_cancel_pending(downloader); }
  void PortFailed() override { praxload_cancel_because(downloader, PRAXLOAD_PORT_FAILED); }
};

// One downloader's host side.
struct Host {
  explicit Host(SerialLine& port) : line(port) { line.Serve(&view); }
  praxserial::LineHost line;
  CDownloader view;
  // Its pointers stay null when the caller gives no user, which is why ShowProgress and
  // ReportError test them before calling.
  praxload_user user{};
};

// context must be the Host address that praxload_serial_downloader_new put into the callbacks; the
// cast relies on it.
Host& Of(void* context) { return *static_cast<Host*>(context); }

bool Send(void* context, const uint8_t* data, uint32_t count) { return Of(context).line.Send(data, count); }

int32_t Receive(void* context, uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  return Of(context).line.Receive(buffer, maxCount, endChar);
}

void ShowProgress(void* context, const char* text, double progress) {
  const praxload_user& user = Of(context).user;
  if (user.show_progress != nullptr) user.show_progress(user.context, text, progress);
}

void ReportError(void* context, int32_t code) {
  const praxload_user& user = Of(context).user;
  if (user.report_error != nullptr) user.report_error(user.context, code);
}

void SetDriverMode(void* context, int mode) { Of(context).line.SetDriverMode(mode); }

}  // namespace

struct praxload_serial {
  // Declared before hosts and so destroyed after them: each Host is built on a reference to this
  // line.
  SerialLine line;
  // Freed with the line: the core frees a downloader without a word to
  // its host.
  std::vector<std::unique_ptr<Host>> hosts;
};

praxload_result praxload_serial_open_with_message(const char* port, praxload_serial** line, char* message,
                                                  size_t size) {
  if (line != nullptr) *line = nullptr;
  CopyOut("", message, size);
  if (port == nullptr || line == nullptr) {
    CopyOut("no port named", message, size);
    return PRAXLOAD_INVALID_ARGUMENT;
  }
  try {
    auto serial = std::make_unique<praxload_serial>();
    std::string error;
    bool busy = false;
    if (!serial->line.Open(port, &error, &busy)) {
      CopyOut(error, message, size);
      return busy ? PRAXLOAD_PORT_BUSY : PRAXLOAD_PORT_CANNOT_OPEN;
    }
    // Done before *line is set, because building the text can throw bad_alloc: serial then still
    // owns the line and frees it, and *line stays null. A successful open can therefore leave text
    // in message; the result tells success, not the message.
    CopyOut(serial->line.OpenWarning(), message, size);
    *line = serial.release();
    return PRAXLOAD_OK;
  } catch (const std::bad_alloc&) {
    CopyOut("out of memory", message, size);
    return PRAXLOAD_OUT_OF_MEMORY;
  }
}

praxload_result praxload_serial_open(const char* port, praxload_serial** line) {
  return praxload_serial_open_with_message(port, line, nullptr, 0);
}

// Accepts null. The hosts go first, then the line, whose destructor closes the port. A downloader
// made on this line must not run afterwards, since its callbacks carry the address of a freed
// Host.
void praxload_serial_close(praxload_serial* line) { delete line; }

void praxload_serial_restore_all(void) { SerialLine::RestoreAll(); }

bool praxload_serial_failed(const praxload_serial* line) { return line != nullptr && line->line.Failed(); }

size_t praxload_serial_message(const praxload_serial* line, char* buffer, size_t size) {
  if (line == nullptr) return CopyOut("", buffer, size);
  if (line->line.Failed()) return CopyOut(line->line.FailureText(), buffer, size);
  // The last refused line change of any of its downloaders.
  for (const auto& host : line->hosts) {
    if (!host->line.LineError().empty()) return CopyOut(host->line.LineError(), buffer, size);
  }
  return CopyOut(line->line.OpenWarning(), buffer, size);
}

praxload_downloader* praxload_serial_downloader_new(praxload_serial* line, const praxload_user* user) {
  if (line == nullptr) return nullptr;
  try {
    // Room is made before the core creates anything, so that the push_back below cannot throw and
    // leave a downloader whose Host has been freed.
    line->hosts.reserve(line->hosts.size() + 1);
    auto host = std::make_unique<Host>(line->line);
    if (user != nullptr) host->user = *user;
    // The context is the Host's own heap address. When hosts grows, only the unique_ptrs move, so
    // the address stays good.
    const praxload_host callbacks{host.get(), &Send, &Receive, &ShowProgress, &ReportError, &SetDriverMode};
    host->view.downloader = praxload_downloader_new(&callbacks);
    if (host->view.downloader == nullptr) return nullptr;
    line->hosts.push_back(std::move(host));
    return line->hosts.back()->view.downloader;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
