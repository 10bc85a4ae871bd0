// Turns the bytes of one direct exchange with the master into one readable
// line: a direct frame by its command's name, a relay request as its records,
// a relay reply as its pieces and the master's final status. The bytes are
// outside input: whatever lengths they claim, nothing is read past the bytes
// given, and nothing is written past the line's buffer. Allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace decoder {

// "08 01 00": bytes as hex pairs, one space between.
std::string Hex(const std::uint8_t* bytes, std::size_t count);

// The request the host wrote, as it went on the wire (code byte first):
//   "GET_ID"
//   "SET_ID 22"
//   "RELAY 2 records: 0/255 GET_ID (reply 3); 0/12 SET_ID 22 (reply 2)"
// Writes at most capacity bytes, a terminating zero included (the line is cut
// when it does not fit), and returns the length of the line written.
std::size_t DescribeRequest(const std::uint8_t* request, std::size_t length, char* line, std::size_t capacity);

// The reply the master sent to that request:
//   "GET_ID reply 07, status 0x64"
//   "RELAY reply: 0/255 3 bytes 07 64 6B status 0x64 checksum ok; master status 0x64"
// The request tells the reply's layout; a reply cut short, a piece whose
// stated length runs past what arrived and a bad checksum are named as such.
std::size_t DescribeReply(const std::uint8_t* request, std::size_t requestLength, const std::uint8_t* reply,
                          std::size_t length, char* line, std::size_t capacity);

}  // namespace decoder
