// Call sequences over the C interface: two downloaders, each on a device of
// its own, two service files without a downloader, and calls made from
// inside the callbacks (open, close, save, fields, cancel, a probe or a
// whole download of either downloader), with enumeration values out of
// range. Checked against a model of the files and the downloaders, which
// reads the files itself: every result, every field value that the model
// knows, the bytes of every save (a failed one leaves the target as it
// was), the phase and byte counts seen from the callbacks, the packets of
// every transfer, and that a callback reaches only its own host and comes
// neither outside its downloader's operation nor after a cancel.
//
// Input: a setup byte (low 3 bits: device A NAKs the first try of every
// n-th packet, 0 for never; next 3 bits: the same for device B; top 2 bits:
// segments in the data area, 1 to 4), a 16-bit big-endian length per
// segment (taken modulo 3000), then up to 64 operations: a byte (modulo
// 17: which operation; bit 7: downloader A or B) and its arguments.
// Operation 14 arms a hook: a byte n, a length byte and that many bytes of
// operations in the same form, run (at most 8) inside the (n % 64 + 1)-th
// callback of that downloader from then on. Past the input's end every
// argument is 0. The operations and their arguments are in Operation();
// fuzz/seeds.py writes sequences with names.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "praxload/praxload_c.h"
#include "sim/VirtualClock.h"

// In c_calls_enums.c: the calls that take an enumeration, which may carry
// any int when they come from C.
extern "C" {
size_t fuzz_get_field(praxload_downloader* downloader, int32_t field, char* buffer, size_t size);
praxload_result fuzz_set_field(praxload_downloader* downloader, int32_t field, const char* value);
size_t fuzz_file_get_field(const praxload_file* file, int32_t field, char* buffer, size_t size);
praxload_result fuzz_file_set_field(praxload_file* file, int32_t field, const char* value);
const char* fuzz_result_text(int32_t result);
}

using fuzzsupport::InputReader;
using praxsim::VirtualClock;

