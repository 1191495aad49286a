// Reads the 8-byte TDS packet header and cuts a response message into
// packets of the negotiated size.
#include "tds/packet.h"

#include <algorithm>

namespace standin::tds {

PacketHeader ParseHeader(const std::uint8_t* h) {
  PacketHeader out;
  out.type = h[0];
  out.status = h[1];
  out.length = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
  out.spid = static_cast<std::uint16_t>((h[4] << 8) | h[5]);
  out.packet_id = h[6];
  return out;
}

Bytes SplitIntoPackets(std::uint8_t type, const Bytes& payload, std::size_t packet_size,
                       std::uint16_t spid) {
  packet_size = std::clamp(packet_size, kMinPacketSize, kMaxPacketSize);
  const std::size_t room = packet_size - kHeaderSize;
  const std::size_t count = payload.empty() ? 1 : (payload.size() + room - 1) / room;
  Bytes out;
  out.reserve(payload.size() + count * kHeaderSize);
  std::uint8_t packet_id = 1;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t begin = k * room;
    const std::size_t n = std::min(room, payload.size() - begin);
    const std::size_t len = n + kHeaderSize;
    const bool last = k + 1 == count;
    out.push_back(type);
    out.push_back(last ? kEndOfMessage : 0);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(spid >> 8));
    out.push_back(static_cast<std::uint8_t>(spid));
    out.push_back(packet_id++);
    out.push_back(0);
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(begin),
               payload.begin() + static_cast<std::ptrdiff_t>(begin + n));
  }
  return out;
}

}  // namespace standin::tds
