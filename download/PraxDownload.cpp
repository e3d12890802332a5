// The downloader object: callbacks, copying, file management, accessors.
#include "praxload/PraxDownload.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "download/Line.h"
#include "praxload/ServiceFile.h"

using praxload::detail::NoThrow;

namespace {

const char kInitialBaudrate[] = "57600";
const char kBootModePara[] = "9600,8,N,1";
const char kOldBootModePara[] = "9600,7,E,1";

using FieldGetter = std::string (CServiceFile::*)() const;
using FieldSetter = void (CServiceFile::*)(const std::string&);

// A field's value; empty without a held service file.
std::string FieldOf(const std::shared_ptr<CServiceFile>& file, FieldGetter getter) {
  if (file == nullptr) return std::string();
  return NoThrow(std::string(), [&] { return ((*file).*getter)(); });
}

// Without a held service file a setter does nothing; a null text is the
// empty one.
void SetField(const std::shared_ptr<CServiceFile>& file, FieldSetter setter, const char* value) {
  if (file == nullptr) return;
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
      m_oldBootloader(false) {
  std::memcpy(m_downloadBaudrate, kInitialBaudrate, sizeof kInitialBaudrate);
}

// Copies share the service file through the shared pointer: it is released
// when the last holder lets go.
CPraxDownload::CPraxDownload(const CPraxDownload& other) = default;
CPraxDownload& CPraxDownload::operator=(const CPraxDownload& other) = default;
CPraxDownload::~CPraxDownload() = default;

bool CPraxDownload::OpenDownloadFile(const char* name, bool rawImage) {
  CloseDownloadFile();
  if (name == nullptr) return false;
  return NoThrow(false, [&] {
    m_serviceFile = std::make_shared<CServiceFile>(std::string(name), rawImage);
    return rawImage || m_serviceFile->IsValid();
  });
}

void CPraxDownload::CloseDownloadFile() { m_serviceFile.reset(); }

bool CPraxDownload::IsFileOpen() { return m_serviceFile != nullptr && m_serviceFile->IsValid(); }

bool CPraxDownload::SaveDownloadFile(const char* name) {
  if (m_serviceFile == nullptr || name == nullptr) return false;
  return NoThrow(false, [&] { return m_serviceFile->Save(std::string(name)); });
}

const char* CPraxDownload::HandOut(const std::string& value) {
  std::memset(m_result, 0, sizeof m_result);
  std::memcpy(m_result, value.data(), std::min(value.size(), sizeof m_result - 1));
  return m_result;
}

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

const char* CPraxDownload::GetFilename() {
  // The name text lives in the service file itself, not in the result buffer.
  return m_serviceFile != nullptr ? m_serviceFile->FilenameText() : "";
}

void CPraxDownload::SetFilename(const char* name) { SetField(m_serviceFile, &CServiceFile::SetFilename, name); }

const char* CPraxDownload::GetPrefix() { return HandOut(FieldOf(m_serviceFile, &CServiceFile::Prefix)); }

const char* CPraxDownload::GetBootModePara() const { return m_oldBootloader ? kOldBootModePara : kBootModePara; }

bool CPraxDownload::GetOldBootloaderMode() const { return m_oldBootloader; }

void CPraxDownload::SetOldBootloaderMode(bool oldBootloader) { m_oldBootloader = oldBootloader; }

void CPraxDownload::SetDownloadBaudrate(const char* baudrate) {
  if (baudrate == nullptr) return;
  size_t length = std::strlen(baudrate);
  if (length >= sizeof m_downloadBaudrate) return;
  std::memcpy(m_downloadBaudrate, baudrate, length + 1);
}

// Stubs until results and cancel are built.
praxload::Result CPraxDownload::LastResult() const { return praxload::Result::Ok; }
void CPraxDownload::Cancel() {}
praxload::SaveFailure CPraxDownload::LastSaveFailure() const { return praxload::SaveFailure::None; }
int CPraxDownload::LastSaveErrorNumber() const { return 0; }