namespace {

constexpr int kFieldCount = 9;  // PRAXLOAD_FIELD_FILENAME to PRAXLOAD_FIELD_PREFIX
constexpr char kCommand[] = "[DL(4)]";
constexpr uint32_t kEmptyReadMs = 5000;
// Empty reads in one operation: the erase wait, with room.
constexpr uint32_t kEmptyReadBound = 300000 / kEmptyReadMs + 64;
constexpr int kMaxDepth = 3;  // operations running inside each other

// Paths an operation names; "" stands for NULL.
const char* const kPathNames[] = {"a.prg", "b.prg", "c.prg", "raw.bin", "none/x.prg", ""};
constexpr int kPathCount = sizeof kPathNames / sizeof kPathNames[0];
constexpr int kWritablePaths = 4;  // a, b, c and raw.bin; none/ is missing

std::string PathOf(int index) {
  if (kPathNames[index][0] == '\0') return std::string();
  return fuzzsupport::PathFor(kPathNames[index]);
}

std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- The model ------------------------------------------------------------

// A service file as the model knows it; a field the model cannot tell
// (escapes, a normalised address range, a derived prefix) is empty.
struct FileModel {
  bool held = false;     // a file is held (for a downloader: also a failed one)
  bool missing = false;  // held, but the file could not be opened
  bool raw = false;
  bool headerWhole = false;  // opened with all seven terminators, or saved
  std::optional<std::string> field[kFieldCount];
  std::optional<std::string> area;  // the data area as opened
  int source = -1;                  // path index it was opened from or saved to
  uint32_t generation = 0;          // of that path when opened or saved
};

// Replacements of each path, so that a save can tell a source that has
// been replaced since it was opened.
uint32_t g_generation[kPathCount];

// The header fields as the library reads them: values between unescaped
// ':' terminators; one with a '\' in it is left unknown.
void ReadFields(const std::string& bytes, FileModel& model) {
  size_t start = 0;
  int field = PRAXLOAD_FIELD_COMMENT;
  for (size_t i = 0; i < bytes.size() && field <= PRAXLOAD_FIELD_SPECIALS; ++i) {
    if (bytes[i] != ':' || (i > 0 && bytes[i - 1] == '\\')) continue;
    std::string value = bytes.substr(start, i - start);
    if (value.find('\\') == std::string::npos) model.field[field] = value;
    start = i + 1;
    ++field;
  }
  const std::optional<std::string>& specials = model.field[PRAXLOAD_FIELD_SPECIALS];
  if (specials && specials->find("PREFIX") == std::string::npos) model.field[PRAXLOAD_FIELD_PREFIX] = "";
}

// What opening path gives: the result and the file as held.
praxload_result ModelOpen(int path, bool raw, FileModel& model) {
  model = FileModel();
  model.held = true;
  model.raw = raw;
  model.source = path;
  model.generation = g_generation[path];
  model.field[PRAXLOAD_FIELD_FILENAME] = PathOf(path);
  std::optional<std::string> bytes = ReadAll(PathOf(path));
  if (!bytes) {
    model.missing = true;
    for (int f = PRAXLOAD_FIELD_COMMENT; f <= PRAXLOAD_FIELD_PREFIX; ++f) model.field[f] = "";
    return PRAXLOAD_CANNOT_OPEN;
  }
  if (raw) {
    for (int f = PRAXLOAD_FIELD_COMMENT; f <= PRAXLOAD_FIELD_PREFIX; ++f) model.field[f] = "";
    model.area = *bytes;
    return PRAXLOAD_OK;
  }
  fuzzsupport::HeaderScan scan = fuzzsupport::ScanHeader(*bytes);
  model.headerWhole = scan.complete;
  if (!scan.complete) {
    // The fields of an incomplete header are not modelled.
    return PRAXLOAD_NOT_A_SERVICE_FILE;
  }
  ReadFields(bytes->substr(0, scan.length), model);
  model.area = bytes->substr(scan.length);
  return scan.storedCommand.empty() ? PRAXLOAD_NOT_A_SERVICE_FILE : PRAXLOAD_OK;
}

// Bytes of the data area through its final segment, or nothing when the
// walk does not reach one.
std::optional<size_t> FinalSegmentEnd(const std::string& area) {
  size_t pos = 0;
  while (pos + 9 <= area.size()) {
    const auto* head = reinterpret_cast<const uint8_t*>(area.data() + pos);
    if (head[1] > 120) return std::nullopt;
    uint64_t length = uint64_t{head[1]} << 24 | uint64_t{head[2]} << 16 | uint64_t{head[3]} << 8 | head[4];
    uint64_t size = 9 + length + (length == 0 ? 1 : (length + 1023) / 1024);
    if (pos + size > area.size()) return std::nullopt;
    pos += size;
    if (length == 0) return pos;
  }
  return std::nullopt;
}

bool IsKnownResult(int32_t code) {
  return (code >= 0 && code <= 11) || (code >= 20 && code <= 24) || (code >= 30 && code <= 32) ||
         (code >= 41 && code <= 52) || code == 54;
}

// The last of the codes a download ends with.
constexpr praxload_result kLastDownloadResult = PRAXLOAD_DATA_NEEDS_8_BITS;

// ---- Hosts ----------------------------------------------------------------

struct Host {
  praxload_downloader* downloader = nullptr;
  int index = 0;
  FileModel file;
  std::string baudrate = "57600";
  uint8_t nakEvery = 0;

  // The running operation, if any.
  bool running = false;
  bool probing = false;
  bool cancelPending = false;  // a cancel came while it ran
  bool commandTouched = false; // the Command changed while it ran
  uint32_t calls = 0;
  uint32_t emptyReads = 0;
  std::string pending;         // the device's next answer
  bool inTransfer = false;
  std::string packet;          // last packet sent in the transfer
  bool packetAnswered = true;
  bool lastWasNak = false;
  uint32_t packets = 0;
  uint64_t acked = 0;

