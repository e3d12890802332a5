// Telnet with the Com Port Control option (RFC 2217), the client's side:
// the bytes that go to a serial server and what its bytes mean. Pure: no
// socket, no clock, no allocation beyond the output texts the caller
// hands in, so that the parser can be driven byte by byte by a fuzzer.
//
// Options are negotiated as RFC 1143 lays out (a request is answered once,
// a state already held is not acknowledged, so no two sides loop). This
// client wants binary transmission both ways and offers port control; it
// accepts suppress-go-ahead and refuses every other option.
//
// A server whose input cannot be trusted any more gets a fault (Fault()),
// after which Feed hands out nothing: binary or port control withdrawn
// once agreed, or a subnegotiation that does not end within
// kMaxSubnegotiation bytes.
#ifndef PRAXLOAD_SERIAL_COMPORTCODEC_H
#define PRAXLOAD_SERIAL_COMPORTCODEC_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace praxserial {

namespace telnet {
constexpr uint8_t kSe = 240;
constexpr uint8_t kSb = 250;
constexpr uint8_t kWill = 251;
constexpr uint8_t kWont = 252;
constexpr uint8_t kDo = 253;
constexpr uint8_t kDont = 254;
constexpr uint8_t kIac = 255;

constexpr uint8_t kBinary = 0;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPort = 44;
}  // namespace telnet

// The client's commands of the port control option; the server answers
// each with its number plus kServerAnswer.
enum class ComPortCommand : uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
constexpr size_t kComPortCommands = 13;
constexpr uint8_t kServerAnswer = 100;

namespace comport {
// A value of 0 asks for the current one.
constexpr uint8_t kAsk = 0;
constexpr uint8_t kParityNone = 1;
constexpr uint8_t kParityOdd = 2;
constexpr uint8_t kParityEven = 3;
constexpr uint8_t kStopOne = 1;
constexpr uint8_t kStopTwo = 2;
// SET-CONTROL values for outbound flow control (inbound follows it unless
// set apart).
constexpr uint8_t kFlowNone = 1;
constexpr uint8_t kFlowXonXoff = 2;
constexpr uint8_t kFlowHardware = 3;
// PURGE-DATA: the server's buffers toward us, toward the device, or both.
constexpr uint8_t kPurgeReceive = 1;
constexpr uint8_t kPurgeTransmit = 2;
constexpr uint8_t kPurgeBoth = 3;
}  // namespace comport

class ComPortCodec {
 public:
  // Longest subnegotiation taken, option byte included; a longer one is a
  // fault (a server that never sends IAC SE would hold every later byte).
  static constexpr size_t kMaxSubnegotiation = 64;

  // The requests that open a session: WILL and DO binary, WILL port control.
  void Start(std::string* out);

  // Data bytes as they go to the server: each 0xFF doubled. Appends.
  static void AppendData(const uint8_t* data, size_t count, std::string* out);
  // Whether data holds a byte that AppendData must double; without one,
  // the bytes go as they are.
  static bool NeedsEscape(const uint8_t* data, size_t count);
  // IAC SB COM-PORT-OPTION command value IAC SE, the value escaped.
  static void AppendCommand(ComPortCommand command, const uint8_t* value, size_t count, std::string* out);
  static void AppendBaudRate(uint32_t baud, std::string* out);
  static void AppendValue(ComPortCommand command, uint8_t value, std::string* out);

  // Takes bytes from the server: data bytes are appended to *data, the
  // answers to its option requests to *reply (for the server), port
  // control answers are recorded. Holds a partial sequence over to the
  // next call. After a fault it takes nothing.
  void Feed(const uint8_t* bytes, size_t count, std::string* data, std::string* reply);

  // Binary both ways and port control agreed.
  bool Ready() const;
  // Why the session cannot go on (the server refused or withdrew what it
  // needs, or broke the protocol); empty while it can.
  const std::string& Fault() const { return fault_; }

  // The server's answers to one command: how many came, and the last one's
  // value (a baud rate, or the one byte of the others).
  struct Answer {
    uint32_t count = 0;
    uint32_t value = 0;
  };
  const Answer& LastAnswer(ComPortCommand command) const { return answers_[static_cast<size_t>(command)]; }
  // True between the server's FLOWCONTROL-SUSPEND and its RESUME: it has
  // no room for more data toward the device.
  bool Suspended() const { return suspended_; }
  // Sequences that broke the protocol but were dropped without harm (an
  // answer of the wrong length, IAC before a byte that is no command).
  uint32_t Dropped() const { return dropped_; }

 private:
  // RFC 1143's states of one side of one option.
  enum class Side : uint8_t { kNo, kYes, kWantNo, kWantYes };
  enum class Parse : uint8_t { kData, kIac, kOption, kSub, kSubIac };

  void Negotiate(uint8_t verb, uint8_t option, std::string* reply);
  // One more byte of a subnegotiation, or the fault of one too long.
  void KeepSub(uint8_t byte);
  void Subnegotiation();
  void SetFault(const std::string& text);
  static bool Wanted(uint8_t option, bool ours);

  Side us_[256] = {};
  Side him_[256] = {};
  Parse parse_ = Parse::kData;
  uint8_t verb_ = 0;
  uint8_t sub_[kMaxSubnegotiation] = {};
  size_t subLength_ = 0;
  Answer answers_[kComPortCommands] = {};
  bool suspended_ = false;
  uint32_t dropped_ = 0;
  std::string fault_;
};

}  // namespace praxserial

#endif
