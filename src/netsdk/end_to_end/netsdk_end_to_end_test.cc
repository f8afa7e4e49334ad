// The network engine publishes to the test peer on loopback, in real time: what the peer
// receives is what the host wrote, and the peer's signaling answers and requests reach the host.
// Every wait is on a condition with a cap, so a loaded machine only makes the tests slower.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/packet.h"
#include "netsdk/end_to_end/end_to_end_support.h"
#include "netsdk/end_to_end/engine_host.h"
#include "netsdk/engine/netsdk/netsdk_engine.h"
#include "netsdk/link_shim/link_shim.h"
#include "netsdk/signaling/nubo/nubo_command.h"
#include "netsdk/test_peer/test_peer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/libav_test_codec.h"

namespace qivnet {
namespace {

using Answer = SignalingResponder::Answer;
using Path = SignalingResponder::Path;

constexpr int kFrames = 45;
constexpr int kLossFrames = 150;  // 99 % of the 149 pictures pushed once leaves one to lose
constexpr int kLossTailFrames = 10;
constexpr int kPublishNotFound = -5;
constexpr int kPublishOverloaded = -8;
constexpr int kPublishTimedOut = -4;

// An SEI unit of the host's own (user data unregistered: payload type 5, a 16-byte
// identifier, then the text), added to one picture.
const Bytes kSeiIdentifier = {0x6d, 0x6f, 0x72, 0x76, 0x6f, 0x2d, 0x65, 0x32,
                              0x65, 0x2d, 0x73, 0x65, 0x69, 0x2d, 0x69, 0x64};
constexpr char kSeiText[] = "frame 20";
constexpr int kSeiPicture = 20;

Bytes HostSei() {
  Bytes nal = {0x06, 0x05, static_cast<uint8_t>(kSeiIdentifier.size() + sizeof(kSeiText) - 1)};
  nal.insert(nal.end(), kSeiIdentifier.begin(), kSeiIdentifier.end());
  nal.insert(nal.end(), kSeiText, kSeiText + sizeof(kSeiText) - 1);
  nal.push_back(0x80);  // rbsp trailing bits
  return nal;
}

// Streaming mode: libx264 video and 48 kHz AAC arrive whole. Every picture after the first
// reaches the peer once and in order with the encoder's NAL units, the host's SEI unit among
// them with its identifier; every audio frame arrives and decodes.
TEST(NetsdkEndToEndTest, StreamingPushDeliversEveryPictureAndAudioFrame) {
  NetsdkLogCaptureForTest log(kNetsdkLogWarn);
  h264_test::EncodeOptions options;
  options.frames = kFrames;
  options.qp = 34;
  std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(kFrames), pictures.size()) << "libx264 missing";
  ASSERT_FALSE(pictures[kSeiPicture].key);
  const Bytes sei = HostSei();
  pictures[kSeiPicture].data.insert(pictures[kSeiPicture].data.end(), {0, 0, 0, 1});
  pictures[kSeiPicture].data.insert(pictures[kSeiPicture].data.end(), sei.begin(), sei.end());
  Bytes aac_config;
  const std::vector<Bytes> aac = rtcore_qos::test::EncodeTone("aac", &aac_config);
  ASSERT_FALSE(aac.empty()) << "AAC encoder missing";

