// TDS packets: the 8-byte header and splitting a response message into
// packets of exactly the negotiated size.
#pragma once

#include <cstdint>

#include "tds/wire.h"

namespace standin::tds {

enum PacketType : std::uint8_t {
  kSqlBatch = 0x01,
  kRpc = 0x03,
  kResponse = 0x04,
  kAttention = 0x06,
  kTransactionManager = 0x0E,
  kLogin7 = 0x10,
  kPrelogin = 0x12,
};

enum PacketStatus : std::uint8_t {
  kEndOfMessage = 0x01,
  kIgnore = 0x02,
  kResetConnection = 0x08,
  kResetConnectionKeepTransaction = 0x10,
};

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMinPacketSize = 512;
constexpr std::size_t kMaxPacketSize = 32767;
constexpr std::size_t kDefaultPacketSize = 4096;

struct PacketHeader {
  std::uint8_t type = 0;
  std::uint8_t status = 0;
  std::uint16_t length = 0;  // header included
  std::uint16_t spid = 0;
  std::uint8_t packet_id = 0;
};

PacketHeader ParseHeader(const std::uint8_t* eight_bytes);

// Splits `payload` into packets of `packet_size` bytes (header included):
// every packet but the last is full, the last carries EOM. An empty payload
// still yields one header-only packet.
Bytes SplitIntoPackets(std::uint8_t type, const Bytes& payload, std::size_t packet_size,
                       std::uint16_t spid);

}  // namespace standin::tds