  // A hook: script runs inside the hookAt-th callback (counted over the
  // operations from its arming), once.
  std::string hookScript;
  uint32_t hookAt = 0;
  uint32_t hookCalls = 0;
};

struct FileSlot {
  praxload_file* file = nullptr;
  FileModel model;
};

Host g_hosts[2];
FileSlot g_files[2];
int g_depth = 0;

void RunScript(const std::string& script);

// Every callback starts here.
Host& Enter(void* context) {
  Host& host = *static_cast<Host*>(context);
  FUZZ_CHECK(&host == &g_hosts[0] || &host == &g_hosts[1]);
  FUZZ_CHECK(host.running);
  FUZZ_CHECK(!host.cancelPending);
  ++host.calls;
  // The phase as the callback sees it.
  praxload_phase phase = praxload_current_phase(host.downloader);
  if (host.probing) {
    FUZZ_CHECK(phase == PRAXLOAD_PHASE_PROBE);
  } else {
    FUZZ_CHECK(phase == PRAXLOAD_PHASE_HANDSHAKE || phase == PRAXLOAD_PHASE_ERASE ||
               phase == PRAXLOAD_PHASE_TRANSFER);
    if (host.inTransfer) FUZZ_CHECK(phase == PRAXLOAD_PHASE_TRANSFER);
    if (phase == PRAXLOAD_PHASE_TRANSFER) FUZZ_CHECK(praxload_bytes_acknowledged(host.downloader) == host.acked);
  }
  if (!host.hookScript.empty() && ++host.hookCalls == host.hookAt && g_depth < kMaxDepth) {
    std::string script;
    script.swap(host.hookScript);
    RunScript(script);
  }
  return host;
}

bool Send(void* context, const uint8_t* data, uint32_t count) {
  Host& host = Enter(context);
  praxload_phase phase = praxload_current_phase(host.downloader);
  std::string bytes(reinterpret_cast<const char*>(data), count);
  if (phase == PRAXLOAD_PHASE_HANDSHAKE) {
    // The plain form of a download command is answered; the 7E1 form,
    // which begins with STX, is not.
    if (!bytes.empty() && bytes[0] != 0x02 && bytes.back() == ')') host.pending = "NOW IN DOWNLOAD MODE\r\n";
  } else if (phase == PRAXLOAD_PHASE_ERASE) {
    FUZZ_CHECK(!bytes.empty() && bytes.back() == '\r');
    host.pending = "\x06\r";
  } else if (phase == PRAXLOAD_PHASE_TRANSFER) {
    FUZZ_CHECK(host.inTransfer && host.packetAnswered);
    FUZZ_CHECK(count >= 1 && count <= 1034);
    const std::optional<std::string>& area = host.file.area;
    if (host.lastWasNak) {
      FUZZ_CHECK(bytes == host.packet);
    } else if (area) {
      // The transfer goes on where it was, whatever the callbacks did.
      FUZZ_CHECK(host.acked + count <= area->size());
      FUZZ_CHECK(area->compare(host.acked, count, bytes) == 0);
    }
    bool nak = !host.lastWasNak && host.nakEvery != 0 && host.packets % host.nakEvery == 0;
    if (!nak) ++host.packets;
    host.pending = nak ? "\x15\r" : "\x06\r";
    host.packet = bytes;
    host.packetAnswered = false;
  }
  return true;
}

int32_t Receive(void* context, uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
  Host& host = Enter(context);
  praxload_phase phase = praxload_current_phase(host.downloader);
  FUZZ_CHECK(endChar == (phase == PRAXLOAD_PHASE_PROBE || phase == PRAXLOAD_PHASE_HANDSHAKE ? 0 : '\r'));
  std::string answer;
  if (phase == PRAXLOAD_PHASE_PROBE) {
    answer = "No Program";
  } else {
    answer.swap(host.pending);
  }
  if (answer.empty()) {
    VirtualClock::Advance(kEmptyReadMs);
    FUZZ_CHECK(++host.emptyReads <= kEmptyReadBound);
  }
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(answer.size()), maxCount);
  std::memcpy(buffer, answer.data(), n);
  if (phase == PRAXLOAD_PHASE_TRANSFER && !host.packetAnswered) {
    host.packetAnswered = true;
    host.lastWasNak = !answer.empty() && answer[0] == 0x15;
    if (!host.lastWasNak) host.acked += host.packet.size();
  }
  return static_cast<int32_t>(n);
}