  TestPeer peer;
  Session session(Timeouts(),
                  /*communication=*/false);
  NetsdkEngine& engine = session.engine();
  const int id = engine.Publish(MakeStream(peer.port(), aac_config), "inv");
  ASSERT_GE(id, 0);
  int code = -100;
  ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
  ASSERT_EQ(0, code);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }, kWaitMs));
  EXPECT_TRUE(peer.Problems().empty());
  uint32_t audio_ssrc = 0;
  uint32_t video_ssrc = 0;
  for (const TestPeer::Track& track : peer.Tracks())
    (track.audio ? audio_ssrc : video_ssrc) = track.ssrc;

  const Pushed pushed = Push(&engine, id, &peer, pictures, aac);
  ASSERT_GE(pushed.pictures, kFrames);

  // Wait until the last picture was handed on and decoded, then for every audio frame written
  // while the pictures went.
  const auto last = TestPeer::NalUnits(pictures.back().data);
  ASSERT_TRUE(TestPeer::WaitUntil(
      [&] {
        const std::vector<TestPeer::AccessUnit> units = peer.AccessUnits();
        return !units.empty() && TestPeer::NalUnits(units.back().data) == last;
      },
      kWaitMs));
  EXPECT_TRUE(TestPeer::WaitUntil(
      [&] { return peer.AudioFrames().size() >= static_cast<size_t>(pushed.audio); }, kWaitMs))
      << peer.AudioFrames().size() << " of " << pushed.audio << " audio frames decoded";

  // Which picture each pulled access unit is (-1: none of them), compared unit by unit.
  const std::vector<TestPeer::AccessUnit> units = peer.AccessUnits();
  std::vector<int> order;
  for (const TestPeer::AccessUnit& au : units) {
    EXPECT_EQ(video_ssrc, au.ssrc);
    const int found = PictureOf(pictures, au);
    order.push_back(found);
    EXPECT_TRUE(au.decoded) << "picture " << found;
  }
  // The copies of the first picture that the engine sent, then every other picture in order.
  ASSERT_GE(order.size(), static_cast<size_t>(kFrames - 1)) << ::testing::PrintToString(order);
  std::vector<int> expected(order.size() - (kFrames - 1), 0);
  for (int k = 1; k < kFrames; ++k) expected.push_back(k);
  EXPECT_EQ(expected, order);
  EXPECT_EQ(0, peer.video_decode_errors());
  // Pictures on the wire: the copies of the first that the engine sent, and the others.
  EXPECT_EQ(units.size(), peer.Counts(video_ssrc).frames);

  const std::vector<Bytes> seis = peer.SeiUnits();
  EXPECT_EQ(1, std::count(seis.begin(), seis.end(), sei));
  EXPECT_TRUE(std::any_of(seis.begin(), seis.end(), [](const Bytes& unit) {
    return std::string(unit.begin(), unit.end()).find("x264") != std::string::npos;
  }));

  EXPECT_GE(peer.AudioFrames().size(), static_cast<size_t>(pushed.audio));
  EXPECT_EQ(0, peer.audio_decode_errors());
  for (const TestPeer::AudioFrame& frame : peer.AudioFrames()) {
    EXPECT_EQ(static_cast<uint32_t>(kRate), frame.sample_rate);
    EXPECT_EQ(kAacSamples, frame.samples_per_channel);
    EXPECT_EQ(2, frame.channels);
  }
}

// 5 % random loss and 20 ms of jitter on the way to the peer: the peer's NACKs bring the lost
// packets back, at least 99 % of the pictures pushed once are completed, and every completed
// picture decodes. Prints the counts.
TEST(NetsdkEndToEndTest, LossOnTheForwardPathIsRepairedByNacks) {
  NetsdkLogCaptureForTest log(kNetsdkLogError);
  h264_test::EncodeOptions options;
  // A tail of pictures after the counted ones: a loss at the very end shows as a gap only
  // when later packets come.
  options.frames = kLossFrames + kLossTailFrames;
  options.qp = 30;  // several packets a picture
  const std::vector<h264_test::EncodedPicture> pictures = h264_test::EncodeX264(options);
  ASSERT_EQ(static_cast<size_t>(options.frames), pictures.size()) << "libx264 missing";
  Bytes aac_config;
  const std::vector<Bytes> aac = rtcore_qos::test::EncodeTone("aac", &aac_config);
  ASSERT_FALSE(aac.empty()) << "AAC encoder missing";

  TestPeer peer;
  LinkShim shim(11);
  LinkShimConfig config;
  config.peer_port = peer.port();
  config.run_ms = 28000;
  ASSERT_EQ(kLinkShimOk, shim.Start(config));
  Session session(Timeouts(),
                  /*communication=*/false);
  const int id = session.engine().Publish(MakeStream(shim.port(), aac_config), "inv");
  ASSERT_GE(id, 0);
  int code = -100;
  ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
  ASSERT_EQ(0, code);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }, kWaitMs));
  uint32_t video_ssrc = 0;
  for (const TestPeer::Track& track : peer.Tracks()) {
    if (!track.audio) video_ssrc = track.ssrc;
  }
  // The link turns bad once the publish stands, while media flows.
  LinkShimSettings lossy;
  lossy.loss = 0.05;
  lossy.delay_ms = 20;
  lossy.jitter_ms = 20;
  ASSERT_EQ(kLinkShimOk, shim.Set(LinkShim::Direction::kToPeer, lossy));

  Push(&session.engine(), id, &peer, pictures, aac);
  WaitUntilSettled(&peer);
  shim.Stop();

  const std::set<int> completed = CompletedPictures(&peer, pictures, kLossFrames);
  const int pushed_once = kLossFrames - 1;
  const RtpStreamCounter::Counts video = peer.Counts(video_ssrc);
  const uint64_t lost = shim.Stats(LinkShim::Direction::kToPeer).lost;
  std::printf(
      "5%% loss, 20 ms jitter: %llu datagrams lost on the way, video: %u numbers NACKed (%u "
      "requests), %u resent, %u gaps filled, %u answered again, %u padding-only, %u duplicates, "
      "%u lost for good; %zu of %d pictures completed\n",
      static_cast<unsigned long long>(lost), video.nacked, video.nack_requests, video.retransmitted,
      video.rtx_recovered, video.extra_answers, video.padding, video.duplicates, video.lost,
      completed.size(), pushed_once);
  EXPECT_GT(lost, 0u);
  EXPECT_GT(video.nacked, 0u);
  EXPECT_GT(video.rtx_recovered, 0u);
  EXPECT_EQ(0u, video.extra_answers);  // no NACK is answered more than once
  ExpectNearlyAllCompleted(completed, pushed_once);
  EXPECT_EQ(0, peer.video_decode_errors());
}

