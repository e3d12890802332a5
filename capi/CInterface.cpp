// The C interface: a downloader whose callbacks carry the host's context,
// and results as codes. No exception leaves these functions.
#include "praxload/praxload_c.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "format/ServiceFileFormat.h"
#include "praxload/PraxDownload.h"
#include "praxload/Result.h"
#include "praxload/ServiceFile.h"
#include "praxload/Version.h"

namespace {

constexpr int32_t kSaveFailureBase = 40;

// Every C code is the C++ value it stands for, so that the header's numbers
// cannot drift from the library's: a change on one side fails the build.
template <typename CEnum, typename CppEnum>
constexpr bool Same(CEnum c, CppEnum cpp) {
  return static_cast<int32_t>(c) == static_cast<int32_t>(cpp);
}
#define PRAXLOAD_SAME(c, cpp) static_assert(Same(c, cpp), #c " is " #cpp)
#define PRAXLOAD_SAVE_SAME(c, failure) \
  static_assert(Same(c, kSaveFailureBase + static_cast<int32_t>(praxload::SaveFailure::failure)), #c " is 40 + " #failure)

PRAXLOAD_SAME(PRAXLOAD_OK, praxload::Result::Ok);
PRAXLOAD_SAME(PRAXLOAD_BOOTLOADER_NOT_HEARD, praxload::Result::BootloaderNotHeard);
PRAXLOAD_SAME(PRAXLOAD_HANDSHAKE_FAILED, praxload::Result::HandshakeFailed);
PRAXLOAD_SAME(PRAXLOAD_ERASE_FAILED, praxload::Result::EraseFailed);
PRAXLOAD_SAME(PRAXLOAD_SEGMENT_TOO_LONG, praxload::Result::SegmentTooLong);
PRAXLOAD_SAME(PRAXLOAD_PACKET_REFUSED, praxload::Result::PacketRefused);
PRAXLOAD_SAME(PRAXLOAD_BAD_ANSWER, praxload::Result::BadAnswer);
PRAXLOAD_SAME(PRAXLOAD_NO_ANSWER, praxload::Result::NoAnswer);
PRAXLOAD_SAME(PRAXLOAD_DATA_INCOMPLETE, praxload::Result::DataIncomplete);
PRAXLOAD_SAME(PRAXLOAD_CANCELLED, praxload::Result::Cancelled);
PRAXLOAD_SAME(PRAXLOAD_NO_FILE, praxload::Result::NoFile);
PRAXLOAD_SAME(PRAXLOAD_DATA_NEEDS_8_BITS, praxload::Result::DataNeeds8Bits);
PRAXLOAD_SAME(PRAXLOAD_PORT_FAILED, praxload::Result::PortFailed);

PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_TEMP_FOLDER_UNUSABLE, TempFolderUnusable);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_BUSY, Busy);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_TEMP_COPY_FAILED, TempCopyFailed);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_SOURCE_CHANGED, SourceChanged);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_UNSAFE_TARGET_LINK, UnsafeTargetLink);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_TARGET_FOLDER_UNUSABLE, TargetFolderUnusable);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_WRITE_FAILED, WriteFailed);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_DISK_FULL, DiskFull);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_REPLACE_FAILED, ReplaceFailed);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_FIELD_NOT_SAVABLE, FieldNotSavable);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_HEADER_TOO_LONG, HeaderTooLong);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_TARGET_IS_TEMP_FILE, TargetIsTempFile);
// The last failure with a code of its own; SaveFailure::NoFile is PRAXLOAD_NO_FILE.
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_TARGET_IS_TEMP_FILE + 1, NoFile);
PRAXLOAD_SAVE_SAME(PRAXLOAD_SAVE_NOT_A_SERVICE_FILE, NotAServiceFile);

PRAXLOAD_SAME(PRAXLOAD_PHASE_IDLE, praxload::Phase::Idle);
PRAXLOAD_SAME(PRAXLOAD_PHASE_PROBE, praxload::Phase::Probe);
PRAXLOAD_SAME(PRAXLOAD_PHASE_HANDSHAKE, praxload::Phase::Handshake);
PRAXLOAD_SAME(PRAXLOAD_PHASE_ERASE, praxload::Phase::Erase);
PRAXLOAD_SAME(PRAXLOAD_PHASE_TRANSFER, praxload::Phase::Transfer);