void ShowProgress(void* context, const char* text, double) {
  Host& host = Enter(context);
  FUZZ_CHECK(text != nullptr);
  if (std::strcmp(text, "Block transfer ! ... Please Wait!") == 0) {
    FUZZ_CHECK(!host.inTransfer);
    host.inTransfer = true;
  }
}

void ReportError(void* context, int32_t code) {
  Enter(context);
  FUZZ_CHECK(code == -1 || code == -2);
}

void SetDriverMode(void* context, int mode) {
  Enter(context);
  FUZZ_CHECK(mode == PRAXLOAD_MODE_BOOT || mode == PRAXLOAD_MODE_DOWNLOAD);
}

praxload_downloader* NewDownloader(Host& host) {
  praxload_host callbacks = {&host, Send, Receive, ShowProgress, ReportError, SetDriverMode};
  return praxload_downloader_new(&callbacks);
}

// ---- Checks shared by downloaders and files ----------------------------------

// A field copied out like snprintf, and what the model knows of it.
void CheckField(size_t length, const char* buffer, size_t size, int32_t field, const FileModel& model) {
  bool valid = field >= 0 && field < kFieldCount;
  if (!valid || !model.held) {
    FUZZ_CHECK(length == 0);
    if (size > 0) FUZZ_CHECK(buffer[0] == '\0');
    return;
  }
  // A value may hold NUL bytes: the copy is the first size - 1 bytes and a NUL.
  size_t copied = size > 0 ? std::min(length, size - 1) : 0;
  if (size > 0) FUZZ_CHECK(buffer[copied] == '\0');
  const std::optional<std::string>& known = model.field[field];
  if (known) {
    FUZZ_CHECK(length == known->size());
    FUZZ_CHECK(std::memcmp(buffer, known->data(), copied) == 0);
  }
}

// What setting field to value does to the model; the result the library
// gives for it.
praxload_result ModelSetField(FileModel& model, int32_t field, const std::string& value) {
  if (field < 0 || field >= kFieldCount || field == PRAXLOAD_FIELD_PREFIX) return PRAXLOAD_INVALID_ARGUMENT;
  if (!model.held) return PRAXLOAD_NO_FILE;
  bool plain = value.find(':') == std::string::npos && value.find('\\') == std::string::npos;
  if (field == PRAXLOAD_FIELD_FILENAME) {
    model.field[field] = value;
  } else if (field == PRAXLOAD_FIELD_ADDRESS_RANGE || !plain) {
    model.field[field].reset();
  } else {
    model.field[field] = value;
  }
  if (field == PRAXLOAD_FIELD_SPECIALS) {
    model.field[PRAXLOAD_FIELD_PREFIX].reset();
    if (plain && value.find("PREFIX") == std::string::npos) model.field[PRAXLOAD_FIELD_PREFIX] = "";
  }
  return PRAXLOAD_OK;
}

// Checks a save of model to path that gave result, against the target's
// bytes before it (nothing for a missing target).
void CheckSave(praxload_result result, FileModel& model, int path, const std::optional<std::string>& before) {
  const std::optional<std::string> after = ReadAll(PathOf(path));
  if (result != PRAXLOAD_OK) {
    FUZZ_CHECK(IsKnownResult(result));
    // A failed save leaves the target exactly as it was.
    FUZZ_CHECK(after == before);
    return;
  }
  FUZZ_CHECK(path < kWritablePaths && after.has_value());
  // The saved file holds the fields and the data area.
  fuzzsupport::HeaderScan scan = fuzzsupport::ScanHeader(*after);
  FUZZ_CHECK(scan.complete);
  FileModel saved;
  ReadFields(after->substr(0, scan.length), saved);
  for (int f = PRAXLOAD_FIELD_COMMENT; f <= PRAXLOAD_FIELD_SPECIALS; ++f) {
    if (model.field[f] && f != PRAXLOAD_FIELD_ADDRESS_RANGE) FUZZ_CHECK(saved.field[f] == model.field[f]);
  }
  if (model.area) FUZZ_CHECK(after->compare(scan.length, std::string::npos, *model.area) == 0);
  // The file goes on as the saved one.
  ++g_generation[path];
  model.raw = false;
  model.headerWhole = true;
  model.source = path;
  model.generation = g_generation[path];
  model.field[PRAXLOAD_FIELD_FILENAME] = PathOf(path);
  saved.field[PRAXLOAD_FIELD_FILENAME] = PathOf(path);
  for (int f = PRAXLOAD_FIELD_COMMENT; f < kFieldCount; ++f) {
    if (!model.field[f] || f == PRAXLOAD_FIELD_ADDRESS_RANGE) model.field[f] = saved.field[f];
  }
  model.field[PRAXLOAD_FIELD_PREFIX] = saved.field[PRAXLOAD_FIELD_PREFIX];
}

