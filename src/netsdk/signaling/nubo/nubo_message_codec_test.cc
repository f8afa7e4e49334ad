/*
 * Runs the codec both ways. Records are encoded with a TLVWriter and the bytes read back through a
 * TLVReader, or hand-built item lists are passed to DecodeNuboMessage and the resulting record is
 * checked. The tests pin down the wire order of tags, the conditions under which an item is left
 * out, and the pairs of type and kind that have a body. Helpers supply a sample audio track, raw
 * byte strings and a decode call that counts dispatches. Nested lists are opened level by level,
 * each with a reader of its own.
 */
#include "netsdk/signaling/nubo/nubo_message_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netsdk/signaling/nubo/tlv_util.h"

namespace qivnet {
namespace nubo {
namespace {

// Tags of a bare item list in wire order.
std::vector<int> TagOrder(const std::string& items) {
  std::vector<int> tags;
  size_t pos = 0;
  // An item is one tag byte, a two-byte big-endian length and the value, so the step is 3 plus the
  // length. For the bytes 2,0,1,5,7,0,0 the position goes 0, 4, 7 and the tags are 2 and 7. Fewer
  // than three bytes left at the end are ignored.
  while (pos + 3 <= items.size()) {
    tags.push_back(static_cast<uint8_t>(items[pos]));
    pos += 3 + ((static_cast<uint8_t>(items[pos + 1]) << 8) | static_cast<uint8_t>(items[pos + 2]));
  }
  return tags;
}

std::string Str(const TLVWriter& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

// Built from iterators and not from a C string, so zero bytes inside the list are kept.
std::string Raw(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

MiniSdpAudioTrack OpusTrack() {
  MiniSdpAudioTrack t;
  t.present = 1;
  t.active = 1;
  t.payload_type = 111;
  t.msid = "mic";
  t.ssrc = 0x01020304;
  // The four bytes after the first are a big-endian rate: 0x0000BB80 is 48000, and the last byte
  // is the channel count. The text check in the round-trip test expects both values.
  t.rate_info = Raw({2, 0, 0, 0xBB, 0x80, 1});
  t.aac_config = "ignored for opus";
  t.transport_config = Raw({0xD5, 0x40});  // direction 3, NACK, RTX and FEC on; RED on
  t.fec_algorithms = Raw({3, 1});
  // Type 2, payload type 101, then two 32-bit SSRCs, the protected one (1) and the FEC one (2).
  t.fec_transport = Raw({2, 101, 0, 0, 0, 1, 0, 0, 0, 2});
  t.rtx = Raw({97, 111, 0, 0, 0, 9});
  t.red = Raw({1, 127});
  t.audio_bitrates = Raw({0, 64, 0, 16, 0, 32});
  return t;
}

TEST(NuboMessageCodecTest, PublishRequestCarriesOneAudioItemInWireOrder) {
  PublishParam pub;
  pub.url = "rtp://host/app/stream";
  pub.stream_mode = 1;
  pub.sdp.audio_tracks.push_back(OpusTrack());
  MiniSdpAudioTrack absent = OpusTrack();
  // A track whose present flag is 0 must not reach the wire, which is why only one tag-2 item is
  // expected below although two tracks were added.
  absent.present = 0;
  pub.sdp.audio_tracks.push_back(absent);
  NuboCommand command{100, 0, kNuboPub, kNuboRequest, &pub};
  TLVWriter writer(kNuboRequest, 100, 2);
  ASSERT_TRUE(EncodeNuboCommand(&writer, command));

  // The last argument tells the reader whether the bytes begin with a message header. It is true
  // for a whole message and false for a nested list such as the mini-SDP.
  TLVReader message(writer.data(), writer.size(), true);
  EXPECT_EQ(
      TagOrder(std::string(reinterpret_cast<const char*>(message.items()), message.items_size())),
      (std::vector<int>{3, 4, 12}));  // the extension is empty, so tag 23 is left out
  // Held in a named string so that the bytes stay alive for as long as the reader that points at
  // them is in use.
  const std::string sdp = message.GetString(4);
  TLVReader sdp_reader(reinterpret_cast<const uint8_t*>(sdp.data()), sdp.size(), false);
  ASSERT_EQ(sdp_reader.Count(2), 1u);
  EXPECT_EQ(sdp_reader.Count(3), 0u);
  // An empty Opus config is never written; the AAC config is not for an Opus track.
  EXPECT_EQ(TagOrder(sdp_reader.GetString(2)),
            (std::vector<int>{14, 1, 2, 3, 4, 12, 7, 8, 10, 9, 11}));

  // The command still points at pub, so changing the record here is enough for the second
  // encoding. A non-empty Opus config adds tag 6 between 12 and 7.
  pub.sdp.audio_tracks[0].opus_config = Raw({0x50});
  // The FEC, RTX and RED fields stay filled, so the loss of tags 8 to 11 comes from the switches
  // alone. 0x3F sets the bits below 0x40 in the second byte, and they must not count as RED being
  // on.
  pub.sdp.audio_tracks[0].transport_config = Raw({0x00, 0x3F});  // everything off
  TLVWriter second(kNuboRequest, 101, 2);
  ASSERT_TRUE(EncodeNuboCommand(&second, command));
  TLVReader second_reader(second.data(), second.size(), true);
  const std::string sdp2 = second_reader.GetString(4);
  TLVReader sdp2_reader(reinterpret_cast<const uint8_t*>(sdp2.data()), sdp2.size(), false);
  EXPECT_EQ(TagOrder(sdp2_reader.GetString(2)), (std::vector<int>{14, 1, 2, 3, 4, 12, 6, 7}));
}

TEST(NuboMessageCodecTest, VideoParameterSetsFollowTheCodec) {
  struct Case {
    uint8_t codec;
    bool sps_pps;
    bool vps;
  };
  for (const Case& c : {Case{1, true, false}, Case{2, true, true}, Case{3, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.codec));
    MiniSdp sdp;
    MiniSdpVideoTrack t;
    t.present = 1;
    t.codec = c.codec;
    // All three sets are filled for each codec, so one that is missing from the output was left
    // out because of the codec and not because it was empty.
    t.sps = "S";
    t.pps = "P";
    t.vps = "V";
    sdp.video_tracks.push_back(t);
    TLVWriter w;
    EncodeMiniSdp(sdp, &w);
    TLVReader r(w.data(), w.size(), false);
    const std::string item = r.GetString(3);
    TLVReader track(reinterpret_cast<const uint8_t*>(item.data()), item.size(), false);
    EXPECT_EQ(track.Count(8), c.sps_pps ? 1u : 0u);
    EXPECT_EQ(track.Count(9), c.sps_pps ? 1u : 0u);
    EXPECT_EQ(track.Count(10), c.vps ? 1u : 0u);
  }
}

TEST(NuboMessageCodecTest, MiniSdpRoundTripsItsTracksAndSession) {
  MiniSdp sdp;
  sdp.audio_tracks.push_back(OpusTrack());
  sdp.audio_tracks[0].opus_config = Raw({0x50});
  MiniSdpVideoTrack v;
  v.present = 1;
  v.active = 1;
  v.payload_type = 127;
  v.msid = "varesh_video_camera_large";
  v.ssrc = 77;
  v.codec = 2;
  // Read as two-bit fields, 0x11 is 00 01 00 01: direction 0, NACK 1, RTX 0, FEC 1. The top bits
  // of 0x40 turn RED on. The expected text at the end of this test shows the same values.
  v.transport_config = Raw({0x11, 0x40});
  v.fec_algorithms = Raw({2});
  v.fec_transport = Raw({2, 101, 0, 0, 0, 77, 0, 0, 0, 78});
  v.red = Raw({1, 98});
  v.sps = "sps";
  v.pps = "pps";
  v.vps = "vps";
  // The first byte holds priority 2 in its high half and type 1 in its low half, and the next two
  // bytes are the maximum rate, 10.
  v.msid_info = Raw({0x21, 0, 10, 0, 5, 0, 7});
  v.ltr = 1;
  v.rcc = 1;
  sdp.video_tracks.push_back(v);

  TLVWriter w;
  EncodeMiniSdp(sdp, &w);
  // The receiving side may also get the session part as tag 1.
  SessionInfo session;
  session.version = 3;
  // Pairs of bytes, which the text form prints as |1:3| and |4:2|.
  session.rtp_extensions = Raw({1, 3, 4, 2});
  session.detail.detail = "20";
  session.detail.tag2 = 7;
  session.detail.tag3 = "c";
  session.detail.tag4 = "d";
  session.detail.tag5 = "e";
  session.detail.tag6 = "f";
  session.flags = Raw({0x80});
  session.tag6 = 1;
  TLVWriter session_writer;
  EncodeSessionInfo(session, &session_writer);
  // Appended behind the tracks, so the decoder has to find the session by its tag and not by its
  // position.
  w.PutBytes(1, session_writer.data(), session_writer.size());

  MiniSdp back;
  DecodeMiniSdp(&back, w.data(), w.size());
  EXPECT_EQ(back.session.present, 1);
  EXPECT_EQ(back.session.version, 3);
  EXPECT_EQ(back.session.rtp_extensions, session.rtp_extensions);
  EXPECT_EQ(back.session.detail.detail, "20");
  EXPECT_EQ(back.session.detail.tag2, 7);
  EXPECT_EQ(back.session.detail.tag3 + back.session.detail.tag4 + back.session.detail.tag5 +
                back.session.detail.tag6,
            "cdef");
  EXPECT_EQ(back.session.flags, session.flags);
  EXPECT_EQ(back.session.tag6, 1);
  ASSERT_EQ(back.audio_tracks.size(), 1u);
  const MiniSdpAudioTrack& a = back.audio_tracks[0];
  const MiniSdpAudioTrack& sent = sdp.audio_tracks[0];
  EXPECT_EQ(a.present, 1);
  EXPECT_EQ(a.active, 1);
  EXPECT_EQ(a.payload_type, 111);
  EXPECT_EQ(a.msid, "mic");
  EXPECT_EQ(a.ssrc, sent.ssrc);
  EXPECT_EQ(a.opus_config, sent.opus_config);
  // OpusTrack fills this field, but it is not written for an Opus track and so comes back empty.
  EXPECT_TRUE(a.aac_config.empty());
  EXPECT_EQ(a.fec_transport, sent.fec_transport);
  EXPECT_EQ(a.rtx, sent.rtx);
  EXPECT_EQ(a.red, sent.red);
  EXPECT_EQ(a.audio_bitrates, sent.audio_bitrates);
  ASSERT_EQ(back.video_tracks.size(), 1u);
  const MiniSdpVideoTrack& b = back.video_tracks[0];
  EXPECT_EQ(b.msid, v.msid);
  EXPECT_EQ(b.codec, 2);
  EXPECT_EQ(b.sps + b.pps + b.vps, "spsppsvps");
  EXPECT_EQ(b.fec_algorithms, v.fec_algorithms);
  EXPECT_TRUE(b.rtx.empty());
  EXPECT_EQ(b.red, v.red);
  EXPECT_EQ(b.msid_info, v.msid_info);
  EXPECT_EQ(b.ltr, 1);
  EXPECT_EQ(b.rcc, 1);

  const std::string text = MiniSdpToString(back);
  // A search with rfind limited to position 0 can match only at the start, so this is a prefix
  // test. The SSRC 0x01020304 prints as 16909060, and the spelling of the labels has to match the
  // output exactly.
  EXPECT_EQ(text.rfind("mini_sdp:{ sdp_version:3 rtp_ext: { num:2  |1:3| |4:2| } AUDIO[0]: { "
                       "active:1, pt:111, ssrc:16909060, msid:mic, sample_rate:48000, channle:1, "
                       "codec:opus, opus_config: use_inband_fec:1 use_dtx:1",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("VIDEO[0]: { active:1, pt:127, ssrc:77, msid:varesh_video_camera_large, "
                      "codec: H265, TransConfig: { direction:0, nack:1 rtx:0 fec:1 red:1}. FEC: "
                      "{ Alg: rs, Trans: type:2, pt:101, prime_ssrc:77, fec_ssrc:78 }, RED: { "
                      "type:1 pt:98 }} , sps_size:3, pps_size:3, vps_size:3, ltr:1, "
                      " msid_info : { priority: 2, type: 1, max_rate: 10 } } } "),
            std::string::npos)
      << text;
}

// What decoding a body as a message of one type and kind gave.
struct Decoded {
  bool accepted = false;
  int dispatched = 0;
  NuboCommand command;
};

// Decodes items as a bare list with message id 7 and SSRC 9, values that the kind test compares.
// The check runs inside the dispatch, so its expectations are evaluated only for an accepted body.
template <class Check>
Decoded Decode(uint32_t type, uint32_t kind, const std::string& items, Check check) {
  Decoded out;
  NuboCommand command{7, 9, type, kind, nullptr};
  TLVReader reader(reinterpret_cast<const uint8_t*>(items.data()), items.size(), false);
  out.accepted = DecodeNuboMessage(&command, reader, [&](const NuboCommand& c) {
    ++out.dispatched;
    // A shallow copy: its extra_data points to a record that lives only for this call. Tests may
    // read the header fields later, but must look at the body inside check.
    out.command = c;
    check(c);
  });
  return out;
}

TEST(NuboMessageCodecTest, DecodersAcceptOnlyTheirKinds) {
  struct Case {
    uint32_t type;
    uint32_t kind;
    bool accepted;
  };
  const Case cases[] = {
      {kNuboCon, 1, true},  {kNuboCon, 0, false},  {kNuboStop, 0, true},
      {kNuboStop, 1, true}, {kNuboStop, 2, true},  {kNuboStop, 3, false},
      {kNuboCtrl, 0, true}, {kNuboCtrl, 1, false}, {kNuboNoti, 0, true},
      {kNuboNoti, 1, true}, {kNuboMtue, 1, false}, {kNuboUnassigned, 1, false},
      {kNuboHebt, 1, true}, {kNuboHebt, 0, false}, {kNuboNwrf, 1, true},
      {kNuboMtue, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.kind);
    // The body is empty, so acceptance depends on type and kind alone, and missing items are no
    // reason to refuse.
    const Decoded d = Decode(c.type, c.kind, "", [](const NuboCommand&) {});
    EXPECT_EQ(d.accepted, c.accepted);
    EXPECT_EQ(d.dispatched, c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(d.command.message_id, 7);
      EXPECT_EQ(d.command.ssrc, 9u);
    }
  }
}

TEST(NuboMessageCodecTest, DecodesResponseBodies) {
  TLVWriter update;
  update.PutU16(1, 200);
  PutString(&update, 22, "a");
  // An empty tag-22 item between the two is skipped.
  const std::string items = Str(update) + Raw({22, 0, 0}) + Raw({22, 0, 1, 'c'});
  Decode(kNuboPubU, kNuboFinalResponse, items, [](const NuboCommand& c) {
    const auto* r = static_cast<const UpdateResult*>(c.extra_data);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->items, (std::vector<std::string>{"a", "c"}));
  });

  TLVWriter noti;
  noti.PutU8(19, 2);
  noti.PutU8(20, 1);
  // The notification body is an item list itself (tag 1, length 1, value 5), and it must arrive as
  // undecoded bytes.
  PutString(&noti, 21, Raw({1, 0, 1, 5}));
  // Tag 25 is not copied into the decoded record, whose ssrc is expected to stay 0.
  noti.PutU32(25, 0x1234);
  EXPECT_TRUE(Decode(kNuboNoti, kNuboRequest, Str(noti), [](const NuboCommand& c) {
                const auto* p = static_cast<const NotifyParam*>(c.extra_data);
                EXPECT_EQ(p->type, 2);
                EXPECT_EQ(p->need_ack, 1);
                EXPECT_EQ(p->body, Raw({1, 0, 1, 5}));
                EXPECT_EQ(p->ssrc, 0u);
              }).accepted);

  EXPECT_TRUE(Decode(kNuboStop, kNuboTempResponse, "", [](const NuboCommand& c) {
                EXPECT_EQ(static_cast<const TempResponse*>(c.extra_data)->trace_id, "");
              }).accepted);

  TLVWriter ext;
  PutString(&ext, 4, "10.0.0.1");
  ext.PutU16(5, 8000);
  TLVWriter nwrf;
  nwrf.PutU16(1, 302);
  // The redirect address and port sit one level down, in an extension list carried as tag 23.
  nwrf.PutBytes(23, ext.data(), ext.size());
  Decode(kNuboNwrf, kNuboFinalResponse, Str(nwrf), [](const NuboCommand& c) {
    const auto* r = static_cast<const RefreshResult*>(c.extra_data);
    EXPECT_EQ(r->code, 302);
    EXPECT_EQ(r->extension.redirect_address, "10.0.0.1");
    EXPECT_EQ(r->extension.redirect_port, 8000);
  });
}

TEST(NuboMessageCodecTest, EncodesOnlyBodiesThatExist) {
  CodeParam code{0, "bye"};
  TempResponse temp{"trace"};
  struct Case {
    uint32_t type;
    uint32_t kind;
    void* extra;
    bool encoded;
  };
  // Some rows pass a record that does not belong to the type, so the refusal has to come from type
  // and kind before the record is used.
  const Case cases[] = {
      {kNuboDisc, kNuboRequest, nullptr, false},    {kNuboDisc, kNuboFinalResponse, &code, true},
      {kNuboCon, kNuboFinalResponse, &code, false}, {kNuboUnassigned, kNuboRequest, &code, false},
      {kNuboPub, kNuboTempResponse, &temp, true},   {kNuboPub, kNuboFinalResponseAck, &code, false},
  };
  for (const Case& c : cases) {
    TLVWriter w(static_cast<uint8_t>(c.kind), 1, 2);
    EXPECT_EQ(EncodeNuboCommand(&w, NuboCommand{1, 0, c.type, c.kind, c.extra}), c.encoded);
    // This writer starts with the message header, so a refused body must leave the message no
    // longer than that.
    EXPECT_EQ(w.size() > kTlvHeaderSize, c.encoded);
  }
}

}  // namespace
}  // namespace nubo
}  // namespace qivnet