PRAXLOAD_SAME(PRAXLOAD_MODE_BOOT, DriverModeBoot);
PRAXLOAD_SAME(PRAXLOAD_MODE_DOWNLOAD, DriverModeDownload);

#undef PRAXLOAD_SAME
#undef PRAXLOAD_SAVE_SAME

praxload_result FromResult(praxload::Result result) { return static_cast<praxload_result>(result); }

// A C host may pass any int as an enumeration, which C++ may not load as
// the enum type: a code is read through its integer before anything
// compares it.
template <typename Enum>
int32_t CodeOf(const Enum& value) {
  static_assert(sizeof(Enum) == sizeof(int32_t), "a C enumeration is as wide as an int32_t");
  int32_t code;
  std::memcpy(&code, &value, sizeof code);
  return code;
}

// What the downloader's and the file's calls share: one meaning of each
// result, one way to each field.

// After opening: a file that could not be opened at all, a header that is
// not valid, or success.
praxload_result OpenResult(const CServiceFile* file, bool valid) {
  if (file == nullptr) return PRAXLOAD_OUT_OF_MEMORY;
  if (file->DataAreaLength() < 0) return PRAXLOAD_CANNOT_OPEN;
  return valid ? PRAXLOAD_OK : PRAXLOAD_NOT_A_SERVICE_FILE;
}

praxload_result SaveResult(bool saved, praxload::SaveFailure failure) {
  if (saved) return PRAXLOAD_OK;
  if (failure == praxload::SaveFailure::NoFile) return PRAXLOAD_NO_FILE;
  // A failed save always names its reason; should one not, it failed writing.
  if (failure == praxload::SaveFailure::None) return PRAXLOAD_SAVE_WRITE_FAILED;
  return static_cast<praxload_result>(kSaveFailureBase + static_cast<int32_t>(failure));
}

// The fields by their C number. Getter and setter come from one row, so
// reading and setting cannot disagree about a number.
struct FieldAccess {
  praxload_field field;
  std::string (CServiceFile::*get)() const;
  void (CServiceFile::*set)(const std::string&);  // null: read-only
};
constexpr FieldAccess kFields[] = {
    {PRAXLOAD_FIELD_FILENAME, &CServiceFile::Filename, &CServiceFile::SetFilename},
    {PRAXLOAD_FIELD_COMMENT, &CServiceFile::Comment, &CServiceFile::SetComment},
    {PRAXLOAD_FIELD_COMMAND, &CServiceFile::Command, &CServiceFile::SetCommand},
    {PRAXLOAD_FIELD_ADDRESS_RANGE, &CServiceFile::AddressRange, &CServiceFile::SetAddressRange},
    {PRAXLOAD_FIELD_ORDER_NUMBER, &CServiceFile::OrderNumber, &CServiceFile::SetOrderNumber},
    {PRAXLOAD_FIELD_SW_REVISION, &CServiceFile::SWRevision, &CServiceFile::SetSWRevision},
    {PRAXLOAD_FIELD_DEVICE_TYPE, &CServiceFile::DeviceType, &CServiceFile::SetDeviceType},
    {PRAXLOAD_FIELD_SPECIALS, &CServiceFile::Specials, &CServiceFile::SetSpecials},
    {PRAXLOAD_FIELD_PREFIX, &CServiceFile::Prefix, nullptr},  // follows from Specials
};
constexpr int32_t kFieldTotal = static_cast<int32_t>(sizeof kFields / sizeof kFields[0]);

constexpr bool FieldsInOrder() {
  for (int32_t i = 0; i < kFieldTotal; ++i) {
    if (static_cast<int32_t>(kFields[i].field) != i) return false;
  }
  return true;
}

static_assert(FieldsInOrder(), "kFields is indexed by praxload_field");
// Comment to Specials are numbered in the order the file holds them.
static_assert(PRAXLOAD_FIELD_SPECIALS - PRAXLOAD_FIELD_COMMENT + 1 == praxload::format::kFieldCount,
              "one C field per header field");

