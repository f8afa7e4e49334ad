/*
 * Checks how StreamParam prints, copies, merges and lists its tracks, then the codec names, the
 * header extension check and the id generator. Two tests compare the full ToString text, so a
 * changed key, order or separator in FormatTo fails here. Tests that look for log lines create a
 * NetsdkLogCaptureForTest before the call and search what it gathered.
 */
#include "netsdk/common/stream_param.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "netsdk/common/netsdk_log_capture_for_test.h"

namespace qivnet {
namespace {

TEST(StreamParamTest, DefaultTextHasTheSixLeadingKeys) {
  StreamParam param;
  EXPECT_EQ(param.ToString(),
            "trace_id=, stream_id=-1, url=, stream_mode=0, audio_track_count=0, "
            "video_track_count=0");
}

TEST(StreamParamTest, TracksInText) {
  StreamParam param;
  param.audio_track_count = 1;
  AudioTrackParam& audio = param.audio_tracks[0];
  audio.track_label = "a0";
  // Goes through the explicit SsrcParam constructor, so 77 is the SSRC and the payload count
  // starts at 0.
  audio.ssrcs.emplace_back(77);
  audio.ssrcs[0].payload_count = 1;
  audio.ssrcs[0].payloads[0] = {2, 111};
  audio.codec = 1000;
  audio.sample_rate = 48000;
  audio.channels = 2;
  audio.aac_config_length = 2;
  audio.aac_config[0] = 18;
  audio.aac_config[1] = 16;
  param.video_track_count = 1;
  VideoTrackParam& video = param.video_tracks[0];
  video.track_label = "v0";
  video.active = false;
  const uint8_t sps[] = {103, 66};
  VideoTrackParam source;
  source.sps_length = 2;
  // Allocated with malloc because the track's destructor releases it with free.
  source.sps = static_cast<uint8_t*>(malloc(2));
  memcpy(source.sps, sps, 2);
  // Assignment replaces the label and the active flag too, so both are set again below.
  video = source;
  video.track_label = "v0";
  video.active = false;
  // The config bytes 18 and 16 run together as 1816, and the sps bytes 103 and 66 as 10366. The
  // video track has no SSRC record, hence ssrc=0 and empty payloads; both bitrates are constructor
  // defaults.
  EXPECT_EQ(param.ToString(),
            "trace_id=, stream_id=-1, url=, stream_mode=0, audio_track_count=1, "
            "video_track_count=1, audio_track_0={track_label=a0, active=1, ssrc=77, "
            "payload_size=1, payload={2=111,}, codec=1000, type=1, bitrate_bps=24576, "
            "sample_rate=48000, channels=2, aac_config_len=2, aac_config=1816, "
            "opus_inband_fec=0, opus_dtx=0}, video_track_0={track_label=v0, active=0, ssrc=0, "
            "payload_size=0, payload={}, codec=0, type=2, bitrate_bps=524288, width=720, "
            "height=1280, fps=30, ltr=0, scc=0, rcc=0, sps_len=2, sps=10366, pps_len_=0, pps=, "
            "vps_len_=0, vps_=}");
}

TEST(StreamParamTest, CopyClampsCountsAndTrackFields) {
  StreamParam source;
  source.url = "lumo://h/app/key";
  // One more than the slots: the copy must report 8 and still carry the last label, "7".
  source.video_track_count = 9;
  for (int i = 0; i < kMaxTracks; ++i) source.video_tracks[i].track_label = std::to_string(i);
  // A negative count passes the clamp unchanged and copies no track, so the label "never" must not
  // arrive.
  source.audio_track_count = -2;
  source.audio_tracks[0].track_label = "never";
  source.stream_id = 4;
  source.trace_id = "t";
  StreamParam copy(source);
  EXPECT_EQ(copy.video_track_count, 8);
  EXPECT_EQ(copy.video_tracks[7].track_label, "7");
  EXPECT_EQ(copy.audio_track_count, -2);
  EXPECT_EQ(copy.audio_tracks[0].track_label, "");
  EXPECT_EQ(copy.stream_id, 4);
  EXPECT_EQ(copy.trace_id, "t");
  EXPECT_EQ(copy.url, source.url);

  AudioTrackParam audio;
  // One past the 24-byte limit: the copy drops the config altogether instead of cutting it to 24
  // bytes.
  audio.aac_config_length = 25;
  audio.aac_config[0] = 9;
  AudioTrackParam audio_copy(audio);
  EXPECT_EQ(audio_copy.aac_config_length, 0);
  EXPECT_EQ(audio_copy.aac_config[0], 0);

  VideoTrackParam video;
  // A negative length without a block must become 0 and null, while the one-byte pps beside it is
  // copied.
  video.sps_length = -4;
  video.pps_length = 1;
  video.pps = static_cast<uint8_t*>(malloc(1));
  video.pps[0] = 8;
  video.width = 640;
  VideoTrackParam video_copy;
  video_copy = video;
  const VideoTrackParam& same = video_copy;
  video_copy = same;  // a self-copy keeps the blocks
  EXPECT_EQ(video_copy.sps_length, 0);
  EXPECT_EQ(video_copy.sps, nullptr);
  ASSERT_NE(video_copy.pps, nullptr);
  // Different pointers prove a deep copy; a shared block would be freed twice when both tracks are
  // destroyed.
  EXPECT_NE(video_copy.pps, video.pps);
  EXPECT_EQ(video_copy.pps[0], 8);
  EXPECT_EQ(video_copy.width, 640);
}

TEST(StreamParamTest, UpdateTrackParamMatchesLabelsExactly) {
  NetsdkLogCaptureForTest capture;
  StreamParam mine;
  mine.video_track_count = 2;
  mine.video_tracks[0].track_label = "Cam";
  mine.video_tracks[1].track_label = "screen";
  StreamParam other;
  other.video_track_count = 2;
  // Differs from "Cam" only in case, so the first track must keep its default width of 720.
  other.video_tracks[0].track_label = "cam";
  other.video_tracks[0].width = 1;
  other.video_tracks[1].track_label = "screen";
  other.video_tracks[1].width = 320;
  other.video_tracks[1].bitrate = 1000;
  mine.UpdateTrackParam(other);
  EXPECT_EQ(mine.video_tracks[0].width, 720);
  EXPECT_EQ(mine.video_tracks[1].width, 320);
  EXPECT_EQ(mine.video_tracks[1].bitrate, 1000u);
  EXPECT_TRUE(capture.Contains("Update video track param, i=1, track=screen, w=320"));
  // One line is logged per matched track, and only "screen" matches.
  EXPECT_EQ(capture.Count("Update video track param"), 1);
}

TEST(StreamParamTest, GetSsrcsAudioFirst) {
  StreamParam param;
  // The video track is filled in first, yet its SSRC 2 must come after the audio track's 1.
  param.video_track_count = 1;
  param.video_tracks[0].ssrcs.emplace_back(2);
  param.audio_track_count = 2;
  param.audio_tracks[0].ssrcs.emplace_back(1);  // the second audio track has no SSRC
  std::vector<uint32_t> ssrcs;
  param.GetSsrcs(&ssrcs);
  EXPECT_EQ(ssrcs, (std::vector<uint32_t>{1, 2}));
}

TEST(StreamParamTest, PrintWithTitleMasksTheUrl) {
  NetsdkLogCaptureForTest capture;
  StreamParam param;
  param.url = "lumo://edge.example:9000/live/secretkey?token=abc";
  param.PrintWithTitle("pub", "tag1");
  EXPECT_TRUE(capture.Contains("[INFO]<NETSDK>[tag1]"));
  // Everything after the application "live" is replaced by ***, which takes out the query as well
  // as the key.
  EXPECT_TRUE(
      capture.Contains("pub, StreamParam={trace_id=, stream_id=-1, "
                       "url=lumo://edge.example:9000/live/***, stream_mode=0"));
  EXPECT_FALSE(capture.Contains("secretkey"));
  EXPECT_FALSE(capture.Contains("abc"));
  // The text form itself keeps the url.
  EXPECT_NE(param.ToString().find("secretkey?token=abc"), std::string::npos);
}

TEST(StreamParamTest, CodecNames) {
  const std::pair<int32_t, const char*> cases[] = {{3, "H264"},    {4, "HEVC"},   {1000, "opus"},
                                                   {1001, "G722"}, {1006, "AAC"}, {1007, "PCM"},
                                                   {5, ""}};
  for (const auto& c : cases) EXPECT_EQ(GetCodecName(c.first), c.second);
}

TEST(VerifyRtpHeaderExtentionResponseTest, MatchesIdsOnly) {
  NetsdkLogCaptureForTest capture;
  const std::vector<std::pair<int32_t, uint8_t>> requests = {{1, 3}, {5, 7}};
  // The first character of each literal is the id byte: "\x07uri" answers id 7. The answers stand
  // in the opposite order to the requests and must still pass.
  EXPECT_TRUE(VerifyRtpHeaderExtentionResponse(requests, {"\x07uri", "\x03uri"}));
  EXPECT_FALSE(VerifyRtpHeaderExtentionResponse(requests, {"\x07uri", "\x04uri"}));
  EXPECT_TRUE(capture.Contains("verify rtp header ext, request[0] fail, type=1, id=3"));
  // Id 3 is unanswered here too, but the size check returns first, so the log reports the sizes.
  EXPECT_FALSE(VerifyRtpHeaderExtentionResponse(requests, {"\x07"}));
  EXPECT_TRUE(capture.Contains("size fail, request=2, response=1"));
  EXPECT_TRUE(VerifyRtpHeaderExtentionResponse({}, {}));
}

TEST(UniqueIdGeneratorTest, NeverZeroOrRepeatedAndGeneratorsDiffer) {
  UniqueIdGenerator first;
  UniqueIdGenerator second;
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t id = first.Generate();
    EXPECT_NE(id, 0u);
    EXPECT_LE(id, 2147483647u);
    EXPECT_TRUE(seen.insert(id).second);
  }
  // Two generators made in the same second draw different ids.
  std::vector<uint32_t> a, b;
  UniqueIdGenerator x, y;
  for (int i = 0; i < 4; ++i) {
    a.push_back(x.Generate());
    b.push_back(y.Generate());
  }
  // Compares four draws rather than one, since two independent generators can hit the same number
  // by chance.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qivnet