// Whether a save of model must be refused as not a service file: opened as
// one, but its header is not whole, so nothing of it is known to keep.
bool SaveRefusedAsNotAServiceFile(const FileModel& model) {
  return model.held && !model.missing && !model.raw && !model.headerWhole;
}

// Whether a save of model to path must succeed: every field known and
// savable, the source as it was opened, the target writable.
bool SaveMustSucceed(const FileModel& model, int path) {
  if (!model.held || model.missing || !model.area || path >= kWritablePaths) return false;
  if (model.source >= 0 && g_generation[model.source] != model.generation) return false;
  for (int f = PRAXLOAD_FIELD_COMMENT; f <= PRAXLOAD_FIELD_SPECIALS; ++f) {
    if (!model.field[f]) return false;
  }
  // Another open handle on the target may stop a replace on some systems.
  for (const Host& host : g_hosts) {
    if (host.file.held && host.file.source == path && &host.file != &model) return false;
  }
  for (const FileSlot& slot : g_files) {
    if (slot.file != nullptr && slot.model.source == path && &slot.model != &model) return false;
  }
  return true;
}

// ---- Operations -------------------------------------------------------------

int32_t Int32(InputReader& in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | in.Byte();
  return static_cast<int32_t>(value);
}

// A field number: mostly a real one, sometimes out of range.
int32_t FieldArg(InputReader& in) {
  uint8_t b = in.Byte();
  if (b < 0xF0) return b % kFieldCount;
  static const int32_t kOut[] = {-1, kFieldCount, 99, INT32_MIN, INT32_MAX, -100, 1 << 16, 0x7FFFFFFE};
  return kOut[b & 7];
}

// A value without NUL bytes, at most 40 bytes long.
std::string ValueArg(InputReader& in) {
  std::string value = in.Bytes(in.Byte() % 41);
  value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
  return value;
}

void RunOperation(Host& host, bool probe);

