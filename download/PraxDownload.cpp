// The downloader object: callbacks, copying, file management, accessors.
#include "praxload/PraxDownload.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "download/ExceptionBarrier.h"
#include "download/HeldServiceFile.h"
#include "platform/SystemClock.h"
#include "praxload/ServiceFile.h"

using praxload::detail::FileInUse;
using praxload::detail::Held;
using praxload::detail::HeldServiceFile;
using praxload::detail::NoThrow;

namespace {

const char kInitialBaudrate[] = "57600";
const char kBootModePara[] = "9600,8,N,1";
const char kOldBootModePara[] = "9600,7,E,1";
// A cancel wakes a pause within this time, whichever clock is installed.
const uint32_t kPauseSliceMs = 20;

// Cancel() may run in a signal handler.
static_assert(std::atomic<int32_t>::is_always_lock_free, "the cancel flag must be lock-free");

using FieldGetter = std::string (CServiceFile::*)() const;
using FieldSetter = void (CServiceFile::*)(const std::string&);

// Calls the callback that takes a context if the host gave one, else the
// plain one.
template <typename WithContext, typename Plain, typename... Args>
auto Call(WithContext withContext, Plain plain, void* context, Args... args) {
  // The choice is made for each callback by itself, not once for the whole set. The plain pointer
  // isn't tested, so one of the two has to be set.
  return withContext != nullptr ? withContext(context, args...) : plain(args...);
}

// A field's value; empty without a held service file.
std::string FieldOf(const std::shared_ptr<CServiceFile>& file, FieldGetter getter) {
  if (file == nullptr) return std::string();
  // A getter that throws also yields the empty text, so a caller can't tell it from an empty
  // field. For the command list that ends the handshake at its first entry.
  return NoThrow(std::string(), [&] { return ((*file).*getter)(); });
}

// Without a held service file a setter does nothing; a null text is the
// empty one.
void SetField(const std::shared_ptr<CServiceFile>& file, FieldSetter setter, const char* value) {
  if (file == nullptr) return;
  // The std::string is built inside the barrier, so running out of memory there is caught too. The
  // setters return void: a caller learns of a failure only by reading the field back.
  NoThrow([&] { ((*file).*setter)(value != nullptr ? std::string(value) : std::string()); });
}

}  // namespace

CPraxDownload::CPraxDownload(TySendData sendData, TyReceiveData receiveData, TyShowProgress showProgress,
                             TyReportError reportError, TySetDriverMode setDriverMode)
    : m_sendData(sendData),
      m_receiveData(receiveData),
      m_showProgress(showProgress),
      m_reportError(reportError),
      m_setDriverMode(setDriverMode),
      m_result(),
      m_downloadBaudrate(),
      m_oldBootloader(false),
      m_context(),
      m_lastResult(praxload::Result::Ok),
      m_saveRefusal(praxload::SaveFailure::None),
      m_phase(praxload::Phase::Idle),
      m_bytesAcknowledged(0),
      m_bytesTotal(0),
      m_cancel(0) {
  std::memcpy(m_downloadBaudrate, kInitialBaudrate, sizeof kInitialBaudrate);
}

CPraxDownload::CPraxDownload(const ContextCallbacks& callbacks)
    : CPraxDownload(nullptr, nullptr, nullptr, nullptr, nullptr) {
  // The struct is copied and may go out of scope afterwards. What its context pointer refers to is
  // not copied and has to outlive the callbacks' use.
  m_context = callbacks;
}

// Copies share the service file through the shared pointer: it is released
// when the last holder lets go. The cancel flag stays with each object.
CPraxDownload::CPraxDownload(const CPraxDownload& other)
    : m_serviceFile(other.m_serviceFile),
      m_sendData(other.m_sendData),
      m_receiveData(other.m_receiveData),
      m_showProgress(other.m_showProgress),
      m_reportError(other.m_reportError),
      m_setDriverMode(other.m_setDriverMode),
      m_result(),
      m_downloadBaudrate(),
      m_oldBootloader(other.m_oldBootloader),
      m_context(other.m_context),
      m_lastResult(other.m_lastResult),
      m_saveRefusal(other.m_saveRefusal),
      m_phase(praxload::Phase::Idle),
      m_bytesAcknowledged(other.m_bytesAcknowledged.load()),
      m_bytesTotal(other.m_bytesTotal.load()),
      m_cancel(0) {
  std::memcpy(m_result, other.m_result, sizeof m_result);
  std::memcpy(m_downloadBaudrate, other.m_downloadBaudrate, sizeof m_downloadBaudrate);
}

