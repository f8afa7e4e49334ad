/*
 * Checks the signaling translation in both directions by comparing exact bytes. Outgoing tests
 * build tracks, run the config or Build functions and inspect the resulting records; the incoming
 * test feeds a hand-made mini-SDP to the parser. The log capture is used where the behaviour shows
 * in the log, such as masked urls, unknown codecs and the release of command records. The tests
 * share only the two small helpers below.
 */
#include "netsdk/signaling/nubo/signaling_helper.h"

#include <gtest/gtest.h>

#include <string>

#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/packet.h"

namespace qivnet {
namespace nubo {
namespace {

// Builds strings from byte values, so zero bytes and values above 0x7F can be written directly; a
// plain string literal would end at the first zero.
std::string Raw(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The SSRC group starts without payload entries, so whatever ends up in the record was chosen by
// the code under test. The bitrate is 64 units of 1024.
AudioTrackParam AudioTrack(int32_t codec, int32_t rate, int32_t channels) {
  AudioTrackParam t;
  t.track_label = "mic";
  t.codec = codec;
  t.sample_rate = rate;
  t.channels = channels;
  t.bitrate = 64 * 1024;
  t.ssrcs.push_back(SsrcParam(0x11223344));
  return t;
}

TEST(SignalingHelperTest, AudioTracksGetTheirModesPayloadTypes) {
  struct Case {
    const char* name;
    int32_t mode;
    int32_t codec;
    uint8_t pt;
    std::string red;
    uint8_t channels;
  };
  // The tracks are mono. Mode 0 still announces 2 channels because payload type 111 with a session
  // version below 2 forces it, while mode 1 keeps 1. AAC is the case without RED.
  const Case cases[] = {
      {"opus mode 0", 0, kCodecOpus, 111, Raw({1, 127}), 2},
      {"opus mode 1", 1, kCodecOpus, 99, Raw({1, 127}), 1},
      {"aac mode 1", 1, kCodecAac, 99, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniSdp sdp;
    // Version 1 makes mode 0 choose the payload type by codec and rate; a higher version would
    // give 88.
    sdp.session.version = 1;
    AudioTrackParam track = AudioTrack(c.codec, 48000, 1);
    RtcpAppAddAudioConfig(c.mode, &track, &sdp);
    ASSERT_EQ(sdp.audio_tracks.size(), 1u);
    const MiniSdpAudioTrack& a = sdp.audio_tracks[0];
    EXPECT_EQ(a.payload_type, c.pt);
    EXPECT_EQ(a.red, c.red);
    const RateInfo rate = ParseRateInfo(a.rate_info);
    EXPECT_EQ(rate.codec, GetAudioCodecType(c.codec));
    EXPECT_EQ(rate.sample_rate, 48000u);
    EXPECT_EQ(rate.channels, c.channels);
    EXPECT_EQ(ParseTransportConfig(a.transport_config).red, !c.red.empty());
    EXPECT_EQ(a.ssrc, 0x11223344u);
    EXPECT_EQ(a.audio_bitrates, Raw({0, 64, 0, 0, 0, 0}));
  }
}

TEST(SignalingHelperTest, VideoTracksGetFecAndRedOnlyInMode0) {
  MiniSdp sdp;
  VideoTrackParam track;
  track.track_label = "cam";
  track.codec = kCodecH264;
  track.ssrcs.push_back(SsrcParam(0x0A0B0C0D));
  RtcpAppAddVideoConfig(0, &track, &sdp);
  const MiniSdpVideoTrack& v = sdp.video_tracks[0];
  EXPECT_EQ(v.payload_type, 127);
  EXPECT_EQ(v.codec, kVideoCodecH264);
  // Marker 2, FEC payload type 101, then the SSRC 0A 0B 0C 0D twice.
  EXPECT_EQ(v.fec_transport, Raw({2, 101, 10, 11, 12, 13, 10, 11, 12, 13}));
  EXPECT_EQ(v.red, Raw({1, 98}));
  EXPECT_EQ(v.transport_config, Raw({0xD1, 0x40}));

  for (const char* label : {"varesh_video_camera_large", "varesh_video_camera_small"}) {
    // The copy still has the three mode 0 payload entries. The empty FEC and RED fields below thus
    // also show that mode 1 replaces the old list.
    VideoTrackParam t = track;
    t.track_label = label;
    RtcpAppAddVideoConfig(1, &t, &sdp);
    const MiniSdpVideoTrack& m = sdp.video_tracks.back();
    EXPECT_EQ(m.payload_type, std::string(label) == "varesh_video_camera_large" ? 127 : 100);
    EXPECT_TRUE(m.fec_transport.empty());
    EXPECT_TRUE(m.red.empty());
    EXPECT_EQ(m.transport_config, Raw({0xD0, 0x00}));
  }
}

TEST(SignalingHelperTest, BuildsPublishAndSubscribeRecords) {
  StreamParam stream;
  stream.url = "rtp://host/app/key?token=secret";
  stream.stream_mode = 0;
  stream.audio_track_count = 1;
  stream.audio_tracks[0] = AudioTrack(kCodecOpus, 48000, 1);
  PublishParam pub;
  // Type 1 appears twice; the first id, 3, must be kept and the 5 dropped.
  BuildPubParam(&pub, &stream, "cookie", {{1, 3}, {4, 2}, {1, 5}}, "t");
  EXPECT_EQ(pub.url, stream.url);
  EXPECT_EQ(pub.extension.cookie, "cookie");
  EXPECT_EQ(pub.extension.tag3, 1u);
  EXPECT_EQ(pub.extension.session.rtp_extensions, Raw({1, 3, 4, 2}));
  EXPECT_EQ(pub.sdp.session.detail.detail, "20");
  ASSERT_EQ(pub.sdp.audio_tracks.size(), 1u);

  // These tracks have labels but no SSRC group. Subscribing then sends the labels alone, without
  // SDP tracks, and the SDP session remains not present.
  StreamParam sub_stream;
  sub_stream.url = "rtp://host/app/other";
  sub_stream.stream_mode = 1;
  sub_stream.audio_track_count = 1;
  sub_stream.audio_tracks[0].track_label = "a";
  sub_stream.video_track_count = 1;
  sub_stream.video_tracks[0].track_label = "v";
  SubscribeParam sub;
  BuildSubParam(&sub, &sub_stream, "c", {}, "t");
  EXPECT_EQ(sub.track_labels, (std::vector<std::string>{"a", "v"}));
  EXPECT_TRUE(sub.sdp.audio_tracks.empty());
  EXPECT_EQ(sub.sdp.session.present, 0);
  EXPECT_EQ(sub.stream_mode, 1);

  UpdateParam update;
  // Command 5 lies outside 0 to 2 and is dropped, which leaves one entry made of the byte 01 and
  // the msid.
  BuildSubUpdParam(&update, {{1, "a"}, {5, "x"}}, &sub_stream, "t");
  EXPECT_EQ(update.updates, (std::vector<std::string>{std::string("\x01", 1) + "a"}));
  // Unlike the subscribe above, the update includes tracks without a group. Their bare records
  // differ in the FEC bit: D0 for audio, D1 for video.
  ASSERT_EQ(update.sdp.audio_tracks.size(), 1u);
  EXPECT_EQ(update.sdp.audio_tracks[0].transport_config, Raw({0xD0, 0x40}));
  EXPECT_EQ(update.sdp.video_tracks[0].transport_config, Raw({0xD1, 0x40}));
}

TEST(SignalingHelperTest, ParsesAReceivedMiniSdpIntoTracks) {
  NetsdkLogCaptureForTest log;
  MiniSdp sdp;
  MiniSdpAudioTrack a;
  a.present = 1;
  a.active = 1;
  // The track has no rate_info, so Opus at 48000 Hz must be inferred from payload type 111. The
  // missing bitrates cause the warning checked below.
  a.payload_type = 111;
  a.red = Raw({1, 127});
  // Ten tracks exceed the limit, so the last two must be ignored.
  sdp.audio_tracks.assign(10, a);
  MiniSdpVideoTrack v;
  v.present = 1;
  v.active = 1;
  v.codec = kVideoCodecH264Scc;
  v.sps = "sps";
  v.msid_info = Raw({0, 0, 2, 0, 0, 0, 0});
  sdp.video_tracks.push_back(v);
  // An unknown wire codec must not discard the track: it is counted, with codec 0 and a logged
  // error.
  v.codec = 9;
  sdp.video_tracks.push_back(v);
  StreamParam stream;
  ParseSdpToStreamParam(sdp, &stream, "t");
  EXPECT_EQ(stream.audio_track_count, 8);
  EXPECT_EQ(stream.audio_tracks[0].codec, kCodecOpus);
  EXPECT_EQ(stream.audio_tracks[0].sample_rate, 48000);
  EXPECT_EQ(stream.audio_tracks[0].ssrcs[0].payload_count, 2);
  EXPECT_TRUE(log.Contains("audio has no rateinfo, track=, ssrc=0"));
  ASSERT_EQ(stream.video_track_count, 2);
  EXPECT_EQ(stream.video_tracks[0].codec, kCodecH264);
  EXPECT_EQ(stream.video_tracks[0].scc, 1);
  EXPECT_EQ(stream.video_tracks[0].sps_length, 3);
  EXPECT_EQ(stream.video_tracks[0].bitrate, 2048u);
  EXPECT_EQ(stream.video_tracks[1].codec, 0);
  EXPECT_TRUE(log.Contains("invalid nubo video codec=9"));
}

TEST(SignalingHelperTest, MapsCodesAndParsesAacConfigs) {
  struct AacCase {
    std::string config;
    bool ok;
    int32_t profile, rate, channels;
  };
  // The cases cover an indexed rate in stereo and mono, a config that is too short, and index 15
  // with an explicit rate of 0 and of 8000. In 11 88 the index is (1 << 1) | 1 = 3, hence 48000.
  const AacCase aac[] = {
      {Raw({0x12, 0x10}), true, 1, 44100, 2},
      {Raw({0x11, 0x88}), true, 1, 48000, 1},
      {Raw({0x12}), false, 0, 0, 0},
      {Raw({0x17, 0x80, 0x00, 0x00, 0x00}), false, 0, 0, 0},  // explicit frequency 0
      {Raw({0x17, 0x80, 0x0F, 0xA0, 0x08}), true, 1, 8000, 1},
  };
  for (const AacCase& c : aac) {
    // Starting from zero lets the failing cases show that the outputs are left untouched.
    int32_t profile = 0, rate = 0, channels = 0;
    EXPECT_EQ(ParseAacConfig(reinterpret_cast<const uint8_t*>(c.config.data()), c.config.size(),
                             &profile, &rate, &channels),
              c.ok);
    EXPECT_EQ(profile, c.profile);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(channels, c.channels);
  }

  NetsdkLogCaptureForTest log;
  EXPECT_EQ(NuboCodeToSignalingCode(200, "t", ""), 0);
  EXPECT_EQ(NuboCodeToSignalingCode(611, "t", ""), 3);
  // 601 has no mapping of its own and falls back to 4. The url carries a token so the log can be
  // checked for not containing it.
  EXPECT_EQ(NuboCodeToSignalingCode(601, "t", "rtp://host/app/key?token=secret"), 4);
  EXPECT_TRUE(log.Contains("nubo code=601, sig result=4, url="));
  EXPECT_FALSE(log.Contains("secret"));

  StreamParam empty;
  empty.stream_mode = 1;
  int result = 0;
  CheckSignalSuccessWithoutStreams(empty, "t", &result);
  EXPECT_EQ(result, kSignalOkWithoutStreams);

  RtpExtensionList audio, video;
  // Type 1 goes to both lists and type 4 to audio. Type 10 is a video type without a URI, and 33
  // is unknown, so both are dropped.
  BuildRtpHeaderExtentionParam(Raw({1, 3, 4, 2, 10, 7, 33, 1}), &audio, &video);
  ASSERT_EQ(audio.size(), 2u);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(audio[1].id, 2);
  EXPECT_EQ(video[0].id, 3);
  EXPECT_TRUE(IsVideoRtpHeaderExtension(10));
  EXPECT_FALSE(IsAudioRtpHeaderExtension(5));
  EXPECT_EQ(GetVideoCodecType(kCodecH264, true), kVideoCodecH264Scc);
  // The explicit int32_t selects the kit-to-wire overload; this kit id has no wire counterpart and
  // gives 0.
  EXPECT_EQ(GetAudioCodecType(int32_t{1003}), 0);
}

TEST(SignalingHelperTest, FreesQueuedCommandRecordsByType) {
  NetsdkLogCaptureForTest log;
  void* extra = new PublishParam();
  FreeCommandExtraData(kSignalPub, 7, "", &extra);
  EXPECT_EQ(extra, nullptr);
  EXPECT_TRUE(log.Contains("clear cmd extra data, msg id=7, type=1"));
  // Notification records are deleted without the log line the publish record produced.
  extra = new NotifyParam();
  FreeCommandExtraData(kSignalNoti, 8, "", &extra);
  EXPECT_EQ(extra, nullptr);
  EXPECT_FALSE(log.Contains("msg id=8"));
  // This record and the stray one below live on the stack, so deleting them would be an error. The
  // calls must only clear the pointer, silently for NWRF and with an error log for a type that has
  // no case.
  RefreshParam refresh;
  extra = &refresh;  // not owned by the command
  FreeCommandExtraData(kSignalNwrf, 9, "", &extra);
  EXPECT_EQ(extra, nullptr);
  CodeParam stray;
  extra = &stray;
  FreeCommandExtraData(kSignalServer, 10, "rtp://host/app/key", &extra);
  EXPECT_EQ(extra, nullptr);
  EXPECT_TRUE(log.Contains("free unknown cmd, type=8, url=rtp://host/app/***"));
}

}  // namespace
}  // namespace nubo
}  // namespace qivnet
