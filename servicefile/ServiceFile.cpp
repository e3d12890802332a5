// CServiceFile's reader and fields: opening, the header, the data area's
// bytes, the getters and setters. Save and its steps are in Save.cpp.
#include "praxload/ServiceFile.h"

#include <cstdint>
#include <memory>
#include <string>

#include "format/ServiceFileFormat.h"
#include "platform/FileSystem.h"
#include "servicefile/SharedReader.h"

namespace fs = praxload::platform;

namespace {

using praxload::format::CutFields;
using praxload::format::kEscape;
using praxload::format::kFieldCount;
using praxload::format::kMaxHeaderLength;
using praxload::format::kTerminator;

constexpr size_t kAddressWidth = 8;

// Puts zeros in front up to eight characters, so 1A0 becomes 000001A0. A longer value is kept
// whole, and an empty one becomes eight zeros.
std::string PadLeft(std::string value) {
  if (value.size() < kAddressWidth) value.insert(0, kAddressWidth - value.size(), '0');
  return value;
}

}  // namespace

using praxload::detail::SharedReader;

CServiceFile::CServiceFile(const std::string& fileName, bool rawImage) { Open(fileName, rawImage); }

// A copy holds the same SharedReader, so a read or seek through one object moves the position of
// the other. The header fields belong to each object.
CServiceFile::CServiceFile(const CServiceFile& other) = default;

CServiceFile& CServiceFile::operator=(const CServiceFile& other) = default;

CServiceFile::~CServiceFile() = default;

// With a stream still held, this only lets go of it and returns false, with the new name already
// stored. Save therefore resets its stream before it calls Open.
bool CServiceFile::Open(const std::string& fileName, bool rawImage) {
  try {
    m_filename = fileName;
    if (m_stream) {
      m_stream.reset();
      return false;
    }
    fs::FileHandle file = fs::OpenForReading(fileName);
    if (file == fs::kInvalidFile) return false;
    // Until the reader exists nothing owns the handle, so a failed allocation must close it here.
    try {
      m_stream = std::make_shared<SharedReader>(file, fileName);
    } catch (...) {
      fs::Close(file);
      return false;
    }
    // Cleared only once the file is open: a failed open leaves the old fields in place.
    for (std::string* field : {&m_comment, &m_command, &m_addressRange, &m_orderNumber, &m_swRevision, &m_deviceType,
                               &m_specials}) {
      field->clear();
    }
    m_rawImage = rawImage;
    if (rawImage) {
      // The whole file is the data area; ReadHeader stamps a service file.
      StampSource();
      m_headerLength = 0;
      // PraxFileSize gives 0 for a raw image; DataAreaLength has its size.
      m_dataSize = 0;
      return true;
    }
    return ReadHeader();
  } catch (...) {
    return false;
  }
}

// For a service file the header is read again on each call, which moves the read position and
// writes the fields from the file over values that setters stored.
bool CServiceFile::IsValid() {
  if (!m_stream) return false;
  if (m_rawImage) return true;
  return ReadHeader();
}

bool CServiceFile::ReadHeader() {
  m_headerLength = 0;
  m_headerRead = false;
  SharedReader* reader = m_stream.get();
  if (reader == nullptr) return false;
  StampSource();
  int64_t fileLength = m_sourceLength;
  reader->Seek(0);
  char bytes[kMaxHeaderLength];
  size_t got = reader->Read(reinterpret_cast<uint8_t*>(bytes), sizeof bytes);
  praxload::format::HeaderScan scan = praxload::format::ScanHeader(bytes, got, fileLength);
  size_t length = scan.length;
  m_headerLength = static_cast<int32_t>(length);
  if (!praxload::format::HeaderComplete(scan.status)) return false;
  reader->Seek(static_cast<int64_t>(length), true);
  if (scan.status == praxload::format::HeaderStatus::DataTooLarge) return false;
  int64_t dataSize = fileLength - static_cast<int64_t>(length);
  m_dataSize = dataSize < 0 ? 0 : static_cast<int32_t>(dataSize);
  try {
    std::string* const fields[kFieldCount] = {&m_comment,    &m_command,    &m_addressRange, &m_orderNumber,
                                              &m_swRevision, &m_deviceType, &m_specials};
    CutFields(std::string(bytes, length), fields);
  } catch (...) {
    return false;
  }
  m_headerRead = true;
  if (m_command.empty()) return false;
  SpecialsUpdate();
  return true;
}

// Drops the buffer and clears an earlier end or error, so Save copies the file's present bytes and
// Fill sees only failures of its own reads.
void CServiceFile::SeekToData() {
  if (m_stream) m_stream->Seek(m_headerLength);
}

// Returns 0 without a stream, at the end and after a failure, just as for a zero byte in the data.
// The count from ReadDataBytes tells them apart.
uint8_t CServiceFile::ReadByte() {
  SharedReader* reader = m_stream.get();
  return reader != nullptr ? reader->Next() : 0;
}

size_t CServiceFile::ReadDataBytes(uint8_t* dest, size_t count) {
  return m_stream ? m_stream->Read(dest, count) : 0;
}