CPraxDownload& CPraxDownload::operator=(const CPraxDownload& other) {
  if (this == &other) return *this;
  m_serviceFile = other.m_serviceFile;
  m_sendData = other.m_sendData;
  m_receiveData = other.m_receiveData;
  m_showProgress = other.m_showProgress;
  m_reportError = other.m_reportError;
  m_setDriverMode = other.m_setDriverMode;
  std::memcpy(m_result, other.m_result, sizeof m_result);
  std::memcpy(m_downloadBaudrate, other.m_downloadBaudrate, sizeof m_downloadBaudrate);
  m_oldBootloader = other.m_oldBootloader;
  m_context = other.m_context;
  m_lastResult = other.m_lastResult;
  m_saveRefusal = other.m_saveRefusal;
  m_bytesAcknowledged = other.m_bytesAcknowledged.load();
  m_bytesTotal = other.m_bytesTotal.load();
  return *this;
}

CPraxDownload::~CPraxDownload() = default;

// While busy, the file belongs to the running operation: a save or an
// open would reopen it and move the transfer's read position.
bool CPraxDownload::OpenDownloadFile(const char* name, bool rawImage) {
  if (IsBusy()) return false;
  CloseDownloadFile();
  if (name == nullptr) return false;
  return NoThrow(false, [&] {
    auto file = std::make_shared<HeldServiceFile>(std::string(name), rawImage);
    m_serviceFile = file;
    file->valid = rawImage || file->IsValid();
    return file->valid.load();
  });
}

void CPraxDownload::CloseDownloadFile() {
  if (!IsBusy()) m_serviceFile.reset();
}

// IsValid() parses the header again, which moves the read position.
bool CPraxDownload::IsFileOpen() {
  if (m_serviceFile == nullptr) return false;
  HeldServiceFile* file = Held(m_serviceFile);
  if (file->running.load() > 0) return file->valid;
  file->valid = file->IsValid();
  return file->valid;
}

bool CPraxDownload::IsBusy() const {
  return Running() || (m_serviceFile != nullptr && Held(m_serviceFile)->running.load() > 0);
}

bool CPraxDownload::SaveDownloadFile(const char* name) {
  m_saveRefusal = praxload::SaveFailure::None;
  if (m_serviceFile == nullptr || name == nullptr) m_saveRefusal = praxload::SaveFailure::NoFile;
  if (IsBusy()) m_saveRefusal = praxload::SaveFailure::Busy;
  if (m_saveRefusal != praxload::SaveFailure::None) return false;
  return NoThrow(false, [&] { return m_serviceFile->Save(std::string(name)); });
}

// All text getters that go through here share one buffer: a returned pointer shows the new text
// after the next such call, so a host that needs two fields copies the first before asking for the
// second.
const char* CPraxDownload::HandOut(const std::string& value) {
  std::memset(m_result, 0, sizeof m_result);
  // At most the buffer size less one is copied over the zeroed buffer, so the text always ends in
  // a NUL and a longer value is cut short.
  std::memcpy(m_result, value.data(), std::min(value.size(), sizeof m_result - 1));
  return m_result;
}

