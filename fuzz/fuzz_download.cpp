// A whole download against a device whose answers come from the input, on
// virtual time.
//
// Input: a flag byte (low 4 bits: options; high 4 bits c: unless 0, the
// host cancels inside the (8c)-th callback of the download), a 16-bit
// big-endian length n, n bytes of service
// file, then the device's answers: each a head byte (low 6 bits: length,
// top 2 bits: how far the clock moves before the answer) and that many
// bytes, handed out one answer per ReceiveData call and cut to the count
// asked for. Once the answers run out every read brings nothing and moves
// the clock on by 5 s, so the erase wait ends too.
//
// Checked: the run ends within a bound on empty reads; every packet of the
// transfer is the data area's next bytes, or the refused packet again;
// nothing is sent after a failure; the progress value is the share sent;
// a download that succeeds has sent the data area through its final
// segment; LastResult() agrees with what the callbacks heard; after a
// cancel no callback comes and the result is Cancelled; for an old
// bootloader a data area that would send a byte above 0x7F is refused
// before any callback; a copy of the downloader, which shares its file,
// is refused a save in place, an open and a run from inside the first
// progress call of the transfer, and the transfer goes on unharmed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "praxload/PraxDownload.h"
#include "praxload/ServiceFile.h"
#include "sim/VirtualClock.h"

using praxsim::VirtualClock;