size_t CServiceFile::SkipDataBytes(size_t count) { return m_stream ? m_stream->Skip(count) : 0; }

// Asks for the file's length now, while PraxFileSize keeps the value from the last header read.
// Only a missing stream gives -1; a failed query gives 0.
int64_t CServiceFile::DataAreaLength() const {
  if (!m_stream) return -1;
  int64_t length = m_stream->Length() - m_headerLength;
  return length < 0 ? 0 : length;
}

bool CServiceFile::IsSevenBitClean() {
  if (!m_stream) return false;
  SeekToData();
  praxload::format::EightBitScan scan = praxload::format::FindEightBitByte(*m_stream);
  return !scan.found && !m_stream->Failed();
}

int32_t CServiceFile::PraxFileSize() const { return m_dataSize; }

std::string CServiceFile::Filename() const { return m_filename; }
// The pointer holds only until Open, SetFilename or an assignment changes the name, or the object
// goes away.
const char* CServiceFile::FilenameText() const { return m_filename.c_str(); }
std::string CServiceFile::Prefix() const { return m_prefix; }
// The members keep the escaped form of the file, which Save joins as it stands.
std::string CServiceFile::Comment() const { return TokenRemoveEscape(m_comment); }
std::string CServiceFile::Command() const { return TokenRemoveEscape(m_command); }
std::string CServiceFile::AddressRange() const { return m_addressRange; }
std::string CServiceFile::OrderNumber() const { return TokenRemoveEscape(m_orderNumber); }
std::string CServiceFile::SWRevision() const { return TokenRemoveEscape(m_swRevision); }
std::string CServiceFile::DeviceType() const { return TokenRemoveEscape(m_deviceType); }
std::string CServiceFile::Specials() const { return TokenRemoveEscape(m_specials); }

bool CServiceFile::IsServiceFile(const std::string& fileName) {
  if (fileName.size() < 3) return false;
  std::string tail = fileName.substr(fileName.size() - 3);
  for (char& c : tail) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return tail == "PRG" || tail == "DLD";
}

// Drops an escape only right before a terminator. Of two escapes and a terminator, the first
// escape stays and the second goes.
std::string CServiceFile::TokenRemoveEscape(const std::string& value) {
  std::string result;
  result.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == kEscape && i + 1 < value.size() && value[i + 1] == kTerminator) continue;
    result.push_back(value[i]);
  }
  return result;
}

// Escapes already in the value get no mark of their own; Save checks that the joined header cuts
// back into the same fields.
std::string CServiceFile::TokenPrependEscape(const std::string& value) {
  std::string result;
  result.reserve(value.size() + 8);
  for (char c : value) {
    if (c == kTerminator) result.push_back(kEscape);
    result.push_back(c);
  }
  return result;
}

void CServiceFile::SpecialsUpdate() {
  if (m_specials.empty()) return;
  std::string s = TokenRemoveEscape(m_specials);
  std::string::size_type i = s.find("PREFIX");
  // Six letters, one separator, the prefix character and one more after it make nine: PREFIX=A;
  // gives A. Anything shorter leaves m_prefix alone.
  if (i == std::string::npos || s.size() < i + 9) return;
  m_prefix.assign(1, s[i + 7]);
}

// Changes the name only; an open stream stays on its file.
void CServiceFile::SetFilename(const std::string& fileName) { m_filename = fileName; }
void CServiceFile::SetComment(const std::string& value) { m_comment = TokenPrependEscape(value); }
void CServiceFile::SetCommand(const std::string& value) { m_command = TokenPrependEscape(value); }
void CServiceFile::SetOrderNumber(const std::string& value) { m_orderNumber = TokenPrependEscape(value); }
void CServiceFile::SetSWRevision(const std::string& value) { m_swRevision = TokenPrependEscape(value); }
void CServiceFile::SetDeviceType(const std::string& value) { m_deviceType = TokenPrependEscape(value); }

void CServiceFile::SetSpecials(const std::string& value) {
  m_specials = TokenPrependEscape(value);
  SpecialsUpdate();
}

void CServiceFile::SetAddressRange(const std::string& value) {
  std::string::size_type dash = value.find('-');
  if (dash == std::string::npos) {
    m_addressRange = PadLeft(TokenPrependEscape(value));
    return;
  }
  // Each side of the first dash is padded by itself: 800-FFFF becomes 00000800-0000FFFF.
  m_addressRange =
      PadLeft(TokenPrependEscape(value.substr(0, dash))) + "-" + PadLeft(TokenPrependEscape(value.substr(dash + 1)));
}

void CServiceFile::StampSource() {
  fs::FileInfo info;
  // The -1 makes the data length in SourceStamp negative, and Fill then refuses the copy as a
  // changed source.
  if (!m_stream || !m_stream->Describe(info)) info.size = -1;
  m_sourceLength = info.size;
  m_sourceModified = info.modified;
  m_sourceDevice = info.device;
  m_sourceInode = info.inode;
}
