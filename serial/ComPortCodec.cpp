/*
 * Splits a telnet byte stream from a serial server into plain data, option replies and recorded
 * port control answers, and builds the bytes that go the other way. Feed keeps its place in
 * parse_, so a sequence may break off anywhere between two calls; it hands a finished option
 * request to Negotiate and a finished subnegotiation to Subnegotiation. Start comes before Feed,
 * because the states it sets let the server's agreement pass as an answer instead of a new
 * request. The first fault ends both parsing and readiness.
 */
#include "serial/ComPortCodec.h"

#include <algorithm>
#include <cstring>

namespace praxserial {

using namespace telnet;

namespace {

void AppendVerb(uint8_t verb, uint8_t option, std::string* out) {
  const char bytes[] = {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
  out->append(bytes, sizeof bytes);
}

const char* OptionName(uint8_t option) {
  return option == kBinary ? "binary transmission" : "port control (RFC 2217)";
}

}  // namespace

// Only our side of port control is asked for; him_[kComPort] stays kNo, so a WILL for it from the
// server is answered with DONT.
void ComPortCodec::Start(std::string* out) {
  us_[kBinary] = Side::kWantYes;
  him_[kBinary] = Side::kWantYes;
  us_[kComPort] = Side::kWantYes;
  AppendVerb(kWill, kBinary, out);
  AppendVerb(kDo, kBinary, out);
  AppendVerb(kWill, kComPort, out);
}

bool ComPortCodec::NeedsEscape(const uint8_t* data, size_t count) {
  // The count is tested first because memchr must not get a null pointer, even for zero bytes.
  return count > 0 && std::memchr(data, kIac, count) != nullptr;
}

// Each round copies through the next 0xFF and adds a second one: 01 FF 02 goes out as 01 FF, FF,
// 02.
void ComPortCodec::AppendData(const uint8_t* data, size_t count, std::string* out) {
  const uint8_t* end = data + count;
  while (data < end) {
    const uint8_t* iac = std::find(data, end, kIac);
    // Through the IAC, which then goes once more.
    const uint8_t* through = iac == end ? end : iac + 1;
    out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(through - data));
    if (iac != end) out->push_back(static_cast<char>(kIac));
    data = through;
  }
}

void ComPortCodec::AppendCommand(ComPortCommand command, const uint8_t* value, size_t count, std::string* out) {
  const char head[] = {static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                       static_cast<char>(command)};
  out->append(head, sizeof head);
  // An undoubled 0xFF in the value would read as the start of a command, so only the value is
  // escaped and the framing bytes go raw.
  AppendData(value, count, out);
  out->push_back(static_cast<char>(kIac));
  out->push_back(static_cast<char>(kSe));
}

void ComPortCodec::AppendBaudRate(uint32_t baud, std::string* out) {
  // Most significant byte first, as Subnegotiation reads it back: 115200 goes as 00 01 C2 00.
  const uint8_t value[] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                           static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  AppendCommand(ComPortCommand::kSetBaudRate, value, sizeof value, out);
}

void ComPortCodec::AppendValue(ComPortCommand command, uint8_t value, std::string* out) {
  AppendCommand(command, &value, 1, out);
}

bool ComPortCodec::Ready() const {
  return fault_.empty() && us_[kBinary] == Side::kYes && him_[kBinary] == Side::kYes && us_[kComPort] == Side::kYes;
}

void ComPortCodec::SetFault(const std::string& text) {
  // Nothing clears a fault, Start included, so a faulted codec stays faulted.
  if (fault_.empty()) fault_ = text;
}

bool ComPortCodec::Wanted(uint8_t option, bool ours) {
  if (option == kBinary || option == kSuppressGoAhead) return true;
  return ours && option == kComPort;
}

void ComPortCodec::Negotiate(uint8_t verb, uint8_t option, std::string* reply) {
  // WILL and WONT speak of the server's side, DO and DONT of ours.
  const bool ours = verb == kDo || verb == kDont;
  const bool enable = verb == kWill || verb == kDo;
  // Both tables have 256 entries, so any option byte is a valid index.
  Side& side = ours ? us_[option] : him_[option];
  const uint8_t agree = ours ? (enable ? kWill : kWont) : (enable ? kDo : kDont);
  const uint8_t refuse = ours ? kWont : kDont;
  // The same three states Ready checks; losing suppress-go-ahead is no fault.
  const bool needed = option == kBinary || (ours && option == kComPort);
  if (enable) {
    switch (side) {
      case Side::kNo:
        if (Wanted(option, ours)) {
          side = Side::kYes;
          AppendVerb(agree, option, reply);
        } else {
          // The side stays kNo, so a repeated request is refused again.
          AppendVerb(refuse, option, reply);
        }
        break;
      case Side::kYes:
        break;  // already so: no answer, or the two sides would loop
      case Side::kWantNo:
      case Side::kWantYes:
        side = side == Side::kWantYes ? Side::kYes : Side::kNo;
        break;
    }
    return;
  }
  switch (side) {
    case Side::kNo:
      break;
    case Side::kYes:
      side = Side::kNo;
      // The confirmation is appended before the fault is set, so the caller still finds it in
      // *reply.
      AppendVerb(agree, option, reply);
      if (needed) SetFault("the server turned off " + std::string(OptionName(option)));
      break;
    case Side::kWantNo:
      side = Side::kNo;
      break;
    case Side::kWantYes:
      side = Side::kNo;
      if (needed) SetFault("the server refuses " + std::string(OptionName(option)));
      break;
  }
}

void ComPortCodec::KeepSub(uint8_t byte) {
  // Checked before the write, so sub_ cannot overflow: the 64th byte fits and the 65th is the
  // fault. A doubled IAC counts as one byte.
  if (subLength_ == kMaxSubnegotiation) {
    SetFault("the server sent a subnegotiation longer than " + std::to_string(kMaxSubnegotiation) + " bytes");
    return;
  }
  sub_[subLength_++] = byte;
}

void ComPortCodec::Subnegotiation() {
  // Command bytes 100 to 112 pass, which keeps the index into answers_ in range; 101, for
  // instance, is the answer to kSetBaudRate.
  if (subLength_ < 2 || sub_[0] != kComPort || sub_[1] < kServerAnswer ||
      sub_[1] >= kServerAnswer + kComPortCommands) {
    // Another option's, or a client's command sent back: nothing for us.
    if (subLength_ < 2 || sub_[0] != kComPort) ++dropped_;
    return;
  }
  const auto command = static_cast<ComPortCommand>(sub_[1] - kServerAnswer);
  const uint8_t* value = sub_ + 2;
  const size_t length = subLength_ - 2;
  Answer& answer = answers_[static_cast<size_t>(command)];
  switch (command) {
    // The signature's text is not kept; only its arrival is counted.
    case ComPortCommand::kSignature:
      answer.value = 0;
      break;
    case ComPortCommand::kSetBaudRate:
      if (length != 4) {
        ++dropped_;
        return;
      }
      answer.value = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                     static_cast<uint32_t>(value[2]) << 8 | value[3];
      break;
    case ComPortCommand::kFlowControlSuspend:
    case ComPortCommand::kFlowControlResume:
      suspended_ = command == ComPortCommand::kFlowControlSuspend;
      answer.value = 0;
      break;
    default:
      if (length != 1) {
        ++dropped_;
        return;
      }
      answer.value = value[0];
      break;
  }
  // Reached only by accepted answers: one of the wrong length leaves both count and value as they
  // were. The count also shows a new answer that repeats the old value.
  ++answer.count;
}

void ComPortCodec::Feed(const uint8_t* bytes, size_t count, std::string* data, std::string* reply) {
  const uint8_t* end = bytes + count;
  // The fault is tested again on every round, so the rest of the same buffer is dropped too, while
  // data already appended stays.
  while (bytes < end && fault_.empty()) {
    if (parse_ == Parse::kData) {
      // Plain data runs go out in one piece.
      const uint8_t* iac = std::find(bytes, end, kIac);
      data->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(iac - bytes));
      bytes = iac;
      if (bytes == end) break;
      ++bytes;
      // Kept in parse_, so an IAC that ends this buffer still joins the first byte of the next.
      parse_ = Parse::kIac;
      continue;
    }
    const uint8_t byte = *bytes++;
    switch (parse_) {
      case Parse::kData:
        break;
      case Parse::kIac:
        parse_ = Parse::kData;
        // Tested before the verbs, so the kWill comparison below only sees 251 to 254.
        if (byte == kIac) {
          data->push_back(static_cast<char>(kIac));
        } else if (byte >= kWill) {
          verb_ = byte;
          parse_ = Parse::kOption;
        } else if (byte == kSb) {
          subLength_ = 0;
          parse_ = Parse::kSub;
        } else if (byte < kSe) {
          ++dropped_;  // no command: both bytes go
        }
        // NOP, data mark, break, go-ahead and the rest: nothing to do on
        // a binary line.
        break;
      case Parse::kOption:
        Negotiate(verb_, byte, reply);
        parse_ = Parse::kData;
        break;
      case Parse::kSub:
        if (byte == kIac) {
          parse_ = Parse::kSubIac;
        } else {
          KeepSub(byte);
        }
        break;
      case Parse::kSubIac:
        if (byte == kIac) {
          parse_ = Parse::kSub;
          KeepSub(kIac);
        } else if (byte == kSe) {
          Subnegotiation();
          parse_ = Parse::kData;
        } else {
          // IAC and a command inside a subnegotiation: it was cut off; the
          // command is taken as one.
          ++dropped_;
          parse_ = Parse::kIac;
          // Steps back so the kIac state reads this byte again: IAC WILL inside a subnegotiation
          // still starts an option request. The byte was taken in this same round, so the pointer
          // stays within the buffer.
          --bytes;
        }
        break;
    }
  }
}

}  // namespace praxserial
