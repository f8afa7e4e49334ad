/*
 * Checks the RTCP feedback packets by building them to bytes, parsing those bytes back and
 * comparing fields, sizes and selected header bytes. Most tests then damage the wire form, or
 * shorten it with a matching length field, so that the refusal comes from the packet class and not
 * from the common header. Where the reason for a refusal matters, a log capture opened beforehand
 * is searched for the warning. The last test covers the counters for requested sequence numbers,
 * which involve no wire format.
 */
#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/fir.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack_request_stats.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/pli.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remb.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rpsi.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_test_helpers.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmb_item.h"

namespace rtcore_qos {
namespace rtcp {
namespace {

using Bytes = std::vector<uint8_t>;
using Items = std::vector<std::pair<uint16_t, uint16_t>>;

// Returns the packed items as plain pairs of first id and bitmask, so that expectations can be
// written as literals.
Items PackedOf(const std::vector<uint16_t>& ids) {
  Nack nack;
  nack.SetPacketIds(ids.data(), ids.size());
  Items items;
  for (const auto& item : nack.packed()) items.emplace_back(item.first_pid, item.bitmask);
  return items;
}

TEST(RtcpFeedbackTest, NackPacksAndRoundTrips) {
  // Bit n of the mask stands for first id + n + 1. From 100, 101 sets bit 0 and 116 sets bit 15,
  // giving 0x8001, while 117 is 17 away and starts a new item.
  EXPECT_EQ(PackedOf({100, 101, 116, 117}), (Items{{100, 0x8001}, {117, 0}}));
  // A repeated id has no bit in the mask, since bit 0 already means the next number, so it gets an
  // item of its own.
  EXPECT_EQ(PackedOf({100, 100}), (Items{{100, 0}, {100, 0}}));
  // Distances are taken modulo 65536: 0 and 1 are one and two after 65535 and set bits 0 and 1.
  EXPECT_EQ(PackedOf({65535, 0, 1}), (Items{{65535, 0x0003}}));

  Nack nack;
  nack.SetSenderSsrc(1);
  nack.SetMediaSsrc(2);
  const std::vector<uint16_t> ids = {100, 101, 116, 117};
  // Takes only the first three ids from the array and 117 from the last argument, yet must give
  // the same list as all four.
  nack.SetPacketIds(ids.data(), 3, 117);
  Nack back;
  ASSERT_TRUE(ParseAs(Build(nack), &back));
  EXPECT_EQ(back.packet_ids(), ids);
  EXPECT_EQ(back.media_ssrc(), 2u);

  // A 13-byte payload holds one item; below 12 bytes it is refused.
  Bytes odd = {0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 5, 0, 1};
  odd.resize(16);
  CommonHeader header;
  ASSERT_TRUE(header.Parse(odd.data(), odd.size()));
  ASSERT_TRUE(back.Parse(header));
  // First id 5 with mask 0x0001 expands to 5 and 5 + 1.
  EXPECT_EQ(back.packet_ids(), (std::vector<uint16_t>{5, 6}));
  rtc::LogCaptureForTest log;
  // Length field 2 means 8 payload bytes, which the two SSRCs use up, leaving no room for an item.
  EXPECT_FALSE(ParseAs(Bytes{0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, &back));
  EXPECT_TRUE(log.Contains("Payload length 8 is too small for a Nack."));

  Nack empty;
  CollectingCallback callback;
  Bytes buffer(64);
  // A Nack without ids is not sent as a bare header: building fails and the callback is not run.
  EXPECT_FALSE(empty.BuildExternalBuffer(buffer.data(), buffer.size(), &callback));
  EXPECT_TRUE(callback.packets.empty());
}

TEST(RtcpFeedbackTest, LongNackListSplitsOverPackets) {
  std::vector<uint16_t> ids;
  // A step of 20 is beyond the 16 ids a mask can reach, so every id needs its own item. The
  // largest is 299 * 20 = 5980, so nothing wraps.
  for (uint16_t i = 0; i < 300; ++i) ids.push_back(static_cast<uint16_t>(i * 20));
  Nack nack;
  nack.SetPacketIds(ids.data(), ids.size());
  ASSERT_EQ(nack.packed().size(), 300u);
  Bytes buffer(1200);
  CollectingCallback callback;
  ASSERT_TRUE(nack.BuildExternalBuffer(buffer.data(), buffer.size(), &callback));
  ASSERT_EQ(callback.packets.size(), 2u);
  // After the 12 bytes of header and SSRCs, 1188 bytes remain, which is exactly 297 items of 4
  // bytes. The other 3 go into the second packet.
  EXPECT_EQ(callback.packets[0].size(), 1200u);
  EXPECT_EQ(callback.packets[1].size(), 12u + 3 * 4);
  Nack first;
  ASSERT_TRUE(ParseAs(callback.packets[0], &first));
  EXPECT_EQ(first.packet_ids().size(), 297u);
}

TEST(RtcpFeedbackTest, PliFirAndRapidResync) {
  Pli pli;
  pli.SetSenderSsrc(1);
  pli.SetMediaSsrc(2);
  const Bytes wire = Build(pli);
  // 0x81 is version 2 with format 1, and length 2 counts the words after the header, here the two
  // SSRCs.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0x81, 206, 0, 2}));
  Pli back;
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.media_ssrc(), 2u);
  EXPECT_FALSE(ParseAs(Bytes{0x81, 206, 0, 1, 0, 0, 0, 1}, &back));

  RapidResyncRequest rrr;
  RapidResyncRequest rrr_back;
  Bytes rrr_wire = Build(rrr);
  EXPECT_EQ(rrr_wire[0], 0x85);
  ASSERT_TRUE(ParseAs(rrr_wire, &rrr_back));
  // The length field and the buffer grow together to 16 bytes, so the header still parses and the
  // refusal comes from RapidResyncRequest, which does not accept the extra word.
  rrr_wire[3] = 3;
  rrr_wire.resize(16);
  EXPECT_FALSE(ParseAs(rrr_wire, &rrr_back));

  Fir fir;
  fir.AddRequest(0x01020304, 9);
  fir.AddRequest(5, 10);
  const Bytes fir_wire = Build(fir);
  // 4 header bytes, 8 for the SSRCs and 8 for each of the two requests.
  ASSERT_EQ(fir_wire.size(), 28u);
  Fir fir_back;
  ASSERT_TRUE(ParseAs(fir_wire, &fir_back));
  ASSERT_EQ(fir_back.requests().size(), 2u);
  EXPECT_EQ(fir_back.requests()[0].ssrc, 0x01020304u);
  EXPECT_EQ(fir_back.requests()[1].seq_nr, 10);
  Bytes short_fir(fir_wire.begin(), fir_wire.begin() + 12);
  // Matches the length field to the 12 bytes kept, so Fir itself sees a payload with no request
  // and refuses it.
  short_fir[3] = 2;
  EXPECT_FALSE(ParseAs(short_fir, &fir_back));
}

TEST(RtcpFeedbackTest, RpsiCarriesA48BitPictureId) {
  Rpsi rpsi;
  rpsi.SetPayloadType(100);
  rpsi.SetPictureId(0x123456789ABCull);
  const Bytes wire = Build(rpsi);
  // 4 header bytes, 8 for the SSRCs, one each for the padding count and payload type, and 6 for
  // the picture id: 20 with no padding needed.
  ASSERT_EQ(wire.size(), 20u);
  EXPECT_EQ(wire[3], 4);
  EXPECT_EQ(Bytes(wire.begin() + 12, wire.end()),
            (Bytes{0, 100, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
  Rpsi back;
  ASSERT_TRUE(ParseAs(wire, &back));
  EXPECT_EQ(back.picture_id(), 0x123456789ABCull);

  Bytes padded = wire;
  // The padding count is in bits: 16 drops the last two bytes, leaving 0x12345678 of the id.
  padded[12] = 16;
  ASSERT_TRUE(ParseAs(padded, &back));
  EXPECT_EQ(back.picture_id(), 0x12345678u);
  // Four bits are not a whole byte, and the 48 tried next would leave no picture id at all.
  padded[12] = 4;
  EXPECT_FALSE(ParseAs(padded, &back));
  padded[12] = 48;
  EXPECT_FALSE(ParseAs(padded, &back));
}

TEST(RtcpFeedbackTest, RembMantissaExponentAndLimits) {
  // The mantissa has 18 bits, at most 262143. 300000 is halved once to 150000 with exponent 1,
  // while 262143 still fits with exponent 0. Both survive the round trip exactly.
  const std::tuple<uint64_t, int, uint32_t> cases[] = {{300000, 1, 150000}, {262143, 0, 262143}};
  for (const auto& [bitrate, exponent, mantissa] : cases) {
    Remb remb;
    remb.SetBitrateBps(bitrate);
    remb.SetSsrcs({7});
    const Bytes wire = Build(remb);
    ASSERT_EQ(wire.size(), 24u);
    // Byte 17 holds the exponent in its upper six bits and the top two mantissa bits below them.
    EXPECT_EQ(wire[17] >> 2, exponent);
    EXPECT_EQ(static_cast<uint32_t>((wire[17] & 3) << 16 | wire[18] << 8 | wire[19]), mantissa);
    Remb back;
    ASSERT_TRUE(ParseAs(wire, &back));
    EXPECT_EQ(back.bitrate_bps(), bitrate);
    EXPECT_EQ(back.ssrcs(), std::vector<uint32_t>{7});
  }
  Remb remb;
  ASSERT_TRUE(remb.SetSsrcs(std::vector<uint32_t>(255, 1)));
  // 20 fixed bytes plus 255 * 4. One SSRC more is refused, and the list set before stays in place.
  EXPECT_EQ(Build(remb).size(), 1040u);
  EXPECT_FALSE(remb.SetSsrcs(std::vector<uint32_t>(256, 1)));
  EXPECT_EQ(remb.ssrcs().size(), 255u);

  Remb back;
  remb.SetSsrcs({});
  Bytes wire = Build(remb);
  wire[17] = 0xFF;  // exponent 63 with a mantissa that overflows
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(ParseAs(wire, &back));
  EXPECT_TRUE(log.Contains("Invalid remb bitrate value : "));
  // The bad bitrate is still in place, so the second message shows that the identifier is checked
  // first.
  wire[12] = 'X';
  EXPECT_FALSE(ParseAs(wire, &back));
  EXPECT_TRUE(log.Contains("REMB identifier not found, not a REMB packet."));
}

TEST(RtcpFeedbackTest, TmmbrAndTmmbn) {
  Tmmbr tmmbr;
  // 1000000 is 125000 * 8, so it fits the 17-bit mantissa without loss.
  tmmbr.AddTmmbr(TmmbItem(5, 1000000, 40));
  // 131071 and 511 are the largest values of the 17-bit mantissa and the 9-bit overhead.
  tmmbr.AddTmmbr(TmmbItem(6, 131071, 511));
  const Bytes wire = Build(tmmbr);
  ASSERT_EQ(wire.size(), 28u);
  EXPECT_EQ(wire[0], 0x83);
  Tmmbr back;
  ASSERT_TRUE(ParseAs(wire, &back));
  ASSERT_EQ(back.items().size(), 2u);
  EXPECT_EQ(back.items()[0].bitrate_bps(), 1000000u);
  EXPECT_EQ(back.items()[0].packet_overhead(), 40);
  EXPECT_EQ(back.items()[1].bitrate_bps(), 131071u);
  EXPECT_EQ(back.items()[1].packet_overhead(), 511);

  Tmmbn tmmbn;
  // A Tmmbn without items is valid and has just the header and SSRCs, while the same bytes are
  // refused when parsed as a Tmmbr.
  const Bytes empty = Build(tmmbn);
  ASSERT_EQ(empty.size(), 12u);
  EXPECT_EQ(empty[0], 0x84);
  Tmmbn tmmbn_back;
  ASSERT_TRUE(ParseAs(empty, &tmmbn_back));
  EXPECT_TRUE(tmmbn_back.items().empty());
  EXPECT_FALSE(ParseAs(empty, &back));
}

TEST(RtcpFeedbackTest, NackRequestStatsCountsUniqueNewerNumbers) {
  NackRequestStats stats;
  // 10 and 11 count as unique, being the first and a newer number. 5 is older and the second 10 a
  // repeat, so they add only to the total of 4.
  for (uint16_t sn : {10, 5, 10, 11}) stats.ReportRequest(sn);
  EXPECT_EQ(stats.max_requested_sequence_number(), 11);
  EXPECT_EQ(stats.requests(), 4u);
  EXPECT_EQ(stats.unique_requests(), 2u);
}

}  // namespace
}  // namespace rtcp
}  // namespace rtcore_qos
