/*
 * Turns a comma-separated fault list into a FaultList and back. Both directions use one table,
 * kNames, which ties each name to its kind and to the argument it takes. ParseFaults cuts the text
 * at the commas and gives each item to ParseOne, which looks up the name and checks the argument
 * by that table; the first bad item ends the parse with a message. FormatFaults writes text in the
 * same form.
 */
#include "sim/Faults.h"

#include <cstddef>
#include <optional>

#include "sim/Line.h"

namespace praxsim {

namespace {

// What may follow the name: nothing, a packet number from 1, a packet number that may be 0, or a
// packet number with an optional repeat count.
enum class Argument { kNone, kPacket, kPacketOrZero, kPacketTimes };

struct FaultName {
  const char* name;
  FaultKind kind;
  Argument argument;
};

constexpr FaultName kNames[] = {
    {"nak", FaultKind::kNak, Argument::kPacketTimes},
    {"nak-forever", FaultKind::kNakForever, Argument::kPacket},
    {"garbage", FaultKind::kGarbage, Argument::kPacket},
    {"empty", FaultKind::kEmpty, Argument::kPacket},
    {"silent-handshake", FaultKind::kSilentHandshake, Argument::kNone},
    {"silent-erase", FaultKind::kSilentErase, Argument::kNone},
    {"split-answer", FaultKind::kSplitAnswer, Argument::kNone},
    {"nul-before-ack", FaultKind::kNulBeforeAck, Argument::kPacket},
    {"ack-nak", FaultKind::kAckNak, Argument::kPacket},
    {"silent-after", FaultKind::kSilentAfter, Argument::kPacketOrZero},
};

const FaultName* FindName(std::string_view name) {
  for (const FaultName& entry : kNames)
    if (name == entry.name) return &entry;
  return nullptr;
}

// A kind that is not in the table gets the first row, so the reference is always valid.
const FaultName& NameOf(FaultKind kind) {
  for (const FaultName& entry : kNames)
    if (entry.kind == kind) return entry;
  return kNames[0];
}

// Leaves value untouched when the text is not a number.
bool ParseNumber(std::string_view text, uint32_t& value) {
  std::optional<uint32_t> number = ParseDecimal(text);
  if (number) value = *number;
  return number.has_value();
}

// Returns false so that a caller can report and leave in one statement; error may be null if no
// message is wanted.
bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool ParseOne(std::string_view item, Fault& fault, std::string* error) {
  size_t colon = item.find(':');
  // Without a colon, find gives npos and substr takes the whole item as the name.
  std::string_view name = item.substr(0, colon);
  const FaultName* entry = FindName(name);
  if (!entry) return Fail(error, "unknown fault '" + std::string(name) + "'");
  // Packet 0 and count 1 stand for names without an argument, and the count also for "nak:2"
  // without a repeat.
  fault = Fault{entry->kind, 0, 1};
  if (entry->argument == Argument::kNone) {
    if (colon != std::string_view::npos)
      return Fail(error, "fault '" + std::string(name) + "' takes no packet number");
    return true;
  }
  if (colon == std::string_view::npos)
    return Fail(error, "fault '" + std::string(name) + "' needs a packet number, as in " +
                           std::string(name) + ":3");
  std::string_view argument = item.substr(colon + 1);
  std::string_view packet = argument;
  // "nak:2x3" splits at the x into packet 2 and count 3. A count of 0 is refused.
  if (entry->argument == Argument::kPacketTimes) {
    size_t x = argument.find('x');
    if (x != std::string_view::npos) {
      packet = argument.substr(0, x);
      if (!ParseNumber(argument.substr(x + 1), fault.count) || fault.count == 0)
        return Fail(error, "bad repeat count in '" + std::string(item) + "'");
    }
  }
  if (!ParseNumber(packet, fault.packet))
    return Fail(error, "bad packet number in '" + std::string(item) + "'");
  if (fault.packet == 0 && entry->argument != Argument::kPacketOrZero)
    return Fail(error, "packets are numbered from 1 in '" + std::string(item) + "'");
  return true;
}

}  // namespace

// out is written only when the whole text is good, so a failed parse leaves the caller's list as
// it was. Empty text is valid and gives an empty list.
bool ParseFaults(std::string_view text, FaultList& out, std::string* error) {
  FaultList faults;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    Fault fault;
    // An empty item, as between two commas, fails here as an unknown name.
    if (!ParseOne(text.substr(start, comma - start), fault, error)) return false;
    faults.push_back(fault);
    start = comma + 1;
    // After a trailing comma the loop would end without seeing the empty item, so it is caught
    // here. When no comma was found, comma + 1 is past the size and the test does not hold.
    if (comma + 1 == text.size()) return Fail(error, "empty fault after the last ','");
  }
  out = std::move(faults);
  return true;
}

std::string FormatFaults(const FaultList& faults) {
  std::string text;
  for (const Fault& fault : faults) {
    if (!text.empty()) text += ',';
    const FaultName& entry = NameOf(fault.kind);
    text += entry.name;
    if (entry.argument == Argument::kNone) continue;
    text += ':' + std::to_string(fault.packet);
    // A count of 1 is left out, since ParseOne assumes it: "nak:2", but "nak:2x3".
    if (entry.argument == Argument::kPacketTimes && fault.count != 1)
      text += 'x' + std::to_string(fault.count);
  }
  return text;
}

// This text is separate from kNames, so a fault added to the table needs its line here too.
const char* FaultSpecHelp() {
  return "Faults (comma-separated; packets numbered from 1, a resent packet keeps its number):\n"
         "  nak:K[xN]         NAK packet K, N times (default 1), then take it\n"
         "  nak-forever:K     NAK packet K every time\n"
         "  garbage:K         answer packet K with text holding neither ACK nor NAK\n"
         "  empty:K           answer packet K with a bare CR\n"
         "  nul-before-ack:K  answer packet K with NUL then ACK\n"
         "  ack-nak:K         answer packet K with ACK and NAK together\n"
         "  silent-after:K    answer packets up to K, then nothing more\n"
         "  silent-handshake  never answer a download command\n"
         "  silent-erase      never acknowledge the erase command\n"
         "  split-answer      send NOW IN DOWNLOAD MODE in two parts, apart in time\n";
}

}  // namespace praxsim