// FieldOf returns a temporary, which HandOut copies before the statement ends. The getters below
// work the same way.
const char* CPraxDownload::GetDownloadCommand() { return HandOut(FieldOf(m_serviceFile, &CServiceFile::Command)); }
void CPraxDownload::SetDownloadCommand(const char* value) { SetField(m_serviceFile, &CServiceFile::SetCommand, value); }
const char* CPraxDownload::GetDeviceType() { return HandOut(FieldOf(m_serviceFile, &CServiceFile::DeviceType)); }
void CPraxDownload::SetDeviceType(const char* value) { SetField(m_serviceFile, &CServiceFile::SetDeviceType, value); }
const char* CPraxDownload::GetSWRevision() { return HandOut(FieldOf(m_serviceFile, &CServiceFile::SWRevision)); }
void CPraxDownload::SetSWRevision(const char* value) { SetField(m_serviceFile, &CServiceFile::SetSWRevision, value); }
const char* CPraxDownload::GetOrderNumber() { return HandOut(FieldOf(m_serviceFile, &CServiceFile::OrderNumber)); }
void CPraxDownload::SetOrderNumber(const char* value) { SetField(m_serviceFile, &CServiceFile::SetOrderNumber, value); }
const char* CPraxDownload::GetComment() { return HandOut(FieldOf(m_serviceFile, &CServiceFile::Comment)); }
void CPraxDownload::SetComment(const char* value) { SetField(m_serviceFile, &CServiceFile::SetComment, value); }
const char* CPraxDownload::GetSpecials() { return HandOut(FieldOf(m_serviceFile, &CServiceFile::Specials)); }
void CPraxDownload::SetSpecials(const char* value) { SetField(m_serviceFile, &CServiceFile::SetSpecials, value); }
const char* CPraxDownload::GetAddressRange() { return HandOut(FieldOf(m_serviceFile, &CServiceFile::AddressRange)); }
void CPraxDownload::SetAddressRange(const char* value) { SetField(m_serviceFile, &CServiceFile::SetAddressRange, value); }

// Later getters don't overwrite this text, but it lasts no longer than the service file: closing
// or reopening may release it.
const char* CPraxDownload::GetFilename() {
  // The name text lives in the service file itself, not in the result buffer.
  return m_serviceFile != nullptr ? m_serviceFile->FilenameText() : "";
}

void CPraxDownload::SetFilename(const char* name) { SetField(m_serviceFile, &CServiceFile::SetFilename, name); }

const char* CPraxDownload::GetPrefix() { return HandOut(FieldOf(m_serviceFile, &CServiceFile::Prefix)); }

const char* CPraxDownload::GetBootModePara() const { return m_oldBootloader ? kOldBootModePara : kBootModePara; }

bool CPraxDownload::GetOldBootloaderMode() const { return m_oldBootloader; }

// The probe only ever sets this to true, and no operation sets it back. It stays for later
// operations until the host or an assignment changes it.
void CPraxDownload::SetOldBootloaderMode(bool oldBootloader) { m_oldBootloader = oldBootloader; }

void CPraxDownload::SetDownloadBaudrate(const char* baudrate) {
  if (baudrate == nullptr) return;
  size_t length = std::strlen(baudrate);
  // A text that leaves no room for its NUL is ignored whole, not cut, and the earlier baudrate
  // stays in force.
  if (length >= sizeof m_downloadBaudrate) return;
  std::memcpy(m_downloadBaudrate, baudrate, length + 1);
}

// Written by Run alone, so SwitchToDownloadMode() and EraseFlash() called on their own don't
// change it.
praxload::Result CPraxDownload::LastResult() const { return m_lastResult; }

praxload::Phase CPraxDownload::CurrentPhase() const { return m_phase; }

// Counts a packet once, at its ACK, while the progress percentage also counts repeated sends.
uint64_t CPraxDownload::BytesAcknowledged() const { return m_bytesAcknowledged; }

// Stays 0 until the transfer phase begins, and also when the data area has no final segment.
uint64_t CPraxDownload::BytesTotal() const { return m_bytesTotal; }

const char* CPraxDownload::GetDownloadBaudrate() const { return m_downloadBaudrate; }

void CPraxDownload::Cancel() { CancelBecause(praxload::Result::Cancelled); }

void CPraxDownload::CancelBecause(praxload::Result reason) {
  if (reason == praxload::Result::Ok) reason = praxload::Result::Cancelled;
  int32_t none = 0;
  m_cancel.compare_exchange_strong(none, static_cast<int32_t>(reason), std::memory_order_relaxed);
}

praxload::SaveFailure CPraxDownload::LastSaveFailure() const {
  // A refused save never reached the file, whose own record would still describe an earlier one.
  if (m_saveRefusal != praxload::SaveFailure::None) return m_saveRefusal;
  if (m_serviceFile == nullptr) return praxload::SaveFailure::NoFile;
  return m_serviceFile->LastSaveFailure();
}

