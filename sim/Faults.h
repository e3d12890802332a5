// Faults that a simulated device can be told to commit, and the small text
// form in which a user names them (the command-line host's --fault SPEC).
#ifndef PRAXSIM_FAULTS_H
#define PRAXSIM_FAULTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace praxsim {

/// Packets are numbered from 1 in the order of the data area; a packet
/// sent again after a NAK keeps its number.
enum class FaultKind {
  kNak,              ///< "nak:K" or "nak:KxN": NAK packet K, N times (default 1), then ACK it
  kNakForever,       ///< "nak-forever:K": NAK packet K every time
  kGarbage,          ///< "garbage:K": answer packet K with text that holds neither ACK nor NAK
  kEmpty,            ///< "empty:K": answer packet K with a bare CR
  kSilentHandshake,  ///< "silent-handshake": never answer a download command
  kSilentErase,      ///< "silent-erase": never acknowledge the erase command
  kSplitAnswer,      ///< "split-answer": send "NOW IN DOWNLOAD MODE" in two parts, far
                     ///< enough apart that no single read holds both
  kNulBeforeAck,     ///< "nul-before-ack:K": answer packet K with NUL, ACK
  kAckNak,           ///< "ack-nak:K": answer packet K with ACK and NAK together
  kSilentAfter       ///< "silent-after:K": answer packets up to K, then nothing more
};

struct Fault {
  FaultKind kind = FaultKind::kNak;
  uint32_t packet = 0;  ///< K; unused by the handshake and erase faults
  uint32_t count = 1;   ///< N of "nak:KxN"
  bool operator==(const Fault& other) const {
    return kind == other.kind && packet == other.packet && count == other.count;
  }
};

using FaultList = std::vector<Fault>;

/// Parses a comma-separated list of fault specs, such as "nak:3x2,silent-after:9".
/// The empty text is the empty list. Returns false, with a one-line reason
/// in *error if given, on an unknown name, a missing or malformed number,
/// or K = 0 where a packet is meant (silent-after:0 is allowed: no packet
/// is answered); out is then left unchanged.
bool ParseFaults(std::string_view text, FaultList& out, std::string* error = nullptr);
/// The text that ParseFaults turns back into the same list.
std::string FormatFaults(const FaultList& faults);
/// Several lines that list the fault forms, for a command's help text.
const char* FaultSpecHelp();

}  // namespace praxsim

#endif