void Operation(InputReader& in) {
  const uint8_t op = in.Byte();
  Host& host = g_hosts[op >> 7];
  praxload_downloader* d = host.downloader;
  switch (op % 17) {
    case 0: {  // open
      int path = in.Byte() % kPathCount;
      bool raw = in.Byte() & 1;
      std::string name = PathOf(path);
      praxload_result result = praxload_open(d, path == kPathCount - 1 ? nullptr : name.c_str(), raw);
      if (path == kPathCount - 1) {
        FUZZ_CHECK(result == PRAXLOAD_INVALID_ARGUMENT);
      } else if (host.running) {
        FUZZ_CHECK(result == PRAXLOAD_BUSY);
      } else {
        FUZZ_CHECK(result == ModelOpen(path, raw, host.file));
      }
      break;
    }
    case 1:  // close: nothing while the downloader runs
      praxload_close(d);
      if (!host.running) host.file = FileModel();
      break;
    case 2: {  // set a field
      int32_t field = FieldArg(in);
      std::string value = ValueArg(in);
      bool null = value.size() == 40;  // now and then a NULL value
      praxload_result result = fuzz_set_field(d, field, null ? nullptr : value.c_str());
      if (null) {
        FUZZ_CHECK(result == PRAXLOAD_INVALID_ARGUMENT);
      } else {
        FUZZ_CHECK(result == ModelSetField(host.file, field, value));
        if (result == PRAXLOAD_OK && field == PRAXLOAD_FIELD_COMMAND && host.running) host.commandTouched = true;
      }
      break;
    }
    case 3: {  // get a field
      int32_t field = FieldArg(in);
      size_t size = in.Byte() % 48;
      char buffer[48] = "untouched";
      size_t length = fuzz_get_field(d, field, size == 0 ? nullptr : buffer, size);
      CheckField(length, buffer, size, field, host.file);
      break;
    }
    case 4: {  // save
      int path = in.Byte() % kPathCount;
      std::string name = PathOf(path);
      std::optional<std::string> before = ReadAll(name);
      bool mustSucceed = SaveMustSucceed(host.file, path);
      praxload_result result = praxload_save(d, path == kPathCount - 1 ? nullptr : name.c_str());
      if (path == kPathCount - 1) {
        FUZZ_CHECK(result == PRAXLOAD_INVALID_ARGUMENT);
      } else if (host.running) {
        FUZZ_CHECK(result == PRAXLOAD_BUSY);
        FUZZ_CHECK(praxload_save_error_number(d) == 0);
        FUZZ_CHECK(ReadAll(name) == before);
      } else if (!host.file.held) {
        FUZZ_CHECK(result == PRAXLOAD_NO_FILE);
      } else {
        if (mustSucceed) FUZZ_CHECK(result == PRAXLOAD_OK);
        if (SaveRefusedAsNotAServiceFile(host.file)) FUZZ_CHECK(result == PRAXLOAD_SAVE_NOT_A_SERVICE_FILE);
        CheckSave(result, host.file, path, before);
      }
      break;
    }
    case 5:
    case 6:
      if (host.running) {
        FUZZ_CHECK((op % 17 == 5 ? praxload_probe(d) : praxload_download(d)) == PRAXLOAD_BUSY);
      } else {
        RunOperation(host, op % 17 == 5);
      }
      break;
    case 7: {  // download baud rate
      std::string rate = in.Bytes(in.Byte() % (PRAXLOAD_BAUDRATE_MAX_LENGTH + 4));
      rate.erase(std::remove(rate.begin(), rate.end(), '\0'), rate.end());
      praxload_result result = praxload_set_download_baudrate(d, rate.c_str());
      if (rate.size() > PRAXLOAD_BAUDRATE_MAX_LENGTH) {
        FUZZ_CHECK(result == PRAXLOAD_INVALID_ARGUMENT);
      } else {
        FUZZ_CHECK(result == PRAXLOAD_OK || (host.running && result == PRAXLOAD_BUSY));
        if (result == PRAXLOAD_OK) host.baudrate = rate;
      }
      FUZZ_CHECK(host.baudrate == praxload_download_baudrate(d));
      break;
    }
    case 8:
      praxload_set_old_bootloader(d, in.Byte() & 1);
      break;
    case 9: {  // a result text for any number
      int32_t code = Int32(in);
      const char* text = fuzz_result_text(code);
      FUZZ_CHECK(text != nullptr && text[0] != '\0');
      FUZZ_CHECK((std::strcmp(text, "unknown result") == 0) == !IsKnownResult(code));
      break;
    }
    case 10:  // cancel: stops a running operation, is forgotten otherwise
      praxload_cancel(d);
      if (host.running) host.cancelPending = true;
      break;
    case 11: {  // a file without a downloader: open or close
      FileSlot& slot = g_files[in.Byte() & 1];
      int path = in.Byte() % kPathCount;
      bool raw = in.Byte() & 1;
      praxload_file_close(slot.file);
      slot.file = nullptr;
      slot.model = FileModel();
      if (path == kPathCount - 1) break;  // closed only
      std::string name = PathOf(path);
      praxload_result result = praxload_file_open(name.c_str(), raw, &slot.file);
      praxload_result expected = ModelOpen(path, raw, slot.model);
      FUZZ_CHECK(result == expected);
      FUZZ_CHECK((slot.file != nullptr) == (expected != PRAXLOAD_CANNOT_OPEN));
      if (slot.file == nullptr) slot.model = FileModel();
      if (slot.file != nullptr && slot.model.area) {
        FUZZ_CHECK(praxload_file_data_length(slot.file) == slot.model.area->size());
        // Whether it can go to an old bootloader too.
        FUZZ_CHECK(praxload_file_seven_bit_clean(slot.file) ==
                   !fuzzsupport::HasEightBitByte(fuzzsupport::SentBytes(*slot.model.area)));
      }
      break;
    }
    case 12: {  // a file's field, set and read back
      FileSlot& slot = g_files[in.Byte() & 1];
      int32_t field = FieldArg(in);
      std::string value = ValueArg(in);
      praxload_result result = fuzz_file_set_field(slot.file, field, value.c_str());
      if (slot.file == nullptr) {
        FUZZ_CHECK(result == PRAXLOAD_INVALID_ARGUMENT);
      } else {
        FUZZ_CHECK(result == ModelSetField(slot.model, field, value));
      }
      break;
    }
    case 13: {  // a file's save
      FileSlot& slot = g_files[in.Byte() & 1];
      int path = in.Byte() % kPathCount;
      std::string name = PathOf(path);
      std::optional<std::string> before = ReadAll(name);
      bool mustSucceed = slot.file != nullptr && SaveMustSucceed(slot.model, path);
      praxload_result result = praxload_file_save(slot.file, path == kPathCount - 1 ? nullptr : name.c_str());
      if (slot.file == nullptr || path == kPathCount - 1) {
        FUZZ_CHECK(result == PRAXLOAD_INVALID_ARGUMENT);
      } else {
        if (mustSucceed) FUZZ_CHECK(result == PRAXLOAD_OK);
        if (SaveRefusedAsNotAServiceFile(slot.model)) FUZZ_CHECK(result == PRAXLOAD_SAVE_NOT_A_SERVICE_FILE);
        CheckSave(result, slot.model, path, before);
      }
      break;
    }
    case 14: {  // arm a hook
      host.hookAt = 1 + in.Byte() % 64;
      host.hookCalls = 0;
      host.hookScript = in.Bytes(in.Byte());
      break;
    }
    case 15: {  // a file's field read, checked
      FileSlot& slot = g_files[in.Byte() & 1];
      int32_t field = FieldArg(in);
      size_t size = in.Byte() % 48;
      char buffer[48] = "untouched";
      size_t length = fuzz_file_get_field(slot.file, field, size == 0 ? nullptr : buffer, size);
      CheckField(length, buffer, size, field, slot.file != nullptr ? slot.model : FileModel());
      break;
    }
    case 16:  // a new downloader in place of this one, outside any operation
      if (g_depth == 0) {
        praxload_downloader_free(d);
        Host fresh;
        fresh.index = host.index;
        fresh.nakEvery = host.nakEvery;
        host = fresh;
        host.downloader = NewDownloader(host);
        FUZZ_CHECK(host.downloader != nullptr);
      }
      break;
  }
}

