// The Telnet / port control parser of the network serial line, fed what a
// server sends. The first byte picks the input's form:
//  - even: the rest are raw server bytes, fed in pieces whose lengths come
//    from the first byte;
//  - odd: the rest is a script from which this target builds a server's
//    stream itself (data runs escaped as the protocol says, option
//    requests, answers, stray commands), keeping the data it put in.
// Checks: whatever the pieces, the parser hands out the same data, replies
// and answers as when fed at once; it never hands out more data than came,
// and replies only option triples; for a script, the data handed out is
// exactly the data put in (a prefix of it once a fault stops the parser,
// and a fault comes only from what the script did to provoke one).
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "serial/ComPortCodec.h"

namespace {

using praxserial::ComPortCodec;
using praxserial::ComPortCommand;
namespace telnet = praxserial::telnet;

struct Outcome {
  std::string data;
  std::string reply;
  std::string fault;
  uint32_t baudAnswers = 0;
  uint32_t baud = 0;
  bool ready = false;
  bool suspended = false;
};

Outcome Run(const std::string& wire, uint8_t pieceSeed) {
  ComPortCodec codec;
  std::string start;
  codec.Start(&start);
  Outcome out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(wire.data());
  size_t at = 0;
  uint32_t state = pieceSeed;
  while (at < wire.size()) {
    // 0 means all that is left.
    state = state * 1103515245u + 12345u;
    size_t piece = pieceSeed == 0 ? wire.size() - at : 1 + (state >> 16) % 17;
    if (piece > wire.size() - at) piece = wire.size() - at;
    codec.Feed(bytes + at, piece, &out.data, &out.reply);
    at += piece;
  }
  out.fault = codec.Fault();
  out.baudAnswers = codec.LastAnswer(ComPortCommand::kSetBaudRate).count;
  out.baud = codec.LastAnswer(ComPortCommand::kSetBaudRate).value;
  out.ready = codec.Ready();
  out.suspended = codec.Suspended();
  return out;
}

bool OnlyOptionTriples(const std::string& reply) {
  if (reply.size() % 3 != 0) return false;
  for (size_t i = 0; i < reply.size(); i += 3) {
    const auto iac = static_cast<uint8_t>(reply[i]);
    const auto verb = static_cast<uint8_t>(reply[i + 1]);
    if (iac != telnet::kIac || verb < telnet::kWill) return false;
  }
  return true;
}

void Append(std::string* wire, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) wire->push_back(static_cast<char>(b));
}

// Builds a server's stream from the script; *data gets the data put in,
// *faultDue whether the script did anything that may end the session.
std::string BuildStream(fuzzsupport::InputReader& script, std::string* data, bool* faultDue) {
  std::string wire;
  *faultDue = false;
  while (!script.Empty()) {
    const uint8_t op = script.Byte();
    switch (op % 6) {
      case 0:
      case 1: {  // a data run, 0xFF doubled on the wire
        const std::string run = script.Bytes(op / 6 % 32);
        ComPortCodec::AppendData(reinterpret_cast<const uint8_t*>(run.data()), run.size(), &wire);
        *data += run;
        break;
      }
      case 2: {  // an option request
        const uint8_t verb = static_cast<uint8_t>(telnet::kWill + op / 6 % 4);
        const uint8_t option = script.Byte();
        const bool disable = verb == telnet::kWont || verb == telnet::kDont;
        if (disable && (option == telnet::kBinary || option == telnet::kComPort)) *faultDue = true;
        Append(&wire, {telnet::kIac, verb, option});
        break;
      }
      case 3: {  // an answer to one of our commands, its value escaped
        const std::string value = script.Bytes(op / 6 % 8);
        const auto command = static_cast<ComPortCommand>(script.Byte() % 14);
        Append(&wire, {telnet::kIac, telnet::kSb, telnet::kComPort,
                       static_cast<uint8_t>(praxserial::kServerAnswer + static_cast<uint8_t>(command))});
        ComPortCodec::AppendData(reinterpret_cast<const uint8_t*>(value.data()), value.size(), &wire);
        Append(&wire, {telnet::kIac, telnet::kSe});
        break;
      }
      case 4: {  // a subnegotiation that may run too long
        const size_t length = script.Byte();
        if (length + 1 > ComPortCodec::kMaxSubnegotiation) *faultDue = true;
        Append(&wire, {telnet::kIac, telnet::kSb, static_cast<uint8_t>(op)});
        wire.append(length, 'x');
        Append(&wire, {telnet::kIac, telnet::kSe});
        break;
      }
      default:  // a command with no option: NOP, data mark, go-ahead...
        Append(&wire, {telnet::kIac, static_cast<uint8_t>(telnet::kSe + 1 + op / 6 % 9)});
        break;
    }
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  fuzzsupport::InputReader reader(input, size);
  const uint8_t form = reader.Byte();
  std::string data;
  bool faultDue = true;
  std::string wire;
  if (form % 2 == 0) {
    wire = reader.Rest();
  } else {
    wire = BuildStream(reader, &data, &faultDue);
  }

  const Outcome whole = Run(wire, 0);
  const Outcome pieces = Run(wire, static_cast<uint8_t>(form | 1));
  FUZZ_CHECK(pieces.data == whole.data);
  FUZZ_CHECK(pieces.reply == whole.reply);
  FUZZ_CHECK(pieces.fault == whole.fault);
  FUZZ_CHECK(pieces.baudAnswers == whole.baudAnswers && pieces.baud == whole.baud);
  FUZZ_CHECK(pieces.ready == whole.ready && pieces.suspended == whole.suspended);

  FUZZ_CHECK(whole.data.size() <= wire.size());
  FUZZ_CHECK(whole.reply.size() <= wire.size());
  FUZZ_CHECK(OnlyOptionTriples(whole.reply));
  if (!whole.fault.empty()) FUZZ_CHECK(!whole.ready);

  if (form % 2 == 1) {
    if (whole.fault.empty()) {
      FUZZ_CHECK(whole.data == data);
    } else {
      FUZZ_CHECK(faultDue);
      FUZZ_CHECK(data.compare(0, whole.data.size(), whole.data) == 0);
    }
  }
  return 0;
}