// A scripted failure answer reaches the host as OnPublish with its code.
TEST(NetsdkEndToEndTest, FailureAnswersReachTheHostWithTheirCodes) {
  struct Case {
    Answer answer;
    int code;
  };
  for (const Case& c :
       {Case{Answer::kNotFound, kPublishNotFound}, Case{Answer::kOverloaded, kPublishOverloaded}}) {
    SCOPED_TRACE(c.code);
    NetsdkLogCaptureForTest log(kNetsdkLogError);
    TestPeer peer;
    peer.signaling().SetAnswer(Path::kUdp, c.answer);
    Session session(Timeouts(),
                    /*communication=*/true);
    ASSERT_GE(session.engine().Publish(MakeStream(peer.port(), {}), "inv"), 0);
    int code = 0;
    ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
    EXPECT_EQ(c.code, code);
  }
}

// A silent server: without the websocket switch the first response times out and the host
// hears so; with it the engine degrades to the websocket and the publish succeeds there.
TEST(NetsdkEndToEndTest, SilenceTimesOutOrDegradesToTheWebsocket) {
  for (bool websocket : {false, true}) {
    SCOPED_TRACE(websocket);
    NetsdkLogCaptureForTest log(kNetsdkLogInfo);
    TestPeer peer(/*websocket=*/true);
    peer.signaling().SetAnswer(Path::kUdp, Answer::kSilent);
    OptionMap options = {{"sfu_connect_timeout", "6000"}, {"signal_response_timeout", "2000"}};
    if (websocket) {
      options["netsdk_switch_ws_support"] = "1";
      options["netsdk_switch_ws_tcp_timeout"] = "3000";
      options["ws_default_port"] = std::to_string(peer.signaling().websocket_port());
    }
    Session session(options, /*communication=*/true);
    ASSERT_GE(session.engine().Publish(MakeStream(peer.port(), {}), "inv"), 0);
    int code = -100;
    ASSERT_TRUE(session.host().WaitForPublish(1, &code, 20000));
    const std::vector<SignalingResponder::Request> pubs = peer.signaling().Requests(nubo::kNuboPub);
    ASSERT_FALSE(pubs.empty());
    EXPECT_EQ(Path::kUdp, pubs.front().path);
    if (!websocket) {
      EXPECT_EQ(kPublishTimedOut, code);
      EXPECT_FALSE(log.Contains("first pub timeout and degrade"));
      continue;
    }
    EXPECT_EQ(0, code);
    EXPECT_TRUE(log.Contains("first pub timeout and degrade"));
    EXPECT_EQ(Path::kWebsocket, pubs.back().path);
    EXPECT_EQ(1u, session.host().PublishCodes().size());
  }
}

// The server's requests reach the publishing host: a STOP as the stop event, an upstream
// quality notification as the QoS plugin's notification processing.
TEST(NetsdkEndToEndTest, ServerStopAndUpstreamNotificationReachThePublisher) {
  NetsdkLogCaptureForTest log(kNetsdkLogDebug);
  TestPeer peer;
  Session session(Timeouts(),
                  /*communication=*/true);
  ASSERT_GE(session.engine().Publish(MakeStream(peer.port(), {}), "inv"), 0);
  int code = -100;
  ASSERT_TRUE(session.host().WaitForPublish(1, &code, kWaitMs));
  ASSERT_EQ(0, code);
  ASSERT_TRUE(TestPeer::WaitUntil([&] { return peer.Tracks().size() == 2; }, kWaitMs));

  TestPeer::NotifyReport report;
  report.rtt_ms = 41;
  report.loss_rate = 13;
  report.bandwidth_kbps = 321;
  for (const TestPeer::Track& track : peer.Tracks()) report.ssrcs.push_back(track.ssrc);
  peer.SendUpstreamNotify(report);
  EXPECT_TRUE(TestPeer::WaitUntil(
      [&] {
        return log.Contains("notify upstream : rtt_ms[41], loss_rate[13], audio_bw_kbps[321]");
      },
      kWaitMs));

  const std::vector<SignalingResponder::Request> pubs = peer.signaling().Requests(nubo::kNuboPub);
  ASSERT_FALSE(pubs.empty());
  peer.signaling().SendStop(pubs[0].url, 0);
  EXPECT_TRUE(session.host().WaitForEvent(kNetEventServerNotifyStop, 1, kWaitMs));
  EXPECT_TRUE(peer.signaling().WaitForTranscript("<- STOP final"));
}

}  // namespace
}  // namespace qivnet
