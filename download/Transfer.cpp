// The flash erase and the block transfer of the data area.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "download/Answers.h"
#include "download/ExceptionBarrier.h"
#include "download/HeldServiceFile.h"
#include "format/ServiceFileFormat.h"
#include "platform/SystemClock.h"
#include "praxload/PraxDownload.h"
#include "praxload/ServiceFile.h"

using praxload::Result;
using praxload::detail::NoThrow;
using praxload::detail::ReceivedText;

namespace {

const char kErasingText[] = "Erasing Flash ! ... Please be patient !";
const char kBlockTransferText[] = "Block transfer ! ... Please Wait!";
const char kDownloadingText[] = "Downloading";
const char kSegmentTooLongText[] = "Critical Error !\n\nSegment to long !";
const char kTransmitFailedText[] = "Critical Error while transmitting data !\n\nDownload failed !";
const char kDataIncompleteText[] = "Critical Error !\n\nService file data incomplete !";

const char kAck = 0x06;
const char kNak = 0x15;
const uint8_t kCr = 0x0D;

const int32_t kHandshakeFailed = -1;
const int32_t kEraseFailed = -2;

const uint32_t kErasePauseMs = 1000;
const uint32_t kEraseWaitMs = 300000;
const uint32_t kAnswerMaxCount = 49;
const double kErasingProgress = -1.0;
const double kFailureProgress = 100.0;

// A device that keeps refusing one packet would otherwise hold the
// download forever.
const int kMaxRefusalsInRow = 10;

enum class Answer { Acknowledged, Refused, Other };

// The data area as the segment walk reads it.
class DataSource {
 public:
  explicit DataSource(CServiceFile& file) : file_(file) {}
  size_t Read(uint8_t* dest, size_t count) { return file_.ReadDataBytes(dest, count); }
  // The walk before the transfer counts segments without reading their
  // bodies: one read of the data area is the transfer's own.
  size_t Skip(size_t count) { return file_.SkipDataBytes(count); }

 private:
  CServiceFile& file_;
};

// Segments walked between two looks at the cancel flag.
constexpr uint32_t kSegmentsPerCancelLook = 4096;

// Bytes of the data area through its final segment; 0 without one, or
// when cancelled() turned true on the way. Reads the heads only; leaves
// the read position anywhere.
template <typename Cancelled>
uint64_t BytesThroughFinalSegment(CServiceFile& file, Cancelled cancelled) {
  file.SeekToData();
  DataSource source(file);
  praxload::format::SegmentWalk<DataSource> walk(source);
  praxload::format::SegmentInfo segment;
  for (uint32_t n = 1; walk.NextSegment(segment); ++n) {
    if (n % kSegmentsPerCancelLook == 0 && cancelled()) return 0;
  }
  return walk.Stop().end == praxload::format::WalkEnd::FinalSegment ? walk.Offset() : 0;
}

Answer Classify(std::string_view answer) {
  if (answer.find(kAck) != std::string_view::npos) return Answer::Acknowledged;
  if (answer.find(kNak) != std::string_view::npos) return Answer::Refused;
  return Answer::Other;
}

}  // namespace

// As SwitchToDownloadMode: on its own the step is the library's edge.
bool CPraxDownload::EraseFlash() {
  return NoThrow(false, [&] { return Erase() == Result::Ok; });
}

Result CPraxDownload::Erase() { return EraseCounting(nullptr); }

// The device erases for at least the pause after the command: the walk
// that counts the bytes to send runs within it, so that the transfer, once
// the erase is acknowledged, reads the data area only once.
Result CPraxDownload::EraseCounting(uint64_t* bytesTotal) {
  if (!HostShowProgress(kErasingText, kErasingProgress)) return Result::Cancelled;
  std::string command = m_serviceFile != nullptr ? m_serviceFile->AddressRange() : std::string();
  command.push_back(static_cast<char>(kCr));
  if (!HostSend(reinterpret_cast<const uint8_t*>(command.data()), static_cast<uint32_t>(command.size()))) {
    return Result::Cancelled;
  }
  uint32_t walked = 0;
  if (bytesTotal != nullptr && m_serviceFile != nullptr) {
    const uint32_t walkStart = praxload::detail::Tick();
    *bytesTotal = BytesThroughFinalSegment(*m_serviceFile, [this] { return CancelPending(); });
    walked = std::min(praxload::detail::Tick() - walkStart, kErasePauseMs);
  }
  if (!HostPause(kErasePauseMs - walked)) return Result::Cancelled;

  const uint32_t start = praxload::detail::Tick();
  uint8_t buffer[kAnswerMaxCount + 1];
  for (;;) {
    // A receive that brings nothing leaves no ACK behind either.
    int32_t count = 0;
    if (!HostReceive(buffer, kAnswerMaxCount, kCr, count)) return Result::Cancelled;
    bool acknowledged = Classify(ReceivedText(buffer, kAnswerMaxCount, count)) == Answer::Acknowledged;
    // Unsigned difference: the tick counter may wrap during the wait.
    uint32_t elapsed = praxload::detail::Tick() - start;
    if (acknowledged) return Result::Ok;
    if (elapsed >= kEraseWaitMs) return Result::EraseFailed;
  }
}

