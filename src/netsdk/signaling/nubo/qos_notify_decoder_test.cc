/*
 * Builds notification bodies with the TLV writer, or by hand, and checks the records decoded from
 * them. Each record is wrapped in a holder that gives back the decoder's reference at the end of
 * the scope, also when an ASSERT leaves the test early. The cases concentrate on the rules for
 * duplicates, zero ssrcs, competing tags and missing items.
 */
#include "netsdk/signaling/nubo/qos_notify_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "netsdk/signaling/nubo/tlv_writer.h"

namespace qivnet {
namespace nubo {
namespace {

// Releases the caller's reference when the test is done with the record.
template <class T>
struct Held {
  // Takes over the one reference a decoder returns, without adding another, so use one holder for
  // each decoder call.
  explicit Held(avbase::ReferCountedObject<T>* p) : record(p) {}
  ~Held() { record->Release(); }
  T* operator->() const { return record; }
  avbase::ReferCountedObject<T>* record;
};

void PutText(TLVWriter* w, uint8_t tag, const std::string& text) {
  w->PutBytes(tag, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Writes a stream as a nested item list. Tag 15 gets the fixed value 77, which lets a test see
// that the reader also reaches the last stream field.
void PutStream(TLVWriter* parent, uint8_t tag, uint32_t ssrc, uint16_t alloc_bw,
               const std::string& msid) {
  TLVWriter s;
  PutText(&s, 1, msid);
  s.PutU32(3, ssrc);
  s.PutU16(4, alloc_bw);
  s.PutU16(15, 77);
  parent->PutBytes(tag, s.data(), s.size());
}

TEST(QosNotifyDecoderTest, UpStreamKeepsTheLastStreamPerSsrcAndDropsSsrcZero) {
  TLVWriter body;
  body.PutU16(1, 120);
  body.PutU8(2, 3);
  body.PutU16(7, 900);
  PutText(&body, 8, "consumer");
  body.PutU8(9, 4);
  // Same ssrc twice and then ssrc 0: one stream must remain, and it must be the second with
  // bandwidth 200.
  PutStream(&body, 10, 0x1234, 100, "first");
  PutStream(&body, 10, 0x1234, 200, "second");
  PutStream(&body, 10, 0, 300, "none");
  Held<QosMsgParamUpStream> m(DecodeUpStreamBody(body.data(), body.size()));
  EXPECT_EQ(m->kind, kQosMsgKindUpStream);
  EXPECT_EQ(m->rtt_ms, 120);
  EXPECT_EQ(m->loss_rate, 3);
  EXPECT_EQ(m->video_bw_screen_kbps, 900);
  EXPECT_EQ(m->consumer_id, "consumer");
  EXPECT_EQ(m->msg_code, 4);
  ASSERT_EQ(m->streams.size(), 1u);
  const QosNotifyStreamInfo& s = m->streams.at(0x1234);
  EXPECT_EQ(s.msid, "second");
  EXPECT_EQ(s.alloc_bw, 200);
  EXPECT_EQ(s.recv_real_sn_cnt, 77);
}

TEST(QosNotifyDecoderTest, DownStreamKeepsEveryStreamInArrivalOrder) {
  TLVWriter body;
  PutText(&body, 2, "rtp://host/app");
  body.PutU16(3, 40);
  // The very inputs the upstream record would merge or drop, ssrc 5 twice and ssrc 0, must all
  // three survive here.
  PutStream(&body, 6, 5, 1, "a");
  PutStream(&body, 6, 5, 2, "b");
  PutStream(&body, 6, 0, 3, "c");
  // Tag 10 is written before tag 9 to show that the order of the items in the body doesn't matter.
  body.PutU16(10, 800);
  PutStream(&body, 9, 9, 4, "d");
  Held<QosMsgParamDownStream> m(DecodeDownStreamBody(body.data(), body.size()));
  EXPECT_EQ(m->kind, kQosMsgKindDownStream);
  EXPECT_EQ(m->url, "rtp://host/app");
  EXPECT_EQ(m->pub_rtt, 40);
  EXPECT_EQ(m->sub_total_bw, 800);
  ASSERT_EQ(m->pub_streams.size(), 3u);
  EXPECT_EQ(m->pub_streams[0].msid, "a");
  EXPECT_EQ(m->pub_streams[1].msid, "b");
  EXPECT_EQ(m->pub_streams[2].msid, "c");
  ASSERT_EQ(m->sub_streams.size(), 1u);
  EXPECT_EQ(m->sub_streams[0].alloc_bw, 4);
}

TEST(QosNotifyDecoderTest, ModifyCodecReadsTag4OnlyWithoutTag2) {
  struct Case {
    const char* name;
    int tag2;  // -1: absent
    int tag4;
    const char* msid;
    int32_t type;
    int32_t remove_ns;
  };
  // The third row is the subtle one: a tag 2 of 0 changes nothing itself but still keeps tag 4
  // from being read. The row with tag 4 = 2 shows that only the value 1 counts.
  const Case cases[] = {
      {"tag 2 = 1 with msid", 1, -1, "cam", 1, 0},
      {"tag 2 = 1 without msid", 1, -1, "", 0, 0},
      {"tag 2 = 0 hides tag 4", 0, 1, "cam", 0, 0},
      {"tag 4 = 1 with msid", -1, 1, "cam", 0, 1},
      {"tag 4 = 2", -1, 2, "cam", 0, 0},
      {"empty body", -1, -1, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLVWriter body;
    PutText(&body, 1, c.msid);
    // A negative value leaves the item out altogether, which the decoder treats differently from
    // an item holding 0.
    if (c.tag2 >= 0) body.PutU8(2, static_cast<uint8_t>(c.tag2));
    if (c.tag4 >= 0) body.PutU8(4, static_cast<uint8_t>(c.tag4));
    Held<QosMsgParamModifyCodec> m(DecodeModifyCodecBody(body.data(), body.size()));
    EXPECT_EQ(m->kind, kQosMsgKindModifyCodec);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->remove_ns, c.remove_ns);
    EXPECT_EQ(m->modify_codec_max_qp, 0);
  }
}

TEST(QosNotifyDecoderTest, SubInfoSkipsEmptyTexts) {
  // Three items of tag 1, the middle one with length 0, which must leave no gap in the list.
  const uint8_t body[] = {1, 0, 2, 'v', '1', 1, 0, 0, 1, 0, 2, 'v', '3'};
  Held<QosMsgParamSubInfo> m(DecodeSubInfoBody(body, sizeof(body)));
  EXPECT_EQ(m->kind, kQosMsgKindSubInfo);
  EXPECT_EQ(m->video_tracks, (std::vector<std::string>{"v1", "v3"}));

  // A null body of size 0 still yields a record, so callers can release the result without a null
  // check.
  Held<QosMsgParamUpStream> empty(DecodeUpStreamBody(nullptr, 0));
  EXPECT_EQ(empty->rtt_ms, 0);
  EXPECT_TRUE(empty->streams.empty());
}

}  // namespace
}  // namespace nubo
}  // namespace qivnet