// The row of a field, or null for a number that names none.
const FieldAccess* FieldFor(int32_t field) { return field >= 0 && field < kFieldTotal ? &kFields[field] : nullptr; }

// Straight from the service file: the downloader's result buffer would
// cut a value at 999 bytes and at its first NUL. No file or an unknown
// field gives the empty text.
size_t CopyField(const CServiceFile* file, int32_t field, char* buffer, size_t size) {
  std::string value;
  const FieldAccess* access = FieldFor(field);
  if (file != nullptr && access != nullptr) {
    try {
      value = (file->*access->get)();
    } catch (...) {
      value.clear();
    }
  }
  if (buffer != nullptr && size > 0) {
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
  }
  return value.size();
}

praxload_result SetField(CServiceFile* file, int32_t field, const char* value) {
  const FieldAccess* access = FieldFor(field);
  if (value == nullptr || access == nullptr || access->set == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  if (file == nullptr) return PRAXLOAD_NO_FILE;
  try {
    (file->*access->set)(value);
  } catch (...) {
    return PRAXLOAD_OUT_OF_MEMORY;
  }
  return PRAXLOAD_OK;
}

// praxload_phase is praxload::Phase value for value.
constexpr bool SamePhase(praxload_phase c, praxload::Phase cpp) {
  return static_cast<int32_t>(c) == static_cast<int32_t>(cpp);
}
static_assert(SamePhase(PRAXLOAD_PHASE_IDLE, praxload::Phase::Idle), "phase Idle differs");
static_assert(SamePhase(PRAXLOAD_PHASE_PROBE, praxload::Phase::Probe), "phase Probe differs");
static_assert(SamePhase(PRAXLOAD_PHASE_HANDSHAKE, praxload::Phase::Handshake), "phase Handshake differs");
static_assert(SamePhase(PRAXLOAD_PHASE_ERASE, praxload::Phase::Erase), "phase Erase differs");
static_assert(SamePhase(PRAXLOAD_PHASE_TRANSFER, praxload::Phase::Transfer), "phase Transfer differs");

}  // namespace

// The handle is the downloader itself, driven through the callbacks that
// carry a context: a callback can only reach the host that made it.
struct praxload_downloader final : public CPraxDownload {
  explicit praxload_downloader(const praxload_host& h) : CPraxDownload(Callbacks(this)), host(h) {}
  praxload_downloader(const praxload_downloader&) = delete;
  praxload_downloader& operator=(const praxload_downloader&) = delete;

  using CPraxDownload::HeldFile;

  static ContextCallbacks Callbacks(praxload_downloader* self) {
    return ContextCallbacks{self, &SendData, &ReceiveData, &ShowProgress, &ReportError, &SetDriverMode};
  }
  static praxload_downloader& Self(void* context) { return *static_cast<praxload_downloader*>(context); }

  static bool SendData(void* context, const uint8_t* data, uint32_t count) {
    praxload_host& h = Self(context).host;
    return h.send(h.context, data, count);
  }
  static int32_t ReceiveData(void* context, uint8_t* buffer, uint32_t maxCount, uint8_t endChar) {
    praxload_host& h = Self(context).host;
    return h.receive(h.context, buffer, maxCount, endChar);
  }
  static void ShowProgress(void* context, const char* text, double progress) {
    praxload_host& h = Self(context).host;
    h.show_progress(h.context, text, progress);
  }
  static void ReportError(void* context, int32_t code) {
    praxload_host& h = Self(context).host;
    h.report_error(h.context, code);
  }
  static void SetDriverMode(void* context, TyDriverMode mode) {
    praxload_host& h = Self(context).host;
    h.set_driver_mode(h.context, static_cast<int>(mode));
  }

  praxload_host host;
};

// A service file of its own; file is never null in a handle handed out.
struct praxload_file {
  std::unique_ptr<CServiceFile> file;
};

namespace {

// Inside a probe or download of this downloader (or of one that shares its
// file), that is in one of its callbacks: the file and the operation are
// the running one's.
bool Running(const praxload_downloader& downloader) { return downloader.IsBusy(); }

}  // namespace