bool CPraxDownload::ExecuteDownload() { return Run(praxload::Phase::Handshake, &CPraxDownload::Download); }

// A failure's report ends the step: a cancel during it leaves the failure.
Result CPraxDownload::Download() {
  m_bytesAcknowledged = 0;
  m_bytesTotal = 0;
  // Without a file the command list is empty and the handshake fails.
  const bool held = m_serviceFile != nullptr;
  // Seven data bits would cut bit 7 off: refused before anything is sent.
  // The look reads every byte that would be sent, so it counts them too.
  uint64_t total = 0;
  bool counted = false;
  if (held && m_oldBootloader) {
    m_serviceFile->SeekToData();
    DataSource source(*m_serviceFile);
    praxload::format::EightBitScan scan = praxload::format::FindEightBitByte(source);
    if (scan.found) return Result::DataNeeds8Bits;
    total = scan.stop.end == praxload::format::WalkEnd::FinalSegment ? scan.end : 0;
    counted = true;
  }
  Result step = Handshake();
  if (step == Result::HandshakeFailed) {
    if (!HostReportError(kHandshakeFailed)) return Result::Cancelled;
    return held ? Result::HandshakeFailed : Result::NoFile;
  }
  if (step != Result::Ok) return step;
  m_phase = praxload::Phase::Erase;
  step = EraseCounting(counted ? nullptr : &total);
  if (step == Result::EraseFailed) return HostReportError(kEraseFailed) ? step : Result::Cancelled;
  if (step != Result::Ok) return step;
  m_phase = praxload::Phase::Transfer;
  // Known before the first progress call of the transfer, for its bar.
  m_bytesTotal = total;
  if (!HostShowProgress(kBlockTransferText, 0.0)) return Result::Cancelled;
  return TransferDataArea();
}

Result CPraxDownload::TransferDataArea() {
  // A local hold keeps the file alive should a callback assign another
  // downloader over this one, and keeps it busy for the other's copies:
  // after such an assignment the file read here is no longer the one the
  // operation started with.
  std::shared_ptr<CServiceFile> file = m_serviceFile;
  praxload::detail::FileInUse inUse(file);
  // Ends the transfer with a failure text; a cancel before it wins.
  auto fail = [this](const char* text, Result result) {
    return HostShowProgress(text, kFailureProgress) ? result : Result::Cancelled;
  };
  if (file == nullptr) return fail(kDataIncompleteText, Result::DataIncomplete);
  // A raw image has no data size; its whole length is what goes out.
  double total = file->PraxFileSize();
  if (total <= 0) total = static_cast<double>(std::max<int64_t>(file->DataAreaLength(), 1));

  uint8_t packet[praxload::format::kLargestPacket];
  uint8_t buffer[kAnswerMaxCount + 1];
  int64_t bytesSent = 0;
  file->SeekToData();
  DataSource source(*file);
  praxload::format::SegmentWalk<DataSource> walk(source);
  while (size_t packetLength = walk.NextPacket(packet)) {
    for (int refusals = 0;;) {
      if (!HostSend(packet, static_cast<uint32_t>(packetLength))) return Result::Cancelled;
      bytesSent += static_cast<int64_t>(packetLength);
      int32_t count = 0;
      if (!HostReceive(buffer, kAnswerMaxCount, kCr, count)) return Result::Cancelled;
      Answer answer = Classify(ReceivedText(buffer, kAnswerMaxCount, count));
      if (answer == Answer::Acknowledged) {
        // The one writer: a plain store, read atomically by other threads.
        m_bytesAcknowledged.store(m_bytesAcknowledged.load(std::memory_order_relaxed) + packetLength,
                                  std::memory_order_relaxed);
        break;
      }
      if (answer == Answer::Other || ++refusals >= kMaxRefusalsInRow) {
        // A NUL or a CR alone is still an answer; a receive of nothing is none.
        Result result = answer == Answer::Refused ? Result::PacketRefused
                        : count > 0               ? Result::BadAnswer
                                                  : Result::NoAnswer;
        return fail(kTransmitFailedText, result);
      }
    }
    if (!HostShowProgress(kDownloadingText, static_cast<double>(bytesSent) * 100.0 / total)) {
      return Result::Cancelled;
    }
    if (walk.Ended()) return Result::Ok;
  }
  if (walk.Stop().end == praxload::format::WalkEnd::SegmentTooLong) {
    return fail(kSegmentTooLongText, Result::SegmentTooLong);
  }
  return fail(kDataIncompleteText, Result::DataIncomplete);
}