namespace {

enum Flags : uint8_t {
  kProbeFirst = 1,
  kOldBootloader = 2,
  kRawImage = 4,
  kOtherBaudrate = 8,
};

enum class Answer { kNone, kAck, kNak, kOther };

const uint32_t kAdvanceMs[4] = {0, 10, 1000, 60000};
const uint32_t kEmptyReadMs = 5000;

// Where the data area's segment walk ends, when the walk can tell.
struct Walk {
  enum Kind { kFinal, kTooLong, kUnknown } kind = kUnknown;
  size_t end = 0;  // kFinal: one past the final segment; kTooLong: start of that segment
};

Walk WalkSegments(const std::string& area) {
  Walk walk;
  size_t pos = 0;
  while (pos + 9 <= area.size()) {
    const auto* head = reinterpret_cast<const uint8_t*>(area.data() + pos);
    if (head[1] > 120) {
      walk.kind = Walk::kTooLong;
      walk.end = pos;
      return walk;
    }
    uint64_t length = uint64_t{head[1]} << 24 | uint64_t{head[2]} << 16 | uint64_t{head[3]} << 8 | head[4];
    uint64_t chunks = length == 0 ? 1 : (length + 1023) / 1024;
    uint64_t segment = 9 + length + chunks;
    if (pos + segment > area.size()) return walk;
    pos += segment;
    if (length == 0) {
      walk.kind = Walk::kFinal;
      walk.end = pos;
      return walk;
    }
  }
  return walk;
}

struct Run {
  fuzzsupport::InputReader* answers = nullptr;
  CPraxDownload* downloader = nullptr;
  CPraxDownload* copy = nullptr;  // shares the downloader's file
  std::string path;
  bool copyTried = false;
  bool counting = false;   // callbacks of the download are counted
  uint32_t calls = 0;
  uint32_t cancelAt = 0;   // 0: never
  bool cancelled = false;
  int32_t error = 0;       // ReportError's code
  int32_t lastCount = 0;   // of the last packet answer
  std::string dataArea;
  double dataSize = 0;
  size_t emptyReads = 0;
  size_t emptyReadBound = 0;
  bool inTransfer = false;
  bool ended = false;      // a failure was reported: nothing may be sent
  std::string failure;     // its text, for a failure of the transfer
  size_t acked = 0;        // data area bytes acknowledged so far
  std::string packet;      // the last packet sent in the transfer
  bool packetAnswered = true;
  Answer last = Answer::kNone;
  double sent = 0;         // transfer bytes sent, resends included
};

Run* g_run = nullptr;

// Every callback starts here: none may come after a cancel.
Run& Enter() {
  Run& run = *g_run;
  FUZZ_CHECK(!run.cancelled);
  if (run.counting && ++run.calls == run.cancelAt) {
    run.downloader->Cancel();
    run.cancelled = true;
  }
  return run;
}

Answer Classify(const uint8_t* bytes, size_t count) {
  size_t text = strnlen(reinterpret_cast<const char*>(bytes), count);
  if (memchr(bytes, 0x06, text) != nullptr) return Answer::kAck;
  if (memchr(bytes, 0x15, text) != nullptr) return Answer::kNak;
  return Answer::kOther;
}

bool Send(const uint8_t* data, uint32_t count) {
  Run& run = Enter();
  FUZZ_CHECK(!run.ended);
  // Touch every byte so that a short buffer shows.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < count; ++i) sink = static_cast<uint8_t>(sink ^ data[i]);
  if (!run.inTransfer) return true;

  FUZZ_CHECK(count >= 1 && count <= 1034);
  FUZZ_CHECK(run.packetAnswered && run.last != Answer::kOther);
  std::string packet(reinterpret_cast<const char*>(data), count);
  if (run.last == Answer::kNak) {
    FUZZ_CHECK(packet == run.packet);
  } else if (run.acked < run.dataArea.size()) {
    FUZZ_CHECK(run.dataArea.compare(run.acked, packet.size(), packet, 0,
                                    std::min(packet.size(), run.dataArea.size() - run.acked)) == 0);
  }
  run.packet = packet;
  run.packetAnswered = false;
  run.sent += count;
  return true;
}

int32_t Receive(uint8_t* buffer, uint32_t maxCount, uint8_t) {
  Run& run = Enter();
  FUZZ_CHECK(!run.ended);
  uint32_t count = 0;
  if (run.answers->Empty()) {
    VirtualClock::Advance(kEmptyReadMs);
    FUZZ_CHECK(++run.emptyReads <= run.emptyReadBound);
  } else {
    uint8_t head = run.answers->Byte();
    VirtualClock::Advance(kAdvanceMs[head >> 6]);
    std::string bytes = run.answers->Bytes(head & 0x3F);
    count = static_cast<uint32_t>(std::min<size_t>(bytes.size(), maxCount));
    memcpy(buffer, bytes.data(), count);
  }
  if (run.inTransfer && !run.packetAnswered) {
    run.last = count > 0 ? Classify(buffer, count) : Answer::kOther;
    run.lastCount = static_cast<int32_t>(count);
    run.packetAnswered = true;
    if (run.last == Answer::kAck) run.acked += run.packet.size();
  }
  return static_cast<int32_t>(count);
}

void Progress(const char* text, double value) {
  Run& run = Enter();
  FUZZ_CHECK(!run.ended);
  FUZZ_CHECK(text != nullptr);
  if (strcmp(text, "Block transfer ! ... Please Wait!") == 0) {
    FUZZ_CHECK(!run.inTransfer);
    run.inTransfer = true;
  } else if (strcmp(text, "Downloading") == 0) {
    FUZZ_CHECK(run.inTransfer && run.last == Answer::kAck);
    if (!run.copyTried && run.copy != nullptr) {
      // Each of these would reopen the file or rewind its read position.
      run.copyTried = true;
      bool counting = run.counting;
      run.counting = false;
      FUZZ_CHECK(run.copy->IsBusy());
      FUZZ_CHECK(!run.copy->SaveDownloadFile(run.path.c_str()));
      FUZZ_CHECK(run.copy->LastSaveFailure() == praxload::SaveFailure::Busy);
      FUZZ_CHECK(!run.copy->OpenDownloadFile(run.path.c_str(), false));
      FUZZ_CHECK(!run.copy->ExecuteDownload() && !run.copy->IsInBootMode());
      run.copy->CloseDownloadFile();
      run.copy->IsFileOpen();
      run.counting = counting;
    }
    if (run.dataSize > 0) FUZZ_CHECK(std::fabs(value - run.sent * 100.0 / run.dataSize) <= 1e-9 * value);
  } else if (value == 100.0) {
    run.ended = true;
    run.failure = text;
  }
}

void Error(int32_t code) {
  Run& run = Enter();
  FUZZ_CHECK(!run.ended && !run.inTransfer);
  FUZZ_CHECK(code == -1 || code == -2);
  run.ended = true;
  run.error = code;
}

void Mode(TyDriverMode mode) {
  Enter();
  FUZZ_CHECK(!g_run->ended);
  FUZZ_CHECK(mode == DriverModeBoot || mode == DriverModeDownload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::InputReader input(data, size);
  const uint8_t flags = input.Byte();
  const std::string file = input.Bytes(input.Word());
  const std::string path = fuzzsupport::PathFor("download.prg");
  testfiles::WriteFile(path, file);

  Run run;
  run.answers = &input;
  // Empty reads: five in the probe, four per command entry, the erase wait
  // and one failed packet.
  run.emptyReadBound = 5 + 4 * (file.size() + 2) + 300000 / kEmptyReadMs + 2;
  g_run = &run;
  VirtualClock::Reset();
  VirtualClock::Install();

  run.cancelAt = 8u * (flags >> 4);
  bool ok = false;
  bool needsEightBits = false;
  praxload::Result result = praxload::Result::Ok;
  {
    CPraxDownload downloader(Send, Receive, Progress, Error, Mode);
    run.downloader = &downloader;
    bool raw = (flags & kRawImage) != 0;
    bool valid = downloader.OpenDownloadFile(path.c_str(), raw);
    if (raw) {
      // A raw image has no Command to switch with; give it one.
      FUZZ_CHECK(valid);
      downloader.SetDownloadCommand("[DL(4)]");
      downloader.SetAddressRange("0-1FFFF");
      run.dataArea = file;
    } else {
      fuzzsupport::HeaderScan scan = fuzzsupport::ScanHeader(file);
      if (scan.complete) run.dataArea = file.substr(scan.length);
    }
    CServiceFile probe(path, raw);
    run.dataSize = probe.PraxFileSize();
    if (flags & kOldBootloader) downloader.SetOldBootloaderMode(true);
    if (flags & kOtherBaudrate) downloader.SetDownloadBaudrate("115200");
    if (flags & kProbeFirst) downloader.IsInBootMode();
    if (downloader.GetOldBootloaderMode()) {
      // A header that is not whole leaves its first 2048 bytes (or all)
      // to the header and the rest to the data area.
      fuzzsupport::HeaderScan scan = fuzzsupport::ScanHeader(file);
      size_t start = raw ? 0 : scan.complete ? scan.length : std::min<size_t>(file.size(), 2048);
      const std::string sent = fuzzsupport::SentBytes(file.substr(start));
      needsEightBits = fuzzsupport::HasEightBitByte(sent);
    }
    CPraxDownload copy(downloader);
    run.copy = &copy;
    run.path = path;
    run.counting = true;
    ok = downloader.ExecuteDownload();
    run.copy = nullptr;
    result = downloader.LastResult();
  }

  using praxload::Result;
  FUZZ_CHECK(ok == (result == Result::Ok));
  if (needsEightBits) {
    FUZZ_CHECK(result == Result::DataNeeds8Bits && run.calls == 0);
  } else if (run.cancelled && !run.ended) {
    // A cancel inside the callback that ends the download (the last
    // progress call of a complete one, or the report of a failure) has no
    // step left to stop: the failure is told as usual below.
    FUZZ_CHECK(result == Result::Cancelled || ok);
  } else if (run.error == -1) {
    FUZZ_CHECK(result == Result::HandshakeFailed);
  } else if (run.error == -2) {
    FUZZ_CHECK(result == Result::EraseFailed);
  } else if (run.failure == "Critical Error !\n\nSegment to long !") {
    FUZZ_CHECK(result == Result::SegmentTooLong);
  } else if (run.failure == "Critical Error while transmitting data !\n\nDownload failed !") {
    FUZZ_CHECK(result == (run.last == Answer::kNak ? Result::PacketRefused
                          : run.lastCount > 0      ? Result::BadAnswer
                                                   : Result::NoAnswer));
  } else if (!ok) {
    FUZZ_CHECK(result == Result::DataIncomplete);
  }

  if (ok) {
    FUZZ_CHECK(run.inTransfer && !run.ended && run.last == Answer::kAck);
    Walk walk = WalkSegments(run.dataArea);
    FUZZ_CHECK(walk.kind != Walk::kTooLong);
    if (walk.kind == Walk::kFinal) FUZZ_CHECK(run.acked == walk.end);
  } else if (run.inTransfer) {
    Walk walk = WalkSegments(run.dataArea);
    if (walk.kind == Walk::kTooLong) FUZZ_CHECK(run.acked <= walk.end);
    if (run.failure == "Critical Error !\n\nSegment to long !") {
      // Refused at a segment head whose first length byte is above 120.
      FUZZ_CHECK(walk.kind != Walk::kFinal);
      if (walk.kind == Walk::kTooLong) FUZZ_CHECK(run.acked == walk.end);
      if (run.acked + 1 < run.dataArea.size()) FUZZ_CHECK(static_cast<uint8_t>(run.dataArea[run.acked + 1]) > 120);
    }
  }

  VirtualClock::Uninstall();
  g_run = nullptr;
  return 0;
}