int CPraxDownload::LastSaveErrorNumber() const {
  if (m_saveRefusal != praxload::SaveFailure::None || m_serviceFile == nullptr) return 0;
  return m_serviceFile->LastSaveErrorNumber();
}

namespace {

// The outcome of a step that threw, by the phase it threw in.
praxload::Result FailureIn(praxload::Phase phase) {
  // Download moves the phase on as it goes, so a receive callback that throws during the transfer
  // gives NoAnswer, and one that throws during the erase gives EraseFailed.
  switch (phase) {
    case praxload::Phase::Probe: return praxload::Result::BootloaderNotHeard;
    case praxload::Phase::Erase: return praxload::Result::EraseFailed;
    case praxload::Phase::Transfer: return praxload::Result::NoAnswer;
    case praxload::Phase::Idle:
    case praxload::Phase::Handshake: break;
  }
  return praxload::Result::HandshakeFailed;
}

}  // namespace

bool CPraxDownload::Run(praxload::Phase phase, praxload::Result (CPraxDownload::*operation)()) {
  // Started from a callback of the running one (or of one that shares the
  // file): it would clear that one's cancel and rewind its file.
  if (IsBusy()) return false;
  FileInUse use(m_serviceFile);
  m_cancel.store(0, std::memory_order_relaxed);
  m_phase = phase;
  // The edge where a host's exception stops: nothing throws past here.
  try {
    m_lastResult = (this->*operation)();
  } catch (...) {
    m_lastResult = FailureIn(m_phase);
  }
  // A cancel with a reason of its own (a failed line) ends with it.
  const int32_t reason = m_cancel.load(std::memory_order_relaxed);
  if (m_lastResult == praxload::Result::Cancelled && reason != 0) m_lastResult = static_cast<praxload::Result>(reason);
  m_cancel.store(0, std::memory_order_relaxed);
  m_phase = praxload::Phase::Idle;
  return m_lastResult == praxload::Result::Ok;
}

bool CPraxDownload::CancelPending() const { return m_cancel.load(std::memory_order_relaxed) != 0; }

bool CPraxDownload::HostSend(const uint8_t* data, uint32_t count) {
  // In all the Host functions false means cancelled and the callback not called; callers turn it
  // into Result::Cancelled.
  if (CancelPending()) return false;
  // The result is not looked at: a failed send shows as a missing answer.
  Call(m_context.sendData, m_sendData, m_context.context, data, count);
  return true;
}

bool CPraxDownload::HostReceive(uint8_t* buffer, uint32_t maxCount, uint8_t endChar, int32_t& count) {
  if (CancelPending()) return false;
  // Written only when the call goes through. A cancel that arrives during the receive is seen at
  // the next Host call, so an answer already received still counts.
  count = Call(m_context.receiveData, m_receiveData, m_context.context, buffer, maxCount, endChar);
  return true;
}

bool CPraxDownload::HostShowProgress(const char* text, double progress) {
  if (CancelPending()) return false;
  Call(m_context.showProgress, m_showProgress, m_context.context, text, progress);
  return true;
}

bool CPraxDownload::HostReportError(int32_t code) {
  if (CancelPending()) return false;
  Call(m_context.reportError, m_reportError, m_context.context, code);
  return true;
}

bool CPraxDownload::HostSetDriverMode(TyDriverMode mode) {
  if (CancelPending()) return false;
  Call(m_context.setDriverMode, m_setDriverMode, m_context.context, mode);
  return true;
}

// In slices, so that a cancel is seen soon also with a host's clock, whose
// sleep the library cannot interrupt.
bool CPraxDownload::HostPause(uint32_t milliseconds) {
  // A pause of 250 ms sleeps 100, 100 and 50. The last slice is cut to what remains, which keeps
  // the unsigned subtraction from wrapping.
  while (milliseconds > 0) {
    if (CancelPending()) return false;
    uint32_t slice = std::min(milliseconds, kPauseSliceMs);
    praxload::detail::Sleep(slice);
    milliseconds -= slice;
  }
  // Catches a cancel that came during the last slice, and covers a pause of zero.
  return !CancelPending();
}
