/*
 * Exercises the ULPFEC coder from mask tables and parity counts through encoding to decoding.
 * Media packets are pseudo-random but seeded, so a failing run repeats exactly. The recovery tests
 * feed copies of real encoder output to DecodeFec, withhold media packets, and compare what is
 * rebuilt with the original bytes. Copies are needed because the encoder hands out pointers into
 * its own storage.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/forward_error_correction.h"

#include <cstring>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace {

using Fec = ForwardErrorCorrection;
constexpr uint32_t kSsrc = 0x11223344;

// The header fields are stamped over the random bytes, so they must be written last. Masking with
// 0x2F also clears the extension bit. With a length below 12 the SSRC still lands inside the
// fixed-size buffer.
std::unique_ptr<Fec::Packet> MediaPacket(uint16_t seq, size_t length, uint32_t seed) {
  auto p = std::make_unique<Fec::Packet>();
  std::mt19937 rng(seed);
  for (size_t b = 0; b < length; ++b) p->data[b] = static_cast<uint8_t>(rng());
  p->data[0] = static_cast<uint8_t>(0x80 | (p->data[0] & 0x2F));  // version 2, any P/CC
  WriteBe16(p->data + 2, seq);
  WriteBe32(p->data + 8, kSsrc);
  p->length = length;
  return p;
}

// Each packet has its own seed and is 7 bytes longer than the one before (207, 214, 221 by
// default), so parity must cope with differing lengths within a group.
Fec::PacketList Group(const std::vector<uint16_t>& seqs, size_t length = 200) {
  Fec::PacketList list;
  uint32_t seed = 1;
  for (uint16_t s : seqs) list.push_back(MediaPacket(s, length + seed * 7, seed)), ++seed;
  return list;
}

TEST(UlpfecMaskTableTest, GivenEntriesAndRulesHold) {
  struct Entry {
    int type, k, m;
    std::vector<uint16_t> masks;
  };
  // The most significant bit stands for the first media packet: for k = 3, 0xA000 is binary 101
  // and covers the first and third.
  const Entry entries[] = {
      {0, 1, 1, {0x8000}},
      {0, 2, 2, {0xC000, 0x8000}},
      {0, 3, 3, {0xC000, 0xA000, 0x6000}},
      {0, 4, 4, {0xC000, 0xA000, 0x3000, 0x5000}},
      {0, 6, 2, {0xA800, 0xD400}},
      {1, 4, 2, {0xA000, 0xD000}},
      {1, 6, 3, {0x9400, 0xC800, 0x6400}},
  };
  for (const Entry& e : entries) {
    const uint8_t* t = PacketMaskTable(e.type, e.k, e.m);
    for (int j = 0; j < e.m; ++j) EXPECT_EQ(e.masks[j], ReadBe16(t + 2 * j)) << e.k << "/" << e.m;
  }
  // Seventeen packets no longer fit a 2-byte mask, so it takes 6: seventeen leading ones give
  // FFFF8000 and the last two bytes stay zero.
  const uint8_t* t17 = PacketMaskTable(0, 17, 1);
  EXPECT_EQ(0xFFFF8000u, ReadBe32(t17));
  EXPECT_EQ(0, t17[4] | t17[5]);
  // Every entry of both tables: all covered, no empty mask, nothing past k; bursty staircase.
  for (int type = 0; type <= 1; ++type) {
    for (int k = 1; k <= (type == 1 ? 12 : 48); ++k) {
      const size_t width = MaskBytesFor(k);
      for (int m = 1; m <= k; ++m) {
        const uint8_t* masks = PacketMaskTable(type, k, m);
        // Union of the m masks; a media packet absent from it could never be rebuilt.
        std::vector<uint8_t> covered(width, 0);
        for (int j = 0; j < m; ++j) {
          const uint8_t* mask = masks + j * width;
          int bits = 0;
          for (size_t b = 0; b < width; ++b) {
            covered[b] |= mask[b];
            for (int bit = 0; bit < 8; ++bit) {
              if (!(mask[b] & (0x80 >> bit))) continue;
              ++bits;
              EXPECT_LT(static_cast<int>(b * 8 + bit), k);
            }
          }
          EXPECT_GT(bits, 0) << type << " " << k << " " << m << " " << j;
          if (m == 1) {
            EXPECT_EQ(k, bits);
          }
          // With as many parity as media packets, the first bursty mask covers one packet and the
          // others two apiece.
          if (type == 1 && m == k) {
            EXPECT_EQ(j == 0 ? 1 : 2, bits);
          }
        }
        for (int i = 0; i < k; ++i)
          EXPECT_TRUE(covered[i / 8] & (0x80 >> (i % 8))) << k << " " << m;
      }
    }
  }
  EXPECT_EQ(nullptr, PacketMaskTable(0, 49, 1));
}

TEST(ForwardErrorCorrectionTest, NumberOfParityPackets) {
  EXPECT_EQ(0, Fec::NumFecPackets(10, 0));
  // Three packets at factor 1 come to far less than one parity packet, yet a nonzero factor still
  // yields one.
  EXPECT_EQ(1, Fec::NumFecPackets(3, 1));
  EXPECT_EQ(1, Fec::NumFecPackets(2, 80));
  EXPECT_EQ(5, Fec::NumFecPackets(10, 128));
}

TEST(ForwardErrorCorrectionTest, RefusesWhatItCannotProtect) {
  auto fec = Fec::CreateForUlpfec(kSsrc);
  std::list<Fec::Packet*> out;
  std::vector<uint16_t> seqs49(49);
  for (int i = 0; i < 49; ++i) seqs49[i] = static_cast<uint16_t>(i);
  const std::vector<uint16_t> seqs48(seqs49.begin(), seqs49.end() - 1);
  EXPECT_EQ(0, fec->EncodeFec(Group(seqs48), 255, 0, &out));
  EXPECT_EQ(48u, out.size());
  out.clear();
  EXPECT_EQ(-1, fec->EncodeFec(Group(seqs49), 255, 0, &out));
  EXPECT_EQ(-1, fec->EncodeFec(Group({1, 50}), 255, 0, &out));  // span 50
  Fec::PacketList small;
  small.push_back(MediaPacket(1, 11, 1));
  EXPECT_EQ(-1, fec->EncodeFec(small, 255, 0, &out));
  Fec::PacketList big;
  big.push_back(MediaPacket(1, 1495, 1));  // payload would overrun a parity packet
  EXPECT_EQ(-1, fec->EncodeFec(big, 255, 0, &out));
  // Still empty after four refusals: a refused call appends nothing.
  EXPECT_TRUE(out.empty());
  Fec::PacketList fits;
  fits.push_back(MediaPacket(1, 1320, 1));
  EXPECT_EQ(0, fec->EncodeFec(fits, 255, 0, &out));
  EXPECT_EQ(1u, out.size());
}

TEST(ForwardErrorCorrectionTest, MasksSpreadOverSequenceGaps) {
  auto fec = Fec::CreateForUlpfec(kSsrc);
  std::list<Fec::Packet*> out;
  ASSERT_EQ(0, fec->EncodeFec(Group({10, 11, 13}), 1, 0, &out));
  ASSERT_EQ(1u, out.size());
  const Fec::Packet& p = *out.front();
  EXPECT_EQ(0, p.data[0] & 0x40);  // 2-byte mask
  EXPECT_EQ(10, ReadBe16(p.data + 2));
  // Bits count sequence distance from the base, not list position: 10, 11 and 13 sit at offsets 0,
  // 1 and 3, binary 1101, and the bit for 12 stays clear.
  EXPECT_EQ(0xD000, ReadBe16(p.data + 12));
  out.clear();
  // Offsets are taken modulo 65536, so 65534, 65535 and 0 are still neighbours at 0, 1 and 2.
  ASSERT_EQ(0, fec->EncodeFec(Group({65534, 65535, 0}), 1, 0, &out));
  EXPECT_EQ(0xE000, ReadBe16(out.front()->data + 12));
  out.clear();
  ASSERT_EQ(0, fec->EncodeFec(Group({1, 2, 20}), 1, 0, &out));  // span 20: 6-byte mask
  EXPECT_EQ(0x40, out.front()->data[0] & 0x40);
  EXPECT_EQ(0xC0001000u, ReadBe32(out.front()->data + 12));
}

TEST(ForwardErrorCorrectionTest, OneParityPacketRebuildsOneLostPacketExactly) {
  auto fec = Fec::CreateForUlpfec(kSsrc);
  std::list<Fec::Packet*> out;
  // The packet to be lost is 314 bytes against 307 for the survivor, so the rebuild must recover a
  // length greater than that of the media packet at hand.
  Fec::PacketList media = Group({100, 101}, 300);
  media.back()->data[1] = 0x80 | 96;  // marker
  media.back()->data[0] = 0xA3;       // padding bit, 3 CSRCs
  ASSERT_EQ(0, fec->EncodeFec(media, 255, 0, &out));
  ASSERT_EQ(2u, out.size());  // the first parity packet covers both

  Fec::ReceivedPacketList received;
  auto add = [&](const Fec::Packet& src, bool is_fec, uint16_t seq) {
    auto r = std::make_unique<Fec::ReceivedPacket>();
    r->ssrc = kSsrc;
    r->seq_num = seq;
    r->is_fec = is_fec;
    r->pkt = new Fec::Packet();
    r->pkt->length = src.length;
    memcpy(r->pkt->data, src.data, src.length);
    received.push_back(std::move(r));
  };
  add(*media.front(), false, 100);
  add(*out.front(), true, 500);
  Fec::RecoveredPacketList recovered;
  EXPECT_EQ(0, fec->DecodeFec(&received, &recovered));
  ASSERT_EQ(2u, recovered.size());
  // The list is in sequence order, so the rebuilt 101 follows 100.
  const Fec::RecoveredPacket& rebuilt = *recovered.back();
  EXPECT_TRUE(rebuilt.was_recovered);
  EXPECT_FALSE(rebuilt.returned);
  EXPECT_EQ(101, rebuilt.seq_num);
  const Fec::Packet& lost = *media.back();
  ASSERT_EQ(lost.length, rebuilt.pkt->length);
  EXPECT_EQ(0, memcmp(lost.data, rebuilt.pkt->data, lost.length));

  // A duplicate parity packet changes nothing.
  add(*out.front(), true, 500);
  EXPECT_EQ(0, fec->DecodeFec(&received, &recovered));
  EXPECT_EQ(2u, recovered.size());
}

TEST(ForwardErrorCorrectionTest, ParityWithTwoMissingWaitsForOne) {
  auto fec = Fec::CreateForUlpfec(kSsrc);
  std::list<Fec::Packet*> out;
  Fec::PacketList media = Group({7, 8, 9});
  ASSERT_EQ(0, fec->EncodeFec(media, 1, 0, &out));
  Fec::ReceivedPacketList received;
  auto add = [&](const Fec::Packet& src, bool is_fec, uint16_t seq) {
    auto r = std::make_unique<Fec::ReceivedPacket>();
    r->ssrc = kSsrc, r->seq_num = seq, r->is_fec = is_fec, r->pkt = new Fec::Packet();
    r->pkt->length = src.length;
    memcpy(r->pkt->data, src.data, src.length);
    received.push_back(std::move(r));
  };
  // Handed over once; later calls supply media only, so the coder has to hold this parity packet
  // until two of its three media packets have arrived.
  add(*out.front(), true, 20);
  Fec::RecoveredPacketList recovered;
  fec->DecodeFec(&received, &recovered);
  EXPECT_TRUE(recovered.empty());
  add(*media.back(), false, 9);
  fec->DecodeFec(&received, &recovered);
  // With 9 present, 7 and 8 are both missing, so nothing beyond 9 itself appears.
  EXPECT_EQ(1u, recovered.size());
  add(*media.front(), false, 7);
  fec->DecodeFec(&received, &recovered);
  ASSERT_EQ(3u, recovered.size());
  auto it = std::next(recovered.begin());
  EXPECT_EQ(8, (*it)->seq_num);
  EXPECT_EQ(0, memcmp((*std::next(media.begin()))->data, (*it)->pkt->data, (*it)->pkt->length));
}

TEST(ForwardErrorCorrectionTest, BadParityPacketsAreDropped) {
  auto fec = Fec::CreateForUlpfec(kSsrc);
  Fec::RecoveredPacketList recovered;
  struct Case {
    uint32_t ssrc;
    size_t length;
    uint16_t mask;
  };
  // An empty mask, a foreign SSRC and a length below the parity header, in that order. In the last
  // case the mask is still written at offset 12, beyond the stated 10 bytes.
  for (const Case& c : {Case{kSsrc, 30, 0}, Case{kSsrc + 1, 30, 0x8000}, Case{kSsrc, 10, 0x8000}}) {
    Fec::ReceivedPacketList received;
    auto r = std::make_unique<Fec::ReceivedPacket>();
    r->ssrc = c.ssrc, r->seq_num = 3, r->is_fec = true, r->pkt = new Fec::Packet();
    r->pkt->length = c.length;
    WriteBe16(r->pkt->data + 12, c.mask);
    received.push_back(std::move(r));
    EXPECT_EQ(0, fec->DecodeFec(&received, &recovered));
    EXPECT_TRUE(recovered.empty());
  }
}

}  // namespace
}  // namespace rtcore_qos