void RunScript(const std::string& script) {
  InputReader in(reinterpret_cast<const uint8_t*>(script.data()), script.size());
  for (int n = 0; n < 8 && !in.Empty(); ++n) Operation(in);
}

// A probe or a download of host, checked once it returns.
void RunOperation(Host& host, bool probe) {
  host.running = true;
  host.probing = probe;
  host.cancelPending = false;
  host.commandTouched = false;
  host.emptyReads = 0;
  host.pending.clear();
  host.inTransfer = false;
  host.packetAnswered = true;
  host.lastWasNak = false;
  host.packets = 0;
  host.acked = 0;
  const FileModel before = host.file;
  // A 7E1 line cannot carry bit 7: such a data area is refused unsent.
  const bool refused = !probe && praxload_old_bootloader(host.downloader) && host.file.held && host.file.area &&
                       fuzzsupport::HasEightBitByte(fuzzsupport::SentBytes(*host.file.area));
  const uint32_t callsBefore = host.calls;
  ++g_depth;
  praxload_result result = probe ? praxload_probe(host.downloader) : praxload_download(host.downloader);
  --g_depth;
  host.running = false;
  const bool cancelled = host.cancelPending;
  host.cancelPending = false;
  FUZZ_CHECK(praxload_current_phase(host.downloader) == PRAXLOAD_PHASE_IDLE);
  // The file is the one the operation started with.
  FUZZ_CHECK(host.file.held == before.held && host.file.source == before.source);

  if (cancelled && result != PRAXLOAD_CANCELLED) {
    // Only a cancel in the callback that ended the operation leaves its
    // result; no callback came after it (Enter checks that).
    FUZZ_CHECK(IsKnownResult(result));
    return;
  }
  if (cancelled) return;
  if (refused) {
    FUZZ_CHECK(result == PRAXLOAD_DATA_NEEDS_8_BITS && host.calls == callsBefore);
    return;
  }
  FUZZ_CHECK(result != PRAXLOAD_DATA_NEEDS_8_BITS || host.file.held);
  if (probe) {
    FUZZ_CHECK(result == PRAXLOAD_OK);
    return;
  }
  const FileModel& file = host.file;
  const std::optional<std::string>& command = file.field[PRAXLOAD_FIELD_COMMAND];
  if (!file.held) {
    FUZZ_CHECK(result == PRAXLOAD_NO_FILE);
  } else if (host.commandTouched || !command || file.missing) {
    FUZZ_CHECK(IsKnownResult(result) && result <= kLastDownloadResult);
  } else if (*command == kCommand && file.area) {
    std::optional<size_t> end = FinalSegmentEnd(*file.area);
    if (end) {
      FUZZ_CHECK(result == PRAXLOAD_OK);
      FUZZ_CHECK(host.acked == *end);
      FUZZ_CHECK(praxload_bytes_acknowledged(host.downloader) == *end);
      FUZZ_CHECK(praxload_bytes_total(host.downloader) == *end);
    } else {
      FUZZ_CHECK(result == PRAXLOAD_SEGMENT_TOO_LONG || result == PRAXLOAD_DATA_INCOMPLETE);
    }
  } else if (command->empty()) {
    FUZZ_CHECK(result == PRAXLOAD_HANDSHAKE_FAILED);
  } else {
    FUZZ_CHECK(IsKnownResult(result) && result <= kLastDownloadResult);
  }
}

