#include "tds/packet.h"

#include <gtest/gtest.h>

namespace standin::tds {
namespace {

// Clients misread short non-final packets and crash on oversized ones, so
// every packet but the last must be exactly the negotiated size.
TEST(Packets, SplitIntoFullPacketsWithEomOnTheLast) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t packet_size;
    std::size_t packets;
  } cases[] = {
      {"empty", 0, 512, 1},
      {"one short", 100, 512, 1},
      {"exactly one", 504, 512, 1},
      {"one byte over", 505, 512, 2},
      {"exact multiple", 504 * 3, 512, 3},
      {"large", 100000, 4096, 25},
      {"size below minimum clamps", 600, 100, 2},
  };
  for (const auto& c : cases) {
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Bytes wire = SplitIntoPackets(kResponse, payload, c.packet_size, 53);
    Bytes joined;
    std::size_t at = 0, count = 0;
    const std::size_t size = std::max<std::size_t>(c.packet_size, kMinPacketSize);
    while (at < wire.size()) {
      ASSERT_LE(at + kHeaderSize, wire.size()) << c.name;
      PacketHeader h = ParseHeader(&wire[at]);
      ++count;
      bool last = at + h.length == wire.size();
      EXPECT_EQ(h.type, kResponse) << c.name;
      EXPECT_EQ(h.spid, 53) << c.name;
      EXPECT_EQ(h.packet_id, static_cast<std::uint8_t>(count)) << c.name;
      EXPECT_EQ((h.status & kEndOfMessage) != 0, last) << c.name << " packet " << count;
      if (!last) {
        EXPECT_EQ(h.length, size) << c.name << " packet " << count;
      }
      EXPECT_LE(h.length, size) << c.name;
      joined.insert(joined.end(), wire.begin() + at + kHeaderSize, wire.begin() + at + h.length);
      at += h.length;
    }
    EXPECT_EQ(count, c.packets) << c.name;
    EXPECT_EQ(joined, payload) << c.name;
  }
}

}  // namespace
}  // namespace standin::tds
