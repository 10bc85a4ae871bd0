// Protocol constants shared by every module on the bus: reserved IDs, status
// bytes and command codes.
#pragma once

#include <cstdint>

// Reserved ID: no module may be given it. Commands relayed to it reach the one
// attached child; the master's Open takes it as "the first master that opens".
constexpr std::uint8_t CM_MASTER_ID = 255;

// Status byte of a successful reply ("d").
constexpr std::uint8_t CM_STATUS_OK = 0x64;
// Status the host records when a reply piece fails its checksum ("{").
constexpr std::uint8_t CM_STATUS_BAD_CHECKSUM = 0x7B;
// Status the host records when a reply carried no status byte it can trust:
// none at all, or a 0x64 in a reply that did not arrive whole.
constexpr std::uint8_t CM_STATUS_NONE = 0x00;

constexpr std::uint8_t CM_CMD_OPEN = 0;
constexpr std::uint8_t CM_CMD_CLOSE = 1;
constexpr std::uint8_t CM_CMD_RESET = 2;
constexpr std::uint8_t CM_CMD_CHECK = 3;
constexpr std::uint8_t CM_CMD_SET_ID = 4;
constexpr std::uint8_t CM_CMD_GET_ID = 5;
constexpr std::uint8_t CM_CMD_READ_BYTE = 6;
constexpr std::uint8_t CM_CMD_WRITE_BYTE = 7;
constexpr std::uint8_t CM_CMD_RELAY = 8;
constexpr std::uint8_t CM_CMD_SET_PARAMS = 9;
constexpr std::uint8_t CM_CMD_GET_PARAMS = 10;
