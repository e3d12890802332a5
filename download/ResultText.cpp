// The stable texts of the result codes.
#include "praxload/Result.h"

namespace praxload {

const char* ResultText(Result result) {
  switch (result) {
    case Result::Ok: return "ok";
    case Result::BootloaderNotHeard: return "bootloader not heard";
    case Result::HandshakeFailed: return "no download command answered";
    case Result::EraseFailed: return "erase not acknowledged";
    case Result::SegmentTooLong: return "segment too long";
    case Result::PacketRefused: return "packet refused too often";
    case Result::BadAnswer: return "answer neither ACK nor NAK";
    case Result::NoAnswer: return "no answer";
    case Result::DataIncomplete: return "data incomplete";
    case Result::Cancelled: return "cancelled";
    case Result::NoFile: return "no file";
    case Result::DataNeeds8Bits: return "data needs 8 data bits: a byte above 0x7F cannot go to an old bootloader";
    case Result::PortFailed: return "the port failed";
  }
  return "unknown result";
}

const char* SaveFailureText(SaveFailure failure) {
  switch (failure) {
    case SaveFailure::None: return "saved";
    case SaveFailure::TempFolderUnusable: return "temporary folder unusable";
    case SaveFailure::Busy: return "busy";
    case SaveFailure::TempCopyFailed: return "temporary copy failed";
    case SaveFailure::SourceChanged: return "source changed";
    case SaveFailure::UnsafeTargetLink: return "unsafe target link";
    case SaveFailure::TargetFolderUnusable: return "target folder missing or not writable";
    case SaveFailure::WriteFailed: return "write failed";
    case SaveFailure::DiskFull: return "disk full";
    case SaveFailure::ReplaceFailed: return "replace failed";
    case SaveFailure::FieldNotSavable: return "field not savable";
    case SaveFailure::HeaderTooLong: return "header too long";
    case SaveFailure::TargetIsTempFile: return "target is the temporary file";
    case SaveFailure::NoFile: return "no file";
    case SaveFailure::NotAServiceFile: return "not a service file: no whole header to keep";
  }
  return "unknown save failure";
}

}  // namespace praxload