extern "C" {

praxload_downloader* praxload_downloader_new(const praxload_host* host) {
  if (host == nullptr || host->send == nullptr || host->receive == nullptr || host->show_progress == nullptr ||
      host->report_error == nullptr || host->set_driver_mode == nullptr) {
    return nullptr;
  }
  return new (std::nothrow) praxload_downloader(*host);
}

void praxload_downloader_free(praxload_downloader* downloader) { delete downloader; }

praxload_result praxload_open(praxload_downloader* downloader, const char* path, bool raw_image) {
  if (downloader == nullptr || path == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  if (Running(*downloader)) return PRAXLOAD_BUSY;
  bool valid = downloader->OpenDownloadFile(path, raw_image);
  return OpenResult(downloader->HeldFile(), valid);
}

void praxload_close(praxload_downloader* downloader) {
  if (downloader != nullptr) downloader->CloseDownloadFile();
}

praxload_result praxload_save(praxload_downloader* downloader, const char* path) {
  if (downloader == nullptr || path == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  // The downloader itself refuses while it runs or holds no file, and so
  // forgets the error number of an earlier failed save.
  bool running = Running(*downloader);
  bool saved = downloader->SaveDownloadFile(path);
  return running ? PRAXLOAD_BUSY : SaveResult(saved, downloader->LastSaveFailure());
}

int praxload_save_error_number(const praxload_downloader* downloader) {
  return downloader != nullptr ? downloader->LastSaveErrorNumber() : 0;
}

size_t praxload_get_field(praxload_downloader* downloader, praxload_field field, char* buffer, size_t size) {
  return CopyField(downloader != nullptr ? downloader->HeldFile() : nullptr, CodeOf(field), buffer, size);
}

praxload_result praxload_set_field(praxload_downloader* downloader, praxload_field field, const char* value) {
  if (downloader == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  return SetField(downloader->HeldFile(), CodeOf(field), value);
}

praxload_result praxload_file_open(const char* path, bool raw_image, praxload_file** file) {
  if (file == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  *file = nullptr;
  if (path == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  praxload_file* opened = new (std::nothrow) praxload_file;
  if (opened == nullptr) return PRAXLOAD_OUT_OF_MEMORY;
  bool valid = false;
  try {
    opened->file.reset(new CServiceFile(path, raw_image));
    valid = raw_image || opened->file->IsValid();
  } catch (...) {
    opened->file.reset();
  }
  praxload_result result = OpenResult(opened->file.get(), valid);
  if (result == PRAXLOAD_OK || result == PRAXLOAD_NOT_A_SERVICE_FILE) {
    *file = opened;
  } else {
    delete opened;
  }
  return result;
}

void praxload_file_close(praxload_file* file) { delete file; }

size_t praxload_file_get_field(const praxload_file* file, praxload_field field, char* buffer, size_t size) {
  return CopyField(file != nullptr ? file->file.get() : nullptr, CodeOf(field), buffer, size);
}

praxload_result praxload_file_set_field(praxload_file* file, praxload_field field, const char* value) {
  if (file == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  return SetField(file->file.get(), CodeOf(field), value);
}

praxload_result praxload_file_save(praxload_file* file, const char* path) {
  if (file == nullptr || path == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  bool saved = false;
  try {
    saved = file->file->Save(path);
  } catch (...) {
    saved = false;
  }
  return SaveResult(saved, file->file->LastSaveFailure());
}

int praxload_file_save_error_number(const praxload_file* file) {
  return file != nullptr ? file->file->LastSaveErrorNumber() : 0;
}

uint64_t praxload_file_data_length(const praxload_file* file) {
  int64_t length = file != nullptr ? file->file->DataAreaLength() : 0;
  return length > 0 ? static_cast<uint64_t>(length) : 0;
}

bool praxload_file_seven_bit_clean(praxload_file* file) {
  if (file == nullptr) return false;
  try {
    return file->file->IsSevenBitClean();
  } catch (...) {
    return false;
  }
}

praxload_result praxload_set_download_baudrate(praxload_downloader* downloader, const char* rate) {
  if (downloader == nullptr || rate == nullptr || std::strlen(rate) > PRAXLOAD_BAUDRATE_MAX_LENGTH) {
    return PRAXLOAD_INVALID_ARGUMENT;
  }
  downloader->SetDownloadBaudrate(rate);
  return PRAXLOAD_OK;
}

const char* praxload_boot_mode_parameters(const praxload_downloader* downloader) {
  return downloader != nullptr ? downloader->GetBootModePara() : "";
}

bool praxload_old_bootloader(const praxload_downloader* downloader) {
  return downloader != nullptr && downloader->GetOldBootloaderMode();
}

void praxload_set_old_bootloader(praxload_downloader* downloader, bool old_bootloader) {
  if (downloader != nullptr) downloader->SetOldBootloaderMode(old_bootloader);
}

praxload_result praxload_probe(praxload_downloader* downloader) {
  if (downloader == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  if (Running(*downloader)) return PRAXLOAD_BUSY;
  downloader->IsInBootMode();
  return FromResult(downloader->LastResult());
}

praxload_result praxload_download(praxload_downloader* downloader) {
  if (downloader == nullptr) return PRAXLOAD_INVALID_ARGUMENT;
  if (Running(*downloader)) return PRAXLOAD_BUSY;
  downloader->ExecuteDownload();
  return FromResult(downloader->LastResult());
}

void praxload_cancel(praxload_downloader* downloader) {
  if (downloader != nullptr) downloader->Cancel();
}

void praxload_cancel_because(praxload_downloader* downloader, praxload_result reason) {
  if (downloader == nullptr) return;
  const int32_t code = CodeOf(reason);
  const bool operationResult = (code > static_cast<int32_t>(praxload::Result::Ok) &&
                                code <= static_cast<int32_t>(praxload::Result::DataNeeds8Bits)) ||
                               code == static_cast<int32_t>(praxload::Result::PortFailed);
  downloader->CancelBecause(operationResult ? static_cast<praxload::Result>(code) : praxload::Result::Cancelled);
}

bool praxload_cancel_pending(const praxload_downloader* downloader) {
  return downloader != nullptr && downloader->CancelPending();
}

praxload_phase praxload_current_phase(const praxload_downloader* downloader) {
  if (downloader == nullptr) return PRAXLOAD_PHASE_IDLE;
  return static_cast<praxload_phase>(downloader->CurrentPhase());
}

uint64_t praxload_bytes_acknowledged(const praxload_downloader* downloader) {
  return downloader != nullptr ? downloader->BytesAcknowledged() : 0;
}

uint64_t praxload_bytes_total(const praxload_downloader* downloader) {
  return downloader != nullptr ? downloader->BytesTotal() : 0;
}

const char* praxload_download_baudrate(const praxload_downloader* downloader) {
  return downloader != nullptr ? downloader->GetDownloadBaudrate() : "";
}

const char* praxload_result_text(praxload_result result) {
  int32_t code = CodeOf(result);
  switch (code) {
    case PRAXLOAD_INVALID_ARGUMENT: return "invalid argument";
    case PRAXLOAD_CANNOT_OPEN: return "cannot open the file";
    case PRAXLOAD_NOT_A_SERVICE_FILE: return "not a service file";
    case PRAXLOAD_OUT_OF_MEMORY: return "out of memory";
    case PRAXLOAD_BUSY: return "busy: a probe or download of this downloader runs";
    case PRAXLOAD_PORT_CANNOT_OPEN: return "cannot open the port";
    case PRAXLOAD_PORT_BUSY: return "port busy: another host holds it";
    case PRAXLOAD_PORT_FAILED: return praxload::ResultText(praxload::Result::PortFailed);
    default: break;
  }
  if (code >= static_cast<int32_t>(praxload::Result::Ok) &&
      code <= static_cast<int32_t>(praxload::Result::DataNeeds8Bits)) {
    return praxload::ResultText(static_cast<praxload::Result>(code));
  }
  if ((code > kSaveFailureBase && code <= static_cast<int32_t>(PRAXLOAD_SAVE_TARGET_IS_TEMP_FILE)) ||
      code == PRAXLOAD_SAVE_NOT_A_SERVICE_FILE) {
    return praxload::SaveFailureText(static_cast<praxload::SaveFailure>(code - kSaveFailureBase));
  }
  return "unknown result";
}

const char* praxload_version(void) { return PRAXLOAD_VERSION_STRING; }

}  // extern "C"
