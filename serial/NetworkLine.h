// A serial port behind a serial server on the network, named
// rfc2217://HOST:PORT (HOST a name, an IPv4 address or [an IPv6 one]):
// Telnet with the Com Port Control option (RFC 2217) over plain TCP, as
// a backend of SerialLine.
//
// Open connects within kOpenTime, agrees binary transmission and port
// control, notes the port's settings and sets 9600 8N1 without flow
// control; Close puts the noted settings back. A server that closes the
// connection before the port is set up turns this client away: the port
// is busy (ser2net does so with "Port already in use" when another client
// holds it). Every change of rate waits for the server's answer and
// checks it. 7E1 goes as its 8N1 form, framed by SerialLine: bit for bit
// the same frames on the wire, on a server port that can do 7E1 or not.
//
// A server that closes, resets or sends what breaks the protocol fails
// the line at once; one that stops answering fails it once it has left
// a question unanswered for kProbeAnswerTime: while a wait hears nothing
// from it for kProbeQuiet, it is asked its baud rate.
#ifndef PRAXLOAD_SERIAL_NETWORKLINE_H
#define PRAXLOAD_SERIAL_NETWORKLINE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "serial/LineBackend.h"
#include "serial/PortName.h"

namespace praxserial {

constexpr std::chrono::seconds kOpenTime{5};
constexpr std::chrono::milliseconds kProbeQuiet{500};
constexpr std::chrono::milliseconds kProbeAnswerTime{1000};

struct NetworkAddress {
  std::string host;  // without the brackets of an IPv6 address
  uint16_t port = 0;
};
// Takes rfc2217://HOST:PORT apart; false with *error for any other form.
bool ParseNetworkPortName(const std::string& path, NetworkAddress* address, std::string* error);

std::unique_ptr<LineBackend> MakeNetworkBackend();

}  // namespace praxserial

#endif
