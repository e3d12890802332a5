// The physical serial line between host and device: what becomes of a byte
// that one side sends at its UART setting when the other side listens at
// its own, and how long it takes. Pure functions, no state.
#ifndef PRAXSIM_LINE_H
#define PRAXSIM_LINE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "line/LineSetting.h"

namespace praxsim {

// The settings themselves live in the line module; the simulator names
// them as its own.
using praxline::DownloadLineSetting;
using praxline::EvenParityBit;
using praxline::EvenParityForm;
using praxline::Framing;
using praxline::kBoot7E1;
using praxline::kBoot8N1;
using praxline::LineSetting;
using praxline::ParseDecimal;
using praxline::ParseLineSetting;
using praxline::ToString;

/// What the receiver gets when the sender sends byte:
///  - different baud rates: nothing (the frame is garbled and dropped);
///  - 8N1 to 8N1: the byte;
///  - 7E1 to 7E1: bits 0 to 6 (a 7-bit UART cannot carry bit 7);
///  - 7E1 to 8N1: the even-parity form (the parity bit is read as bit 7);
///  - 8N1 to 7E1: bits 0 to 6 when bit 7 is their even-parity bit, else
///    nothing (parity error).
std::optional<uint8_t> TransmitByte(uint8_t byte, LineSetting sender, LineSetting receiver);

/// TransmitByte over a run of bytes: appends what arrives to out and
/// returns how many bytes arrived. Runs at memcpy speed when both sides
/// are at the same 8N1 setting.
size_t TransmitBytes(const uint8_t* data, size_t count, LineSetting sender, LineSetting receiver,
                     std::string& out);

/// Microseconds that count bytes take on the line at setting (ten bits a
/// byte), rounded up. 0 for a baud rate of 0.
uint64_t WireTimeMicros(size_t count, LineSetting setting);

}  // namespace praxsim

#endif
