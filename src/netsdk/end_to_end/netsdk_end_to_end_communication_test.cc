// Communication mode end to end: the network engine publishes H.264 and Opus in stream mode 0
// through the link shim to the test peer, with signaling over the reliable layer. Real time;
// every wait is on a condition with a cap.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/packet.h"
#include "netsdk/end_to_end/end_to_end_support.h"
#include "netsdk/link_shim/link_shim.h"
#include "netsdk/signaling/nubo/nubo_command.h"
#include "netsdk/test_peer/test_peer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/libav_test_codec.h"

namespace qivnet {
namespace {

constexpr int kPictures = 150;  // 99 % of the 149 pictures pushed once leaves one to lose
constexpr int kTailPictures = 10;
constexpr int kOpusSamples = 960;  // 20 ms at 48 kHz
constexpr int kReliableVersion = 3;

// 10 % loss on the way to the peer: RED with FEC protects the video and RED the audio, NACKs
// repair the rest. The counts show packets rebuilt by FEC and audio frames recovered from RED
// besides the NACKs, at least 99 % of the pictures pushed once are completed, and every
// completed picture decodes. Prints the counts.
TEST(NetsdkEndToEndCommunicationTest, RedFecAndNacksRepairTenPercentLoss) {
  NetsdkLogCaptureForTest log(kNetsdkLogError);
  h264_test::EncodeOptions options;
  options.frames = kPictures + kTailPictures;
  options.qp = 30;  // several packets a picture, so FEC groups span more than one
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(options.frames), pictures.size()) << "libx264 missing";
  Bytes extradata;
  const std::vector<Bytes> opus = rtcore_qos::test::EncodeTone("libopus", &extradata, 64000);
  ASSERT_FALSE(opus.empty()) << "libopus encoder missing";

  TestPeer peer;
  LinkShim shim(23);
  LinkShimConfig config;
  config.peer_port = peer.port();
  config.run_ms = 28000;
  ASSERT_EQ(kLinkShimOk, shim.Start(config));
  Session session(Timeouts(), /*communication=*/true);
  const int id = session.engine().Publish(MakeStream(shim.port(), {}), "inv");
  ASSERT_GE(id, 0);
  int code = -100;
  ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
  ASSERT_EQ(0, code);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }, kWaitMs));
  EXPECT_TRUE(peer.Problems().empty()) << ::testing::PrintToString(peer.Problems());

  // Stream mode 0 through the reliable layer, and the PUB offers RED with FEC for the video
  // and RED for the audio.
  const std::vector<SignalingResponder::Request> pubs = peer.signaling().Requests(nubo::kNuboPub);
  ASSERT_FALSE(pubs.empty());
  EXPECT_EQ(0, pubs.front().stream_mode);
  EXPECT_EQ(kReliableVersion, pubs.front().version);
  ASSERT_EQ(1u, pubs.front().sdp.video_tracks.size());
  ASSERT_EQ(1u, pubs.front().sdp.audio_tracks.size());
  EXPECT_FALSE(pubs.front().sdp.video_tracks[0].red.empty());
  EXPECT_FALSE(pubs.front().sdp.video_tracks[0].fec_transport.empty());
  EXPECT_FALSE(pubs.front().sdp.audio_tracks[0].red.empty());
  uint32_t audio_ssrc = 0;
  uint32_t video_ssrc = 0;
  for (const TestPeer::Track& track : peer.Tracks()) {
    (track.audio ? audio_ssrc : video_ssrc) = track.ssrc;
    EXPECT_NE(0, track.rtp.red_pt) << track.codec;
    EXPECT_EQ(track.audio, track.rtp.fec_pt == 0) << track.codec;
  }

  // The link turns bad once the publish stands, while media flows.
  LinkShimSettings lossy;
  lossy.loss = 0.10;
  ASSERT_EQ(kLinkShimOk, shim.Set(LinkShim::Direction::kToPeer, lossy));
  const Pushed pushed =
      Push(&session.engine(), id, &peer, pictures, opus, kCodecOpus, kOpusSamples);
  WaitUntilSettled(&peer);
  shim.Stop();

  const std::set<int> completed = CompletedPictures(&peer, pictures, kPictures);
  const int pushed_once = kPictures - 1;
  const RtpStreamCounter::Counts video = peer.Counts(video_ssrc);
  const RtpStreamCounter::Counts audio = peer.Counts(audio_ssrc);
  const uint64_t lost = shim.Stats(LinkShim::Direction::kToPeer).lost;
  std::printf(
      "10%% loss, communication mode: %llu datagrams lost on the way; video: %u numbers NACKed "
      "(%u requests), %u resent, %u gaps filled by retransmission, %u answered again, %u "
      "padding-only, %u duplicates, %u FEC packets, %u frames rebuilt by FEC, %u lost for "
      "good; audio: %u of %d frames on the wire, %u recovered from RED, %u NACKed; %zu of %d "
      "pictures completed\n",
      static_cast<unsigned long long>(lost), video.nacked, video.nack_requests, video.retransmitted,
      video.rtx_recovered, video.extra_answers, video.padding, video.duplicates, video.fec_packets,
      video.fec_rebuilt_frames, video.lost, audio.frames, pushed.audio, audio.red_recovered,
      audio.nacked, completed.size(), pushed_once);
  EXPECT_GT(lost, 0u);
  EXPECT_GT(video.fec_packets, 0u);
  EXPECT_GT(video.nacked, 0u);
  EXPECT_GT(video.fec_rebuilt_frames, 0u);
  EXPECT_EQ(0u, video.extra_answers);  // no NACK is answered more than once
  EXPECT_GT(audio.red_recovered, 0u);
  EXPECT_FALSE(peer.AudioFrames().empty());
  ExpectNearlyAllCompleted(completed, pushed_once);
  EXPECT_EQ(0, peer.video_decode_errors());
  EXPECT_EQ(0, peer.audio_decode_errors());
}

}  // namespace
}  // namespace qivnet