// The data area: segments of the given lengths with 7-bit bytes, then the
// final one.
std::string DataArea(InputReader& in, int segments) {
  std::string area;
  for (int s = 0; s <= segments; ++s) {
    uint32_t length = s < segments ? in.Word() % 3000 : 0;
    area += static_cast<char>(0x20 + s);
    for (int shift = 24; shift >= 0; shift -= 8) area += static_cast<char>((length >> shift) & 0xFF);
    area += "\x01\x02\x03\x04";
    size_t body = length + (length == 0 ? 1 : (length + 1023) / 1024);
    for (size_t b = 0; b < body; ++b) area += static_cast<char>((b * 7 + s) & 0x7F);
  }
  return area;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t setup = in.Byte();
  const std::string area = DataArea(in, 1 + (setup >> 6));
  for (int p = 0; p < kPathCount; ++p) {
    if (kPathNames[p][0] != '\0') fuzzsupport::Remove(PathOf(p));
    g_generation[p] = 0;
  }
  testfiles::WriteFile(PathOf(0), std::string("note:") + kCommand + ":0-1FFFF:123:V1:T:S:" + area);
  testfiles::WriteFile(PathOf(1), std::string("other:") + kCommand + ":0-FF:::::" + area);
  testfiles::WriteFile(PathOf(3), area);

  VirtualClock::Reset();
  VirtualClock::Install();
  for (int i = 0; i < 2; ++i) {
    g_hosts[i] = Host();
    g_hosts[i].index = i;
    g_hosts[i].nakEvery = static_cast<uint8_t>(i == 0 ? setup & 7 : (setup >> 3) & 7);
    g_hosts[i].downloader = NewDownloader(g_hosts[i]);
    FUZZ_CHECK(g_hosts[i].downloader != nullptr);
  }
  for (int n = 0; n < 64 && !in.Empty(); ++n) Operation(in);
  for (Host& host : g_hosts) {
    praxload_downloader_free(host.downloader);
    host = Host();
  }
  for (FileSlot& slot : g_files) {
    praxload_file_close(slot.file);
    slot = FileSlot();
  }
  VirtualClock::Uninstall();
  return 0;
}
