// The library's host callbacks for JavaScript, and what praxload.mjs needs
// beyond the C interface. Each downloader's context is the number of its
// JavaScript host (Module.pxHosts); the line's calls wait on promises and
// suspend the library with ASYNCIFY until they settle. The JavaScript side
// never rejects: a failed promise there would leave the library suspended
// for ever, so every await below is also caught here.
#include <emscripten.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "praxload/Clock.h"
#include "praxload/praxload_c.h"
#include "tools/Escape.h"
#include "tools/FileInspect.h"

// clang-format off
EM_ASYNC_JS(int, px_js_send, (int host, const uint8_t* data, uint32_t count), {
  try {
    return (await Module.pxHosts.get(host).send(HEAPU8.slice(data, data + count))) ? 1 : 0;
  } catch (e) {
    return 0;
  }
});

EM_ASYNC_JS(int32_t, px_js_receive, (int host, uint8_t* buffer, uint32_t maxCount, int endChar), {
  try {
    const bytes = await Module.pxHosts.get(host).receive(maxCount, endChar);
    HEAPU8.set(bytes.subarray(0, maxCount), buffer);
    return Math.min(bytes.length, maxCount);
  } catch (e) {
    return 0;
  }
});

EM_ASYNC_JS(void, px_js_set_mode, (int host, int mode), {
  try {
    await Module.pxHosts.get(host).setMode(mode);
  } catch (e) {
  }
});

EM_JS(void, px_js_progress, (int host, const char* text, double value), {
  try {
    Module.pxHosts.get(host).progress(UTF8ToString(text), value);
  } catch (e) {
  }
});

EM_JS(void, px_js_error, (int host, int32_t code), {
  try {
    Module.pxHosts.get(host).error(code);
  } catch (e) {
  }
});
// clang-format on

namespace {

int HostOf(void* context) { return static_cast<int>(reinterpret_cast<intptr_t>(context)); }

bool Send(void* context, const uint8_t* data, uint32_t count) { return px_js_send(HostOf(context), data, count) != 0; }
int32_t Receive(void* context, uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  return px_js_receive(HostOf(context), buffer, maxCount, endChar);
}
void Progress(void* context, const char* text, double value) { px_js_progress(HostOf(context), text, value); }
void Error(void* context, int32_t code) { px_js_error(HostOf(context), code); }
void SetMode(void* context, int mode) { px_js_set_mode(HostOf(context), mode); }

// Protocol time runs this many times faster (a simulator with the same
// --time-scale), as the tool's --time-scale.
double g_timeScale = 1.0;
void ScaledSleep(uint32_t milliseconds) {
  emscripten_sleep(static_cast<unsigned>(std::ceil(static_cast<double>(milliseconds) / g_timeScale)));
}
uint32_t ScaledTick() { return static_cast<uint32_t>(static_cast<uint64_t>(emscripten_get_now() * g_timeScale)); }

namespace format = praxload::format;

// The check's enumerations by name, for praxload.mjs.
const char* HeaderStatusName(format::HeaderStatus status) {
  switch (status) {
    case format::HeaderStatus::Valid: return "valid";
    case format::HeaderStatus::CannotOpen: return "cannotOpen";
    case format::HeaderStatus::Incomplete: return "incomplete";
    case format::HeaderStatus::TooLong: return "tooLong";
    case format::HeaderStatus::EmptyCommand: return "emptyCommand";
    case format::HeaderStatus::DataTooLarge: return "dataTooLarge";
  }
  return "";
}

const char* WalkEndName(format::WalkEnd end) {
  switch (end) {
    case format::WalkEnd::Running: return "running";
    case format::WalkEnd::FinalSegment: return "finalSegment";
    case format::WalkEnd::NoFinalSegment: return "noFinalSegment";
    case format::WalkEnd::HeadIncomplete: return "headIncomplete";
    case format::WalkEnd::SegmentTooLong: return "segmentTooLong";
    case format::WalkEnd::BodyIncomplete: return "bodyIncomplete";
  }
  return "";
}

praxtool::Inspection g_inspection;
std::string g_text;

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE praxload_downloader* px_downloader_new(int host) {
  praxload_host callbacks = {reinterpret_cast<void*>(static_cast<intptr_t>(host)), &Send, &Receive, &Progress,
                             &Error, &SetMode};
  return praxload_downloader_new(&callbacks);
}

EMSCRIPTEN_KEEPALIVE void px_set_time_scale(double scale) {
  g_timeScale = scale > 0 ? scale : 1.0;
  if (g_timeScale == 1.0) {
    praxload::SetClock(nullptr, nullptr);
  } else {
    praxload::SetClock(&ScaledSleep, &ScaledTick);
  }
}

// 64-bit counts as doubles: exact up to 2^53, and JavaScript gets numbers.
EMSCRIPTEN_KEEPALIVE double px_bytes_acknowledged(const praxload_downloader* d) {
  return static_cast<double>(praxload_bytes_acknowledged(d));
}
EMSCRIPTEN_KEEPALIVE double px_bytes_total(const praxload_downloader* d) {
  return static_cast<double>(praxload_bytes_total(d));
}
EMSCRIPTEN_KEEPALIVE double px_file_data_length(const praxload_file* f) {
  return static_cast<double>(praxload_file_data_length(f));
}

// What the tool's check says of a file: praxtool::Inspect, read back with
// px_inspection_text and px_inspection_number.
EMSCRIPTEN_KEEPALIVE void px_inspect(const char* path, bool rawImage) { g_inspection = praxtool::Inspect(path, rawImage); }

EMSCRIPTEN_KEEPALIVE const char* px_inspection_text(int which) {
  switch (which) {
    case 0: g_text = g_inspection.openError; break;
    case 1: g_text = praxtool::DescribeHeader(g_inspection); break;
    case 2: g_text = praxtool::WhyNotFlashable(g_inspection); break;
    case 3: g_text = HeaderStatusName(g_inspection.header.status); break;
    case 4: g_text = g_inspection.walked ? WalkEndName(g_inspection.walk.stop.end) : ""; break;
    default: g_text.clear(); break;
  }
  return g_text.c_str();
}

EMSCRIPTEN_KEEPALIVE double px_inspection_number(int which) {
  switch (which) {
    case 0: return praxtool::WouldFlash(g_inspection) ? 1 : 0;
    case 1: return static_cast<double>(g_inspection.header.length);
    case 2: return static_cast<double>(g_inspection.dataSize);
    case 3: return static_cast<double>(g_inspection.flashSize);
    case 4: return static_cast<double>(g_inspection.walk.segments);
    case 5: return static_cast<double>(g_inspection.walk.bytesAfterFinal);
    // Why it would not flash, in numbers, for a message in words.
    case 6: return praxload::format::HeaderComplete(g_inspection.header.status) ? 1 : 0;
    case 7: return static_cast<double>(g_inspection.header.terminators);
    case 8: return static_cast<double>(g_inspection.walk.stop.segment);
    case 9: return static_cast<double>(g_inspection.walk.stop.firstLengthByte);
    case 10: return static_cast<double>(g_inspection.walk.stop.length);
    case 11: return static_cast<double>(g_inspection.walk.stop.available);
    default: return 0;
  }
}

// Bytes as the tool prints them (tools/Escape.h): valid UTF-8 as it is,
// everything else as \xNN and C escapes.
EMSCRIPTEN_KEEPALIVE const char* px_escaped(const char* bytes, uint32_t count) {
  g_text = praxtool::Escaped(std::string_view(bytes, count));
  return g_text.c_str();
}

}  // extern "C"
